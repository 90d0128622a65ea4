/*
 * Presents the state of the model download on the wizard's last screen as texts, symbol names and
 * colour names. The getters hold no state of their own: each works from status() when it is read,
 * and the view model's statusChanged signal is passed on so that they are read again. A failure
 * comes in two forms, a download that failed and a file that could not be loaded, and the second
 * also counts as the first. The narrower case therefore has to be tested before the wider one
 * wherever their texts differ.
 */
#include "onboarding/CompletionController.h"

#include "app/AppServices.h"
#include "decision/ModelDownloadManager.h"
#include "onboarding/ModelDownloadController.h"
#include "onboarding/TextConversion.h"
#include "settings/ModelStatusViewModel.h"

namespace vt {

CompletionController::CompletionController(QObject* parent)
    : OnboardingScreenController(OnboardingStep::completion, parent) {}

CompletionController::~CompletionController() = default;

void CompletionController::onAppear() {
    modelStatus_ = std::make_unique<ModelStatusViewModel>(services());
    connect(modelStatus_.get(), &ModelStatusViewModel::statusChanged, this, &CompletionController::statusChanged);
}

const ModelStatus& CompletionController::status() const {
    // Stands in until onAppear has made the view model. It is static because the method returns a
    // reference, which must outlive the call.
    static const ModelStatus before = ModelStatus::notDownloaded();
    return modelStatus_ ? modelStatus_->status() : before;
}

QString CompletionController::statusKind() const { return statusKindName(status().kind()); }

double CompletionController::progress() const {
    // Progress is read only while downloading; other states give 0, so percentText then starts
    // from 0 as well.
    return status().kind() == ModelStatus::Kind::downloading ? status().progress() : 0;
}

bool CompletionController::downloadFailed() const { return status().kind() == ModelStatus::Kind::failed; }

// A failed status that names an unusable file means loading went wrong; with no file named, it was
// the download.
bool CompletionController::couldNotLoad() const { return downloadFailed() && !status().unusableFile().empty(); }

QString CompletionController::headerSymbol() const {
    if (isModelReady()) return QStringLiteral("checkmark.circle.fill");
    // States that are neither ready nor failed share the download arrow, including the one used
    // before the screen appears.
    return downloadFailed() ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("arrow.down.circle");
}

QString CompletionController::headerTone() const {
    if (isModelReady()) return QStringLiteral("green");
    return downloadFailed() ? QStringLiteral("orange") : QStringLiteral("blue");
}

QString CompletionController::headerSymbolLabel() const {
    if (isModelReady()) return QStringLiteral("Success");
    if (couldNotLoad()) return QStringLiteral("Model could not be loaded");
    return downloadFailed() ? QStringLiteral("Download failed") : QStringLiteral("Downloading");
}

QString CompletionController::headerTitle() const {
    // The title changes only on failure, so a download still running already reads as finished
    // setup; headerLine adds that processing waits for it.
    return downloadFailed() ? QStringLiteral("Setup Isn't Finished") : QStringLiteral("You're All Set!");
}

QString CompletionController::headerLine() const {
    if (isModelReady()) return QStringLiteral("Vellumtide is ready to clean your inbox");
    if (couldNotLoad()) return QStringLiteral("The AI model could not be loaded, so email processing has not started yet.");
    if (downloadFailed())
        return QStringLiteral("The AI model could not be downloaded, so email processing has not started yet.");
    return QStringLiteral("Email processing will start automatically once the download completes");
}

QString CompletionController::percentText() const { return QString::number(downloadPercent(progress())) + QStringLiteral("%"); }

QString CompletionController::downloadingLine() const {
    const auto saved = ModelDownloadManager::savedVariant();
    // With no saved choice the size shown is that of qwen3B.
    const ModelVariant variant = saved.value_or(ModelVariant::qwen3B);
    return QStringLiteral("Downloading AI model (") + toQString(variant.downloadSizeText()) + QStringLiteral(")\u2026");
}

QString CompletionController::failureLine() const {
    // Empty unless the status is failed, so the line can be read in any state.
    if (!downloadFailed()) return {};
    // The message of a file that could not be loaded says so itself.
    if (couldNotLoad()) return toQString(status().message());
    return QStringLiteral("Download failed: ") + toQString(status().message());
}

void CompletionController::close() { wizard().completeAndClose(); }

}  // namespace vt
