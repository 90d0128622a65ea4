/*
 * Shows what each model variant is doing and turns button presses into queued jobs against the
 * download manager. Starting, switching and deleting change the members at once and emit
 * changed(), which refreshes the rows; runJob() then queues the real work. The follower brings
 * back the manager's reports and the marks that frame each job, in one order, and these correct
 * what was shown in advance. downloadingVariant_ remembers which variant a progress or failure
 * report concerns. Both jobs_ and follower_ must exist before the first job.
 */
#include "settings/ModelTabViewModel.h"

#include "app/AppServices.h"
#include "decision/ModelDownloadManager.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "settings/ModelStatusFollower.h"
#include "settings/SerialTaskQueue.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace vt {

namespace {

constexpr const char* kModelTabViewModelTag = "Vellumtide Model";
using Kind = ModelStatus::Kind;

std::optional<ModelVariant> variantNamed(const QString& raw) { return ModelVariant::fromRawValue(raw.toStdString()); }

// Picks the first match in the order of ModelVariant's cases, whatever the order of the list;
// empty when the list holds nothing but the variant itself.
std::optional<ModelVariant> otherThan(ModelVariant variant, const std::vector<ModelVariant>& among) {
    for (auto candidate : ModelVariant::allCases())
        if (ModelVariant(candidate) != variant && std::find(among.begin(), among.end(), candidate) != among.end())
            return ModelVariant(candidate);
    return std::nullopt;
}

// The variant whose file a `downloaded` status names.
std::optional<ModelVariant> variantOfFile(const std::string& path) {
    // Only the last part of the path is compared, so the folder plays no role.
    const auto name = std::filesystem::path(path).filename().string();
    for (auto candidate : ModelVariant::allCases())
        if (ModelVariant(candidate).fileName() == name) return ModelVariant(candidate);
    return std::nullopt;
}

// Removes the variant's model file, but only the file the manager keeps for it and only when it
// really lies in the models folder (not behind a link that leads elsewhere). A failed removal is
// ignored: the variant is shown as not downloaded either way.
void removeModelFile(ModelVariant variant) {
    const auto path = ModelDownloadManager::modelPath(variant);
    const auto container = sharedContainerDirectory();
    if (!path || !container) return;
    std::error_code ec;
    // Both paths are resolved through their links before they are compared, since a comparison of
    // the plain texts would miss a link that leads elsewhere. canonical() fails for a path that
    // does not exist, and then nothing is removed.
    const auto folder = std::filesystem::canonical(*container / "models", ec);
    if (ec) return;
    const auto file = std::filesystem::canonical(*path, ec);
    if (ec || file.parent_path() != folder) {
        logLine(kModelTabViewModelTag, "Not deleting %@: it lies outside the models folder", *path);
        return;
    }
    std::filesystem::remove(*path, ec);
}

// Downloads the selected variant when it is neither downloading nor downloaded; returns the
// variant when a download was started.
std::optional<ModelVariant> downloadSelected(ModelDownloadManager& manager) {
    // Read before the call, because downloadModel() can change the status and the old kind is what
    // tells whether this call started something.
    const auto before = manager.status().kind();
    manager.downloadModel();
    if (before == Kind::notDownloaded || before == Kind::failed) return manager.selectedVariant();
    return std::nullopt;
}

// What "Use" asks of the manager: select the variant, and fetch its file again when it is gone.
std::optional<ModelVariant> selectAndHeal(ModelDownloadManager& manager, ModelVariant variant) {
    manager.selectVariant(variant);
    // A failed status does not start a download here; only a missing file does.
    if (manager.status().kind() == Kind::notDownloaded) return downloadSelected(manager);
    return std::nullopt;
}

}  // namespace

ModelTabViewModel::ModelTabViewModel(QObject* parent)
    : AppViewModel(parent),
      memoryText_(QStringLiteral("Your computer: %1 RAM")
                      .arg(QString::fromStdString(ModelDownloadManager::physicalMemoryDescription()))) {
    makeRows();
}

ModelTabViewModel::ModelTabViewModel(AppServices& services, QObject* parent)
    : AppViewModel(services, parent),
      memoryText_(QStringLiteral("Your computer: %1 RAM")
                      .arg(QString::fromStdString(ModelDownloadManager::physicalMemoryDescription()))) {
    makeRows();
    attach(services);
}

void ModelTabViewModel::makeRows() {
    for (auto c : ModelVariant::allCases()) rows_.push_back(new ModelTabRow(ModelVariant(c), this));
    // From here on each changed() recalculates every row, so a method that alters the members only
    // has to emit it. Rows whose state stays equal keep silent.
    connect(this, &ModelTabViewModel::changed, this, &ModelTabViewModel::refreshRows);
    refreshRows();
}

void ModelTabViewModel::refreshRows() {
    for (ModelTabRow* row : rows_) row->setState(rowState(row->modelVariant()));
}

ModelTabViewModel::~ModelTabViewModel() = default;

void ModelTabViewModel::attached() {
    jobs_ = std::make_unique<SerialTaskQueue>(services()->tasks(), "Model tab");
    startObserving();
}

void ModelTabViewModel::startObserving() {
    if (!services()) return;
    // The old follower goes first, so its pending callbacks can no longer touch the members reset
    // below.
    follower_.reset();
    started_ = false;
    // Jobs still queued hold the marks of the old follower, which are dropped. Counts kept from
    // before would never come down again, and "not downloaded" reports would be ignored for good.
    openJobs_ = 0;
    queuedJobs_ = 0;
    follower_ = std::make_unique<ModelStatusFollower>(
        *services(),
        [this](const ModelStatusFollower::Start& start) {
            activeVariant_ = start.selectedVariant;
            for (auto variant : start.downloaded) insertDownloaded(variant);
            started_ = true;
            emit changed();
        },
        [this](const ModelStatus& status) {
            // Kept even when the report is passed over below, because the end mark applies the
            // last status once the job is over.
            lastStatus_ = status;
            // The tab's own change of selection reports "not downloaded"; that is no cancellation.
            if (openJobs_ > 0 && status.kind() == Kind::notDownloaded) return;
            apply(status);
            emit changed();
        },
        [this](const ModelStatusFollower::Mark& mark) {
            // A job counts as queued from runJob() until its first mark arrives, and as open from
            // there until its end mark.
            if (!mark.isEnd) {
                --queuedJobs_;
                ++openJobs_;
                return;
            }
            --openJobs_;
            if (mark.startedDownload) {
                // Set before the last status is applied, so that the status lands on the right
                // variant. If the download is still running, apply() takes its progress; if it has
                // already finished, apply() adds this variant to the downloads and clears the name
                // again.
                downloadingVariant_ = mark.startedDownload;
                if (failedVariant_ && failedVariant_->first == *mark.startedDownload) failedVariant_.reset();
            }
            // The status as it stands at the end of the job, now that its own reports are over.
            if (lastStatus_ && openJobs_ == 0) apply(*lastStatus_);
            // What the job found on disk replaces the list, including anything the tab had added
            // or removed in advance. A download can finish after that look at the disk but before
            // the mark, so a last status of "downloaded" adds its file once more.
            downloadedVariants_ = mark.downloaded;
            if (lastStatus_ && lastStatus_->kind() == Kind::downloaded)
                if (auto variant = variantOfFile(lastStatus_->path())) insertDownloaded(*variant);
            emit changed();
        });
}

// Carries a report over to the variant in downloadingVariant_. Every kind but downloading ends
// that download, so the name is cleared; a failure is first noted under it, as the report itself
// does not say which variant was meant.
void ModelTabViewModel::apply(const ModelStatus& status) {
    switch (status.kind()) {
    case Kind::downloading: downloadProgress_ = status.progress(); break;
    case Kind::downloaded:
        // With no download on record the file is taken to be the active variant's.
        insertDownloaded(downloadingVariant_.value_or(activeVariant_));
        downloadingVariant_.reset();
        break;
    case Kind::failed:
        // A file that could not be loaded is shown from the status itself (unusableVariant).
        if (downloadingVariant_ && status.unusableFile().empty())
            failedVariant_ = std::make_pair(*downloadingVariant_, status.message());
        downloadingVariant_.reset();
        break;
    case Kind::notDownloaded: downloadingVariant_.reset(); break;
    }
}

// Keeps the list free of duplicates and sorted by the variants' values, whichever order the
// reports come in.
void ModelTabViewModel::insertDownloaded(ModelVariant variant) {
    if (isDownloaded(variant)) return;
    downloadedVariants_.push_back(variant);
    std::sort(downloadedVariants_.begin(), downloadedVariants_.end(),
              [](ModelVariant a, ModelVariant b) { return a.value() < b.value(); });
}

// Read from the last status each time, so the mark on the variant vanishes with the next report
// that names no unusable file.
std::optional<ModelVariant> ModelTabViewModel::unusableVariant() const {
    if (!lastStatus_ || lastStatus_->unusableFile().empty()) return std::nullopt;
    return variantOfFile(lastStatus_->unusableFile());
}

// A file that could not be loaded stays in downloadedVariants_ but is left out here, so it neither
// calls for a confirmation nor counts towards offering "Use".
std::vector<ModelVariant> ModelTabViewModel::usableDownloads() const {
    std::vector<ModelVariant> usable = downloadedVariants_;
    if (const auto unusable = unusableVariant()) std::erase(usable, *unusable);
    return usable;
}

bool ModelTabViewModel::isDownloaded(ModelVariant variant) const {
    return std::find(downloadedVariants_.begin(), downloadedVariants_.end(), variant) != downloadedVariants_.end();
}

// The first match wins: a variant that is fetched again shows its progress although its old file
// is still listed, and a failed download hides the file behind it.
VariantRowStatus ModelTabViewModel::status(ModelVariant variant) const {
    if (downloadingVariant_ == variant) return {VariantRowStatus::Kind::downloading, downloadProgress_, {}};
    if (failedVariant_ && failedVariant_->first == variant) return {VariantRowStatus::Kind::failed, 0, failedVariant_->second};
    // An empty result equals no variant, so lastStatus_ is set whenever this branch is taken.
    if (unusableVariant() == variant) return {VariantRowStatus::Kind::couldNotLoad, 0, lastStatus_->message()};
    if (isDownloaded(variant)) return {VariantRowStatus::Kind::downloaded, 0, {}};
    return {};
}

bool ModelTabViewModel::offersUse(ModelVariant variant) const {
    // Two usable files are needed, so a lone download gets no button even when it is not the
    // active variant.
    return status(variant).kind == VariantRowStatus::Kind::downloaded && variant != activeVariant_ &&
           usableDownloads().size() >= 2;
}

QString ModelTabViewModel::percentText(double progress) {
    // Rounds down, so 0.999 gives "99%" and not a premature "100%". The small addition makes up
    // for binary fractions: 0.29 * 100 comes out just under 29 and would otherwise show "28%".
    return QString::number(static_cast<long long>(std::floor(progress * 100.0 + 1e-9))) + QStringLiteral("%");
}

ModelTabRow::State ModelTabViewModel::rowState(ModelVariant variant) const {
    const auto rowStatus = status(variant);
    ModelTabRow::State row;
    row.isActive = variant == activeVariant_;
    row.progress = rowStatus.progress;
    row.percentText = percentText(rowStatus.progress);
    row.message = QString::fromStdString(rowStatus.message);
    // False while downloading and after any failure, even if a file is on disk.
    row.canDelete = rowStatus.kind == VariantRowStatus::Kind::downloaded;
    const auto show = [&row](const char* status, const char* action, const char* actionTitle) {
        row.status = QString::fromLatin1(status);
        row.action = QString::fromLatin1(action);
        row.actionTitle = QString::fromLatin1(actionTitle);
    };
    switch (rowStatus.kind) {
    case VariantRowStatus::Kind::notDownloaded: show("notDownloaded", "download", "Download"); break;
    case VariantRowStatus::Kind::downloading: show("downloading", "cancel", "Cancel"); break;
    case VariantRowStatus::Kind::failed: show("failed", "retry", "Retry"); break;
    // Shares the "failed" look with the case above; only the button's title differs.
    case VariantRowStatus::Kind::couldNotLoad: show("failed", "retry", "Download Again"); break;
    case VariantRowStatus::Kind::downloaded:
        if (offersUse(variant))
            show("downloaded", "use", "Use");
        else
            show("downloaded", "", "");
        break;
    }
    return row;
}

QString ModelTabViewModel::confirmationTitle() const {
    if (!pendingDownload_) return {};
    return QStringLiteral("Switch to %1?").arg(QString::fromStdString(pendingDownload_->displayName()));
}

QString ModelTabViewModel::confirmationMessage() const {
    if (!pendingDownload_) return {};
    // Worked out anew at each read, so the other file may be gone since the question was raised;
    // the general wording then stands in for its name.
    const auto other = otherThan(*pendingDownload_, usableDownloads());
    const QString otherName = other ? QString::fromStdString(other->displayName()) : QStringLiteral("the active model");
    return QStringLiteral("Only one model is kept on this computer: downloading %1 deletes the model file of %2, "
                          "which is in use now. Emails are sorted with %1 once its download has finished.")
        .arg(QString::fromStdString(pendingDownload_->displayName()), otherName);
}

void ModelTabViewModel::download(ModelVariant variant) {
    if (!services()) return;
    // Another usable file means a question first: with 3B on disk, a press on 7B only records it
    // as pending, and the manager hears nothing until confirmPendingDownload(). Without such a
    // file the download starts at once.
    if (otherThan(variant, usableDownloads())) {
        pendingDownload_ = variant;
        emit changed();
        return;
    }
    startDownload(variant);
}

void ModelTabViewModel::confirmPendingDownload() {
    if (!pendingDownload_) return;
    // Copied before the reset empties it. startDownload() emits changed(), which also takes the
    // question away.
    const auto variant = *pendingDownload_;
    pendingDownload_.reset();
    startDownload(variant);
}

void ModelTabViewModel::dismissPendingDownload() {
    if (!pendingDownload_) return;
    pendingDownload_.reset();
    emit changed();
}

void ModelTabViewModel::startDownload(ModelVariant variant) {
    failedVariant_.reset();
    // Shown as downloading and active before the manager has begun, so the press has an immediate
    // effect; the reports and the end mark settle it later.
    downloadingVariant_ = variant;
    activeVariant_ = variant;
    emit changed();
    runJob("Downloading a model", [variant](ModelDownloadManager& manager) {
        // The selection has to come first, because downloadSelected() fetches whatever is
        // selected.
        manager.selectVariant(variant);
        return downloadSelected(manager);
    });
}

void ModelTabViewModel::cancelDownload() {
    if (!services()) return;
    // Goes through the same queue as the start, so it waits for earlier jobs. Nothing is changed
    // in advance: a "not downloaded" report is held back while the job is open, and the row leaves
    // "downloading" when the end mark applies it.
    runJob("Cancelling the model download", [](ModelDownloadManager& manager) -> std::optional<ModelVariant> {
        manager.cancelDownload();
        return std::nullopt;
    });
}

void ModelTabViewModel::activate(ModelVariant variant) {
    if (!services()) return;
    activeVariant_ = variant;
    emit changed();
    runJob("Switching the model", [variant](ModelDownloadManager& manager) { return selectAndHeal(manager, variant); });
}

void ModelTabViewModel::deleteModel(ModelVariant variant) {
    if (!services()) return;
    // Erased before the replacement is looked for. Deleting an active 7B with a usable 3B beside
    // it leaves 3B in the list, which becomes active at once and is selected by the job after the
    // file is removed. With no other usable file the active variant stays the same, without its
    // file.
    std::erase(downloadedVariants_, variant);
    const bool wasActive = variant == activeVariant_;
    const auto replacement = wasActive ? otherThan(variant, usableDownloads()) : std::nullopt;
    if (replacement) activeVariant_ = *replacement;
    emit changed();
    runJob("Deleting a model", [variant, wasActive, replacement](ModelDownloadManager& manager) -> std::optional<ModelVariant> {
        removeModelFile(variant);
        if (replacement) return selectAndHeal(manager, *replacement);
        // The manager learns at once that the active model's file is gone.
        if (wasActive) manager.validatedStatus();
        return std::nullopt;
    });
}

void ModelTabViewModel::performAction(const QString& raw) {
    const auto variant = variantNamed(raw);
    if (!variant) return;
    // Decided by the state at the moment of the press and not by the button's text, which may be
    // older. A name that fits no variant does nothing.
    switch (status(*variant).kind) {
    case VariantRowStatus::Kind::notDownloaded:
    case VariantRowStatus::Kind::failed:
    case VariantRowStatus::Kind::couldNotLoad: download(*variant); break;
    case VariantRowStatus::Kind::downloading: cancelDownload(); break;
    case VariantRowStatus::Kind::downloaded:
        if (offersUse(*variant)) activate(*variant);
        break;
    }
}

void ModelTabViewModel::deleteVariant(const QString& raw) {
    if (const auto variant = variantNamed(raw)) deleteModel(*variant);
}

void ModelTabViewModel::runJob(std::string name,
                               std::function<std::optional<ModelVariant>(ModelDownloadManager&)> job) {
    ++queuedJobs_;
    ModelDownloadManager& manager = services()->modelManager();
    // The job takes its own copy of the marks and does not hold this view model, so it can still
    // run when the tab is gone; the manager is held by reference and must outlive it.
    jobs_->enqueue([marks = follower_->marks(), &manager, job = std::move(job), name = std::move(name)](std::stop_token) {
        marks.put({.isEnd = false, .downloaded = {}, .startedDownload = std::nullopt});
        std::optional<ModelVariant> started;
        try {
            started = job(manager);
        } catch (const std::exception& error) {
            // An exception goes no further, so the end mark below is still put. Without it
            // openJobs_ would stay above zero and later cancellations would not be shown.
            logLine(kModelTabViewModelTag, "%@ failed: %@", name, describe(error));
        }
        // The disk is read here, on the job's side, after its work and before the mark goes out,
        // so the list tells what the job left behind.
        marks.put({.isEnd = true, .downloaded = ModelStatusFollower::variantsOnDisk(), .startedDownload = started});
    });
}

}  // namespace vt
