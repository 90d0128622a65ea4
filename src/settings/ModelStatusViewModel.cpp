/*
 * Keeps the last status and the selected variant that a follower delivers, and derives each
 * displayed property from them on request. A new follower first calls the start callback, which
 * sets the variant, and then the status callback for each report. The getters for progress, path
 * and message give zero or an empty text unless the status is of their kind, so nothing of an
 * earlier state lingers.
 */
#include "settings/ModelStatusViewModel.h"

#include "settings/ModelStatusFollower.h"

namespace vt {

ModelStatusViewModel::ModelStatusViewModel(QObject* parent) : AppViewModel(parent) {}

ModelStatusViewModel::ModelStatusViewModel(AppServices& services, QObject* parent) : AppViewModel(services, parent) {
    attach(services);
}

ModelStatusViewModel::~ModelStatusViewModel() = default;

void ModelStatusViewModel::attached() { startObserving(); }

void ModelStatusViewModel::startObserving() {
    if (!services()) return;
    // Destroyed before the next is made, so that the old subscription is closed first and its late
    // callbacks find it gone.
    follower_.reset();
    follower_ = std::make_unique<ModelStatusFollower>(
        *services(),
        [this](const ModelStatusFollower::Start& start) {
            selectedVariant_ = start.selectedVariant;
            emit selectedVariantChanged();
        },
        [this](const ModelStatus& status) {
            status_ = status;
            emit statusChanged();
        });
}

ModelStatusViewModel::StatusKind ModelStatusViewModel::statusKind() const {
    switch (status_.kind()) {
    case ModelStatus::Kind::notDownloaded: return StatusKind::NotDownloaded;
    case ModelStatus::Kind::downloading: return StatusKind::Downloading;
    case ModelStatus::Kind::downloaded: return StatusKind::Downloaded;
    case ModelStatus::Kind::failed: return StatusKind::Failed;
    }
    // Reached only by a kind outside the four cases.
    return StatusKind::NotDownloaded;
}

double ModelStatusViewModel::progress() const {
    return status_.kind() == ModelStatus::Kind::downloading ? status_.progress() : 0.0;
}

QString ModelStatusViewModel::modelPath() const {
    return status_.kind() == ModelStatus::Kind::downloaded ? QString::fromStdString(status_.path()) : QString();
}

QString ModelStatusViewModel::failureMessage() const {
    return status_.kind() == ModelStatus::Kind::failed ? QString::fromStdString(status_.message()) : QString();
}

QString ModelStatusViewModel::selectedVariant() const { return QString::fromUtf8(selectedVariant_.rawValue()); }

QString ModelStatusViewModel::selectedVariantName() const {
    return QString::fromStdString(selectedVariant_.displayName());
}

}  // namespace vt
