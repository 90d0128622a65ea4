/*
 * Drives the wizard's model download screen from the manager's reported status and the user's
 * presses. onAppear() subscribes, receive() stores a status and emits stateChanged, and QML then
 * reads the getters again; title, cards, status area and button all come from
 * downloadScreenState(). Download and retry run as background tasks on the model manager, and
 * their effects come back through receive(). A downloaded status ends the cycle by scheduling the
 * move to the next step. The coordinator must be set before the screen appears, since services()
 * throws without it.
 */
#include "onboarding/ModelDownloadController.h"

#include "app/AppServices.h"
#include "decision/ModelDownloadManager.h"
#include "onboarding/TextConversion.h"
#include "platform/InfoKeys.h"
#include "platform/SystemInfo.h"
#include "platform/TaskRunner.h"

#include <QVariantMap>

#include <cmath>

namespace vt {

namespace {
constexpr std::uint64_t kGiB = 1024ull * 1024ull * 1024ull;

QString memoryText(std::uint64_t bytes) { return toQString(ModelDownloadManager::physicalMemoryDescription(bytes)); }
}  // namespace

int downloadPercent(double progress) {
    // The negated test sends NaN to 0 as well, so the cast below gets a number between 0 and 1.
    if (!(progress > 0)) return 0;
    if (progress >= 1) return 100;
    // Truncated, not rounded: 0.999 gives 99, so 100 appears only once progress has reached 1.
    return static_cast<int>(std::trunc(progress * 100));
}

QString statusKindName(ModelStatus::Kind kind) {
    switch (kind) {
    case ModelStatus::Kind::downloading: return QStringLiteral("downloading");
    case ModelStatus::Kind::downloaded: return QStringLiteral("downloaded");
    case ModelStatus::Kind::failed: return QStringLiteral("failed");
    case ModelStatus::Kind::notDownloaded: break;
    }
    return QStringLiteral("notDownloaded");
}

DownloadScreenState downloadScreenState(ModelStatus::Kind kind, bool userStartedDownload, bool lowMemory) {
    switch (kind) {
    case ModelStatus::Kind::downloading: return {"Downloading AI Model", false, "progress", "continue"};
    case ModelStatus::Kind::downloaded: return {"AI Model Ready", false, "ready", "none"};
    case ModelStatus::Kind::failed: return {"Download AI Model", false, "failed", "retry"};
    case ModelStatus::Kind::notDownloaded: break;
    }
    // The press is known but the manager has not reported a download yet. There is no button in
    // this state, so the press cannot be repeated from the screen.
    if (userStartedDownload) return {"Download AI Model", false, "preparing", "none"};
    // Low memory only adds the warning; the download stays on offer.
    return {"Download AI Model", true, lowMemory ? "warning" : "none", "download"};
}

std::uint64_t lowMemoryThreshold(ModelVariant variant) { return variant == ModelVariant::qwen7B ? 16 * kGiB : 8 * kGiB; }

ModelDownloadController::ModelDownloadController(QObject* parent)
    : OnboardingScreenController(OnboardingStep::modelDownload, parent), memoryBytes_(installedMemoryBytes()) {}

ModelDownloadController::~ModelDownloadController() = default;

void ModelDownloadController::onAppear() {
    AppServices& s = services();
    // The callback captures this, so the follower is held as a member and does not outlive the
    // controller.
    follower_ = std::make_unique<ModelStatusFollower>(
        s, ModelStatusFollower::OnStart{}, [this](const ModelStatus& status) { receive(status); });
}

void ModelDownloadController::receive(const ModelStatus& status) {
    // Without this a second downloaded report would replace advance_ and start the delay again.
    if (ready_) return;
    status_ = status;
    if (userStartedDownload_) {
        if (status.kind() == ModelStatus::Kind::downloading) {
            sawDownloadingSincePress_ = true;
        } else if (status.kind() == ModelStatus::Kind::notDownloaded && sawDownloadingSincePress_) {
            // The download was cancelled elsewhere (the Model tab): offer the choice again. The
            // selection's own notDownloaded comes before any downloading and keeps "Preparing".
            userStartedDownload_ = false;
            sawDownloadingSincePress_ = false;
        }
    }
    // Emitted before the advance is scheduled, so the ready state is on screen during the delay.
    emit stateChanged();
    if (status.kind() == ModelStatus::Kind::downloaded) {
        // Later reports are not taken (the subscription ends with the screen).
        ready_ = true;
        // Cancelled with the screen: a screen that has gone never moves the wizard.
        advance_ = services().scheduler().after(kAdvanceDelay, [this] { advanceFromHere(); });
    }
}

void ModelDownloadController::setPhysicalMemoryBytes(std::uint64_t bytes) {
    memoryBytes_ = bytes;
    emit stateChanged();
}

QString ModelDownloadController::statusKind() const { return statusKindName(status_.kind()); }

QString ModelDownloadController::failureMessage() const {
    return status_.kind() == ModelStatus::Kind::failed ? toQString(status_.message()) : QString();
}

QString ModelDownloadController::failureTitle() const {
    if (status_.kind() != ModelStatus::Kind::failed) return {};
    // A named unusable file means that the failure lies with a file already in place, not with the
    // transfer.
    return status_.unusableFile().empty() ? QStringLiteral("Download failed") : QStringLiteral("Model Could Not Be Loaded");
}

QString ModelDownloadController::selectedVariant() const { return toQString(selectedVariant_.rawValue()); }

// The property is CONSTANT, so QML gets no change signal for it: nothing put in these maps may
// depend on the selection, the status or the memory. "recommended" is therefore tied to one
// variant and does not follow the selected card.
QVariantList ModelDownloadController::variants() const {
    QVariantList list;
    for (ModelVariant variant : ModelVariant::allCases()) {
        list.append(QVariantMap{
            {QStringLiteral("raw"), toQString(variant.rawValue())},
            {QStringLiteral("name"), toQString(variant.displayName())},
            {QStringLiteral("subtitle"), toQString(variant.subtitle())},
            {QStringLiteral("diskText"), toQString(variant.downloadSizeText()) + QStringLiteral(" disk space")},
            {QStringLiteral("memoryText"), toQString(variant.memoryText()) + QStringLiteral(" memory while running")},
            {QStringLiteral("recommended"), variant == ModelVariant::qwen3B},
        });
    }
    return list;
}

// Worked out afresh for every getter that uses it, so title, cards, status area and button cannot
// disagree. Code that changes the status, the press flag, the selection or the memory must emit
// stateChanged afterwards, or QML keeps the old screen.
DownloadScreenState ModelDownloadController::screen() const {
    return downloadScreenState(status_.kind(), userStartedDownload_, showsLowMemoryWarning());
}

QString ModelDownloadController::title() const { return QString::fromUtf8(screen().title); }

bool ModelDownloadController::showCards() const { return screen().showCards; }

QString ModelDownloadController::memoryLine() const {
    return QStringLiteral("Your computer has ") + memoryText(memoryBytes_) + QStringLiteral(" of memory");
}

bool ModelDownloadController::showsLowMemoryWarning() const {
    // Strictly below: with the 3B variant selected, exactly 8 GiB gives no warning, while one byte
    // less does.
    return memoryBytes_ < lowMemoryThreshold(selectedVariant_);
}

QString ModelDownloadController::statusArea() const { return QString::fromUtf8(screen().statusArea); }

QString ModelDownloadController::memoryWarning() const {
    return QStringLiteral("This model may cause slowdowns on your computer with ") + memoryText(memoryBytes_) +
           QStringLiteral(" of memory.");
}

QString ModelDownloadController::percentText() const {
    // progress() is 0 in any state but downloading, so the text then reads "0% downloaded".
    return QString::number(downloadPercent(progress())) + QStringLiteral("% downloaded");
}

QString ModelDownloadController::supportLine() const {
    const std::string address = infoValue("SupportEmailAddress");
    if (address.empty()) return {};
    return QStringLiteral("If this keeps happening, contact ") + toQString(address);
}

QString ModelDownloadController::button() const { return QString::fromUtf8(screen().button); }

QString ModelDownloadController::downloadButtonLabel() const {
    return QStringLiteral("Download ") + toQString(selectedVariant_.displayName()) + QStringLiteral(" (") +
           toQString(selectedVariant_.downloadSizeText()) + QStringLiteral(")");
}

void ModelDownloadController::selectVariant(const QString& raw) {
    const auto variant = ModelVariant::fromRawValue(raw.toStdString());
    // An unknown name leaves the selection as it was, and choosing the selected card again emits
    // nothing.
    if (!variant || *variant == selectedVariant_) return;
    selectedVariant_ = *variant;
    emit stateChanged();
}

void ModelDownloadController::download() {
    // Both flags are set before the task starts, so the reports it causes are judged against this
    // press. Clearing the second one keeps a downloading seen before the press from making the
    // next notDownloaded look like a cancel.
    userStartedDownload_ = true;
    sawDownloadingSincePress_ = false;
    emit stateChanged();
    ModelDownloadManager& models = services().modelManager();
    // Copied so that the task does not touch the controller, which may be gone while the task
    // still runs. The manager is captured by reference and has to outlive the task.
    const ModelVariant variant = selectedVariant_;
    // Switching variants may delete a model file: off the main thread.
    services().tasks().start("model download", [&models, variant](std::stop_token) {
        // The selection comes first because downloadModel() takes no variant and works on the one
        // the manager has selected.
        models.selectVariant(variant);
        models.downloadModel();
    });
}

// Does not pass on selectedVariant_, which starts at the 3B model whatever the manager has
// selected. A screen opened on an earlier failure of the 7B model therefore retries that one.
void ModelDownloadController::retry() {
    userStartedDownload_ = true;
    sawDownloadingSincePress_ = false;
    emit stateChanged();
    ModelDownloadManager& models = services().modelManager();
    services().tasks().start("model download", [&models](std::stop_token) { models.downloadModel(); });
}

// The delayed advance may still fire after this press; it then finds that the wizard has left this
// step and does nothing.
void ModelDownloadController::continueToNextStep() { advanceFromHere(); }

}  // namespace vt
