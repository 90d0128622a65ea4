#pragma once

#include "decision/ModelStatus.h"
#include "decision/ModelVariant.h"
#include "onboarding/OnboardingScreenController.h"
#include "platform/Scheduler.h"
#include "settings/ModelStatusFollower.h"

#include <QString>
#include <QVariantList>

#include <cstdint>
#include <memory>

namespace vt {

// The whole-percent figure of a download's progress (0 to 100, truncated).
int downloadPercent(double progress);
// The name the screens give a status in QML: "notDownloaded", "downloading", "downloaded", "failed".
QString statusKindName(ModelStatus::Kind kind);
// The installed memory below which a variant may run slowly: 16 GiB for the 7B model, 8 GiB
// otherwise.
std::uint64_t lowMemoryThreshold(ModelVariant variant);

// What the download screen shows for the last status, whether the user started a download here
// and whether the installed memory is low for the selected variant.
struct DownloadScreenState {
    const char* title;
    bool showCards;      // the memory line and the two variant cards
    const char* statusArea;  // "warning", "none", "preparing", "progress", "ready", "failed"
    const char* button;      // "download", "none", "continue", "retry"
};
DownloadScreenState downloadScreenState(ModelStatus::Kind kind, bool userStartedDownload, bool lowMemory);

// The model download screen: the two variant cards, the memory line and warning, the download
// through the model manager and its state (preparing, progress, ready, failed with a retry), and
// the automatic advance 0.5 s after the model is ready. It follows the manager's status with a
// subscription of its own from its appearance until it advances or goes away; leaving never
// touches a running download.
//
// What shows is a function of the last status and whether the user started a download here
// (userStartedDownload); a `notDownloaded` after a `downloading` seen since the press (a cancel
// elsewhere) offers the cards again.
class ModelDownloadController : public OnboardingScreenController {
    Q_OBJECT
    QML_ELEMENT
    // "notDownloaded", "downloading", "downloaded" or "failed".
    Q_PROPERTY(QString statusKind READ statusKind NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY stateChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY stateChanged)
    // The heading over the failure: "Download failed", or "Model Could Not Be Loaded" for a
    // model file in place that cannot be used.
    Q_PROPERTY(QString failureTitle READ failureTitle NOTIFY stateChanged)
    Q_PROPERTY(bool userStartedDownload READ userStartedDownload NOTIFY stateChanged)
    Q_PROPERTY(QString selectedVariant READ selectedVariant NOTIFY stateChanged)
    // One map per variant, in case order: raw, name, subtitle, diskText, memoryText, recommended.
    Q_PROPERTY(QVariantList variants READ variants CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(bool showCards READ showCards NOTIFY stateChanged)
    Q_PROPERTY(QString memoryLine READ memoryLine NOTIFY stateChanged)
    // "warning" (the low-memory warning), "none", "preparing", "progress", "ready" or "failed".
    Q_PROPERTY(QString statusArea READ statusArea NOTIFY stateChanged)
    Q_PROPERTY(QString memoryWarning READ memoryWarning NOTIFY stateChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY stateChanged)
    Q_PROPERTY(QString supportLine READ supportLine CONSTANT)
    // "download", "none", "continue" or "retry".
    Q_PROPERTY(QString button READ button NOTIFY stateChanged)
    Q_PROPERTY(QString downloadButtonLabel READ downloadButtonLabel NOTIFY stateChanged)

public:
    static constexpr double kAdvanceDelay = 0.5;

    explicit ModelDownloadController(QObject* parent = nullptr);
    ~ModelDownloadController() override;

    const ModelStatus& status() const { return status_; }
    QString statusKind() const;
    double progress() const { return status_.kind() == ModelStatus::Kind::downloading ? status_.progress() : 0; }
    QString failureMessage() const;
    QString failureTitle() const;
    bool userStartedDownload() const { return userStartedDownload_; }
    QString selectedVariant() const;
    ModelVariant selectedModelVariant() const { return selectedVariant_; }
    QVariantList variants() const;
    QString title() const;
    bool showCards() const;
    QString memoryLine() const;
    QString statusArea() const;
    QString memoryWarning() const;
    QString percentText() const;
    QString supportLine() const;
    QString button() const;
    QString downloadButtonLabel() const;

    // The installed memory the texts and the warning use (the machine's; tests set their own).
    std::uint64_t physicalMemoryBytes() const { return memoryBytes_; }
    void setPhysicalMemoryBytes(std::uint64_t bytes);

    // A card: only the selection here changes, the model manager is told on Download.
    Q_INVOKABLE void selectVariant(const QString& raw);
    // Download: the manager selects the chosen variant and downloads it unless it is there.
    Q_INVOKABLE void download();
    // Retry Download: the manager downloads the variant it has selected.
    Q_INVOKABLE void retry();
    // Continue (while downloading): on to the next step; the download goes on.
    Q_INVOKABLE void continueToNextStep();

signals:
    void stateChanged();

protected:
    void onAppear() override;

private:
    void receive(const ModelStatus& status);
    bool showsLowMemoryWarning() const;
    DownloadScreenState screen() const;

    ModelStatus status_ = ModelStatus::notDownloaded();
    bool userStartedDownload_ = false;
    bool sawDownloadingSincePress_ = false;
    bool ready_ = false;
    ModelVariant selectedVariant_ = ModelVariant::qwen3B;
    std::uint64_t memoryBytes_ = 0;
    std::unique_ptr<ModelStatusFollower> follower_;
    Scheduler::Handle advance_;
};

}  // namespace vt
