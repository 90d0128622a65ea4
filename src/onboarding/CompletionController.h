#pragma once

#include "decision/ModelStatus.h"
#include "onboarding/OnboardingScreenController.h"

#include <QString>

#include <memory>

namespace vt {

class ModelStatusViewModel;

// The completion screen: says that setup is done, follows the model's download for as long as
// the model is not ready, and closes the wizard completed.
class CompletionController : public OnboardingScreenController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isModelReady READ isModelReady NOTIFY statusChanged)
    // "notDownloaded", "downloading", "downloaded" or "failed".
    Q_PROPERTY(QString statusKind READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(double progress READ progress NOTIFY statusChanged)
    // The header's symbol, its colour ("green", "orange" or "blue") and its spoken name: a check
    // mark once the model is ready, a warning while its download has failed, else the download.
    Q_PROPERTY(QString headerSymbol READ headerSymbol NOTIFY statusChanged)
    Q_PROPERTY(QString headerTone READ headerTone NOTIFY statusChanged)
    Q_PROPERTY(QString headerSymbolLabel READ headerSymbolLabel NOTIFY statusChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY statusChanged)
    Q_PROPERTY(QString headerLine READ headerLine NOTIFY statusChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY statusChanged)
    Q_PROPERTY(QString downloadingLine READ downloadingLine NOTIFY statusChanged)
    Q_PROPERTY(QString failureLine READ failureLine NOTIFY statusChanged)

public:
    explicit CompletionController(QObject* parent = nullptr);
    ~CompletionController() override;

    const ModelStatus& status() const;
    bool isModelReady() const { return status().kind() == ModelStatus::Kind::downloaded; }
    QString statusKind() const;
    double progress() const;
    QString headerSymbol() const;
    QString headerTone() const;
    QString headerSymbolLabel() const;
    // "You're All Set!", but for a failed download: setup then lacks the model, and the title
    // does not claim success over the warning that nothing will be processed.
    QString headerTitle() const;
    // What the header promises: a failed download does not complete by itself, so it says so.
    QString headerLine() const;
    QString percentText() const;
    // "Downloading AI model (~2 GB)…", the size of the variant stored in the settings.
    QString downloadingLine() const;
    QString failureLine() const;

    // "Close this window": onboarding completes and the window closes.
    Q_INVOKABLE void close();

signals:
    void statusChanged();

protected:
    void onAppear() override;

private:
    bool downloadFailed() const;
    // A model file in place that could not be loaded (a `couldNotLoad` status).
    bool couldNotLoad() const;

    // The screen's own mirror of the model's status, made when it appears.
    std::unique_ptr<ModelStatusViewModel> modelStatus_;
};

}  // namespace vt
