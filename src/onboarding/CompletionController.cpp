#include "onboarding/CompletionController.h"

#include "app/AppServices.h"
#include "decision/ModelDownloadManager.h"
#include "onboarding/ModelDownloadController.h"
#include "onboarding/TextConversion.h"

namespace vt {

CompletionController::CompletionController(QObject* parent)
    : OnboardingScreenController(OnboardingStep::completion, parent) {}

CompletionController::~CompletionController() = default;

void CompletionController::onAppear() {
    AppServices& s = services();
    follower_ = std::make_unique<ModelStatusFollower>(s.modelManager(), s.mainThread(), [this](const ModelStatus& status) {
        status_ = status;
        emit statusChanged();
    });
}

QString CompletionController::statusKind() const {
    switch (status_.kind()) {
    case ModelStatus::Kind::downloading: return QStringLiteral("downloading");
    case ModelStatus::Kind::downloaded: return QStringLiteral("downloaded");
    case ModelStatus::Kind::failed: return QStringLiteral("failed");
    case ModelStatus::Kind::notDownloaded: break;
    }
    return QStringLiteral("notDownloaded");
}

double CompletionController::progress() const {
    return status_.kind() == ModelStatus::Kind::downloading ? status_.progress() : 0;
}

QString CompletionController::headerLine() const {
    return isModelReady() ? QStringLiteral("Vellumtide is ready to clean your inbox")
                          : QStringLiteral("Email processing will start automatically once the download completes");
}

QString CompletionController::percentText() const { return QString::number(downloadPercent(progress())) + QStringLiteral("%"); }

QString CompletionController::downloadingLine() const {
    const auto saved = ModelDownloadManager::savedVariant();
    const ModelVariant variant = saved.value_or(ModelVariant::qwen3B);
    return QStringLiteral("Downloading AI model (") + toQString(variant.downloadSizeText()) + QStringLiteral(")\u2026");
}

QString CompletionController::failureLine() const {
    return status_.kind() == ModelStatus::Kind::failed ? QStringLiteral("Download failed: ") + toQString(status_.message())
                                                       : QString();
}

void CompletionController::close() { wizard().completeAndClose(); }

}  // namespace vt
