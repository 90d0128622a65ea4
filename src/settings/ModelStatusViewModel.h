#pragma once

#include "decision/ModelStatus.h"
#include "decision/ModelVariant.h"
#include "settings/AppViewModel.h"

#include <QString>

#include <memory>

namespace vt {

class ModelStatusFollower;

// The model manager's selected variant (read once, when observation starts) and its status
// (followed live, every report in order, repeats included), for screens that only show or wait
// for the model: `ModelStatusViewModel { app: root.app }`. It never selects, downloads, cancels
// or deletes. Until the manager's first report arrives it shows `notDownloaded` and qwen3B.
// Main thread only; observation ends with the view model, which leaves no listener behind.
class ModelStatusViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(StatusKind statusKind READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(bool isDownloaded READ isDownloaded NOTIFY statusChanged)
    // downloading: 0 to 1; 0 otherwise.
    Q_PROPERTY(double progress READ progress NOTIFY statusChanged)
    // downloaded: the model file; empty otherwise.
    Q_PROPERTY(QString modelPath READ modelPath NOTIFY statusChanged)
    // failed: the manager's message; empty otherwise.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY statusChanged)
    // "qwen-3b" or "qwen-7b".
    Q_PROPERTY(QString selectedVariant READ selectedVariant NOTIFY selectedVariantChanged)
    // "Qwen 2.5 3B" or "Qwen 2.5 7B".
    Q_PROPERTY(QString selectedVariantName READ selectedVariantName NOTIFY selectedVariantChanged)

public:
    enum class StatusKind { NotDownloaded, Downloading, Downloaded, Failed };
    Q_ENUM(StatusKind)

    explicit ModelStatusViewModel(QObject* parent = nullptr);
    // Starts observing at once.
    explicit ModelStatusViewModel(AppServices& services, QObject* parent = nullptr);
    ~ModelStatusViewModel() override;

    const ModelStatus& status() const { return status_; }
    ModelVariant selectedVariantValue() const { return selectedVariant_; }

    StatusKind statusKind() const;
    bool isDownloaded() const { return status_.kind() == ModelStatus::Kind::downloaded; }
    double progress() const;
    QString modelPath() const;
    QString failureMessage() const;
    QString selectedVariant() const;
    QString selectedVariantName() const;

    // (Re)starts observation: a new subscription whose first report is the current status.
    // Reports of the previous one that have not been shown yet are dropped.
    Q_INVOKABLE void startObserving();

signals:
    // After every report, also one equal to the last.
    void statusChanged();
    void selectedVariantChanged();

protected:
    void attached() override;

private:
    ModelStatus status_ = ModelStatus::notDownloaded();
    ModelVariant selectedVariant_ = ModelVariant::qwen3B;
    std::unique_ptr<ModelStatusFollower> follower_;
};

}  // namespace vt
