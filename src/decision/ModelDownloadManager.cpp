#include "decision/ModelDownloadManager.h"

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace vt {

namespace {

constexpr const char* kModelDownloadManagerTag = "Vellumtide Model";
constexpr const char* kVariantKey = "selectedModelVariant";
constexpr std::string_view kPartMarker = ".part-";
constexpr int kMaxRetries = 3;

std::optional<std::filesystem::path> modelsDirectory() {
    auto container = sharedContainerDirectory();
    if (!container) return std::nullopt;
    return *container / "models";
}

// The part of the file already on disk, for the hash of a resumed transfer.
void hashFile(const std::filesystem::path& file, Sha256& hasher) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
}

void removeQuietly(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

// The text of a status for a file in place that cannot be used.
std::string couldNotLoadMessage(const std::string& reason) {
    return reason.empty() ? std::string("The model file could not be loaded") : "The model file could not be loaded: " + reason;
}

}  // namespace

struct ModelDownloadManager::Download {
    std::uint64_t number;
    ModelVariant variant = ModelVariant::qwen3B;
    std::string url;
    std::optional<std::string> expectedSHA256;
    std::stop_source stop;
    std::atomic<bool> finished{false};
    double publishedProgress = 0;  // guarded by mutex_
};

ModelDownloadManager& ModelDownloadManager::shared() {
    static ModelDownloadManager instance;
    return instance;
}

ModelDownloadManager::ModelDownloadManager() : ModelDownloadManager(Options{}) {}

ModelDownloadManager::ModelDownloadManager(Options options)
    : http_(options.http ? *options.http : HttpClient::shared()),
      sleeper_(options.sleeper ? *options.sleeper : Sleeper::system()),
      stallSeconds_(options.stallSeconds),
      retryDelays_(options.retryDelays),
      maximumFileBytes_(options.maximumFileBytes) {
    if (auto saved = savedVariant()) {
        selected_ = *saved;
    } else {
        selected_ = ModelVariant::qwen3B;
        saveVariant(selected_);
    }
    if (auto dir = modelsDirectory()) {
        std::error_code ec;
        // A folder made before the models were kept private is made so now.
        if (std::filesystem::is_directory(*dir, ec)) ensurePrivateDirectory(*dir);
        for (auto it = std::filesystem::directory_iterator(*dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            if (it->path().filename().string().find(kPartMarker) != std::string::npos) removeQuietly(it->path());
        }
    }
    if (auto path = modelPath(selected_)) {
        // Nothing else writes the file now: a file short of its weights is one that is not whole.
        if (auto problem = ModelFileCheck::problem(*path)) {
            logLine(kModelDownloadManagerTag, "Model file at %@ is not a whole model: %@", *path, problem->reason);
            publishUnusableLocked(*path, ModelFileIdentity::of(*path), problem->reason);
        } else {
            publishLocked(ModelStatus::downloaded(*path));
        }
    }
}

ModelDownloadManager::~ModelDownloadManager() {
    decltype(threads_) threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : threads_) entry.first->stop.request_stop();
        current_.reset();
        threads.swap(threads_);
    }
    // Every download thread was given its stop; they end promptly and are joined here.
}

ModelStatus ModelDownloadManager::status() const { return status_.current(); }

ModelVariant ModelDownloadManager::selectedVariant() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

std::shared_ptr<Channel<ModelStatus>> ModelDownloadManager::statusStream() { return status_.subscribe(); }

void ModelDownloadManager::publishLocked(ModelStatus status) {
    if (status.kind() == ModelStatus::Kind::downloaded)
        inPlace_ = ModelFileIdentity::of(status.path());
    else
        inPlace_.reset();
    status_.publish(std::move(status));
}

void ModelDownloadManager::updateStatus(ModelStatus status) {
    std::lock_guard lock(mutex_);
    publishLocked(std::move(status));
}

ModelStatus ModelDownloadManager::validatedStatus() {
    std::unique_lock lock(mutex_);
    const auto now = status_.current();
    const std::string& inPlace = now.kind() == ModelStatus::Kind::downloaded ? now.path() : now.unusableFile();
    if (!inPlace.empty() && !std::filesystem::exists(inPlace)) {
        logLine(kModelDownloadManagerTag, "Model file missing from disk \u2014 resetting status");
        unusable_.reset();
        publishLocked(ModelStatus::notDownloaded());
    } else if (now.kind() == ModelStatus::Kind::notDownloaded || now.kind() == ModelStatus::Kind::failed) {
        // Put back by hand (restored, copied in) while no download runs: announced as a finished
        // download announces its file, so whoever waits for a model takes it.
        examineFileOnDisk(lock, ModelFileCheck::kSettledAfter);
    } else if (now.kind() == ModelStatus::Kind::downloaded && ModelFileIdentity::of(now.path()) != inPlace_ &&
               modelPath(selected_) == now.path()) {
        // Another file moved or written onto the model's path: looked at as one put back is, and
        // announced again when whole, so that the decision maker of the new file takes its place.
        examineFileOnDisk(lock, ModelFileCheck::kSettledAfter);
    }
    return status_.current();
}

void ModelDownloadManager::examineFileOnDisk(std::unique_lock<std::mutex>& lock, std::chrono::seconds settledAfter) {
    const ModelStatus before = status_.current();
    const ModelVariant variant = selected_;
    const auto path = modelPath(variant);
    if (!path) return;
    const auto identity = ModelFileIdentity::of(*path);
    if (!identity) return;
    const bool replacing = before.kind() == ModelStatus::Kind::downloaded;
    if (unusable_ && unusable_->identity == *identity) {
        // Told of already, perhaps in the words of a download that failed since (which leaves
        // this file in place and says so); otherwise told of when the status has nothing to say,
        // or says that another file is in place.
        if (replacing || (before.unusableFile().empty() && before.kind() == ModelStatus::Kind::notDownloaded))
            publishLocked(ModelStatus::couldNotLoad(*path, unusable_->message));
        return;
    }
    // A real model's header is megabytes: read without holding up the other callers.
    lock.unlock();
    const auto problem = ModelFileCheck::problem(*path, settledAfter);
    lock.lock();
    if (selected_ != variant || status_.current() != before) return;  // someone else acted meanwhile
    if (!problem) {
        if (replacing)
            logLine(kModelDownloadManagerTag, "Model file at %@ was replaced \u2014 using the new file", *path);
        else
            logLine(kModelDownloadManagerTag, "Model file found on disk at %@", *path);
        unusable_.reset();
        publishLocked(ModelStatus::downloaded(*path));
        return;
    }
    if (problem->kind == ModelFileProblem::Kind::stillBeingWritten || problem->kind == ModelFileProblem::Kind::missing) return;
    logLine(kModelDownloadManagerTag, "Model file at %@ is not a whole model: %@", *path, problem->reason);
    // A file new in place is newer news than a download that failed before it came.
    publishUnusableLocked(*path, identity, problem->reason);
}

void ModelDownloadManager::publishUnusableLocked(const std::string& path, const std::optional<ModelFileIdentity>& identity,
                                                 const std::string& reason) {
    std::string message = couldNotLoadMessage(reason);
    if (identity) unusable_ = UnusableFile{*identity, message};
    publishLocked(ModelStatus::couldNotLoad(path, std::move(message)));
}

ModelStatus ModelDownloadManager::failedDownloadLocked(std::string message) const {
    if (unusable_) {
        if (const auto path = modelPath(selected_)) {
            if (const auto identity = ModelFileIdentity::of(*path); identity && *identity == unusable_->identity)
                return ModelStatus::couldNotLoad(*path, std::move(message));
        }
    }
    return ModelStatus::failed(std::move(message));
}

void ModelDownloadManager::modelCouldNotBeLoaded(const std::string& path, const std::optional<ModelFileIdentity>& file,
                                                 const std::string& reason) {
    std::lock_guard lock(mutex_);
    const auto now = status_.current();
    if (now.kind() != ModelStatus::Kind::downloaded || now.path() != path) return;
    const auto identity = ModelFileIdentity::of(path);
    if (!identity) return;  // gone: the next check says so
    if (file && *file != *identity) return;  // replaced since: the new file is yet to be tried
    if (reason.empty())
        logLine(kModelDownloadManagerTag, "Model file at %@ could not be loaded", path);
    else
        logLine(kModelDownloadManagerTag, "Model file at %@ could not be loaded: %@", path, reason);
    publishUnusableLocked(path, identity, reason);
}

void ModelDownloadManager::selectVariant(ModelVariant variant) {
    std::lock_guard lock(mutex_);
    if (variant == selected_) return;
    const auto now = status_.current();
    if (now.kind() == ModelStatus::Kind::downloaded || !now.unusableFile().empty()) {
        removeQuietly(now.kind() == ModelStatus::Kind::downloaded ? now.path() : now.unusableFile());
        logLine(kModelDownloadManagerTag, "Deleted old model for variant switch");
        unusable_.reset();
    } else if (now.kind() == ModelStatus::Kind::downloading) {
        cancelDownloadLocked();
    }
    selected_ = variant;
    saveVariant(variant);
    if (auto path = modelPath(variant)) {
        publishLocked(ModelStatus::downloaded(*path));
    } else {
        publishLocked(ModelStatus::notDownloaded());
    }
}

void ModelDownloadManager::downloadModel() {
    std::lock_guard lock(mutex_);
    switch (status_.current().kind()) {
    case ModelStatus::Kind::downloading: logLine(kModelDownloadManagerTag, "Download already in progress"); return;
    case ModelStatus::Kind::downloaded: logLine(kModelDownloadManagerTag, "Model already downloaded"); return;
    case ModelStatus::Kind::notDownloaded:
    case ModelStatus::Kind::failed: break;
    }
    retryCount_ = 0;
    startDownloadLocked();
}

void ModelDownloadManager::selectVariantAndDownload(ModelVariant variant) {
    selectVariant(variant);
    std::lock_guard lock(mutex_);
    // Another caller may have started one in between; only a plain "not downloaded" starts one.
    if (status_.current().kind() != ModelStatus::Kind::notDownloaded || selected_ != variant) return;
    retryCount_ = 0;
    startDownloadLocked();
}

void ModelDownloadManager::cancelDownload() {
    std::lock_guard lock(mutex_);
    cancelDownloadLocked();
}

void ModelDownloadManager::cancelDownloadLocked() {
    if (current_) {
        current_->stop.request_stop();
        current_.reset();
    }
    publishLocked(ModelStatus::notDownloaded());
    logLine(kModelDownloadManagerTag, "Download cancelled");
}

bool ModelDownloadManager::isCurrent(const Download& download) const { return current_.get() == &download; }

void ModelDownloadManager::startDownloadLocked() {
    auto download = std::make_shared<Download>();
    download->number = ++downloadCounter_;
    download->variant = selected_;
    download->url = selected_.downloadURL();
    download->expectedSHA256 = selected_.expectedSHA256();
    current_ = download;
    logLine(kModelDownloadManagerTag, "Starting download of %@ (attempt %d) from %@", selected_.displayName(), retryCount_ + 1, download->url);
    publishLocked(ModelStatus::downloading(0.0));
    // A finished download's thread has only its return left: joining it here is immediate.
    std::erase_if(threads_, [](const auto& entry) { return entry.first->finished.load(); });
    threads_.emplace_back(download, std::jthread([this, download] {
                              run(download, download->stop.get_token());
                              download->finished = true;
                          }));
}

void ModelDownloadManager::run(std::shared_ptr<Download> download, std::stop_token stop) {
    Download& d = *download;
    auto finishWith = [&](std::string failure) {
        std::lock_guard lock(mutex_);
        if (!isCurrent(d)) return;
        current_.reset();
        publishLocked(failedDownloadLocked(std::move(failure)));
    };

    const auto dir = modelsDirectory();
    if (!dir) return finishWith("Cannot access App Group container");
    std::error_code ec;
    if (!ensurePrivateDirectory(*dir, &ec)) {
        logLine(kModelDownloadManagerTag, "Failed to save model: %@", ec.message());
        return finishWith("Failed to save model: " + ec.message());
    }
    const auto part = *dir / (std::string(d.variant.fileName()) + std::string(kPartMarker) + std::to_string(d.number));
    removeQuietly(part);

    // The validator of the answer that began the part on disk. A retry continues the part only
    // under it (If-Range): should the address serve another file by then, the server sends that
    // one whole instead of its tail after the old file's start. Without one a retry starts over.
    std::optional<std::string> partValidator;
    bool resume = false;
    while (true) {
        // Two hashes when resuming: the server may honour the range (the part on disk, then the
        // rest) or send a whole file again (the answer alone), because it ignores ranges or
        // because the file changed.
        std::optional<Sha256> wholeAnswer, partThenAnswer;
        if (d.expectedSHA256) {
            wholeAnswer.emplace();
            if (resume) {
                partThenAnswer.emplace();
                hashFile(part, *partThenAnswer);
            }
        }
        DownloadOptions options;
        options.resume = resume;
        options.ifRange = partValidator;
        options.stallSeconds = stallSeconds_;
        options.maxBytes = maximumFileBytes_.value_or(d.variant.maximumFileBytes());
        options.onResponse = [&](long status, const HttpHeaders& headers) {
            // A 206 continues the part its validator describes; a 200 begins another.
            if (status == 200) partValidator = rangeValidator(headers);
        };
        options.onChunk = [&](std::string_view chunk) {
            if (wholeAnswer) wholeAnswer->update(chunk);
            if (partThenAnswer) partThenAnswer->update(chunk);
        };
        options.progress = [&](std::uint64_t written, std::optional<std::uint64_t> total) {
            if (!total || *total == 0) return;
            const double fraction = std::min(1.0, static_cast<double>(written) / static_cast<double>(*total));
            std::lock_guard lock(mutex_);
            if (!isCurrent(d) || status_.current().kind() != ModelStatus::Kind::downloading) return;
            // Listeners redraw on every status: a thousand steps are plenty.
            if (fraction - d.publishedProgress < 0.001 && fraction < 1.0) return;
            d.publishedProgress = fraction;
            publishLocked(ModelStatus::downloading(fraction));
        };

        DownloadResult result;
        try {
            HttpRequest request;
            request.url = d.url;
            result = http_.download(request, part, options, stop);
        } catch (const HttpError& error) {
            if (error.kind() == HttpError::Kind::cancelled || stop.stop_requested()) {
                logLine(kModelDownloadManagerTag, "Download was cancelled");
                removeQuietly(part);
                return;
            }
            std::unique_lock lock(mutex_);
            if (!isCurrent(d)) {
                lock.unlock();
                removeQuietly(part);
                return;
            }
            if (error.isTransient() && retryCount_ < kMaxRetries) {
                const double delay = retryDelays_[static_cast<std::size_t>(retryCount_)];
                ++retryCount_;
                logLine(kModelDownloadManagerTag, "Download failed (transient: %@), retrying in %ds (attempt %d/%d)", error.localizedDescription(),
                        static_cast<int>(delay), retryCount_ + 1, kMaxRetries + 1);
                lock.unlock();
                // The status stays `downloading` through the wait; a cancel or a variant switch
                // during it ends this download instead of restarting it.
                if (!sleeper_.sleep(delay, stop)) {
                    removeQuietly(part);
                    return;
                }
                lock.lock();
                if (!isCurrent(d)) {
                    lock.unlock();
                    removeQuietly(part);
                    return;
                }
                logLine(kModelDownloadManagerTag, "Starting download of %@ (attempt %d) from %@", d.variant.displayName(), retryCount_ + 1, d.url);
                d.publishedProgress = 0;
                publishLocked(ModelStatus::downloading(0.0));
                lock.unlock();
                resume = partValidator && std::filesystem::exists(part);
                if (!resume) removeQuietly(part);
                continue;
            }
            lock.unlock();
            // The part goes before the status does: a listener told of the failure finds none.
            removeQuietly(part);
            logLine(kModelDownloadManagerTag, "Download failed: %@", error.localizedDescription());
            return finishWith(error.localizedDescription());
        }

        if (result.status != 200 && result.status != 206) {
            removeQuietly(part);
            return finishWith("Server returned HTTP " + std::to_string(result.status));
        }
        // The answer ended where the server said, which says nothing of what it sent: a model
        // cut short and served as whole, or no model at all, goes no further.
        if (const auto problem = ModelFileCheck::problem(part)) {
            removeQuietly(part);
            if (problem->kind == ModelFileProblem::Kind::notGguf) {
                logLine(kModelDownloadManagerTag, "Downloaded file is not a GGUF model: %@", d.url);
                return finishWith("Downloaded file is not a GGUF model");
            }
            logLine(kModelDownloadManagerTag, "Downloaded file from %@ is not a whole model: %@", d.url, problem->reason);
            return finishWith("Downloaded file is not a whole model: " + problem->reason);
        }
        if (d.expectedSHA256) {
            const auto& hasher = result.resumed ? *partThenAnswer : *wholeAnswer;
            const auto digest = hexString(hasher.digest());
            if (digest != *d.expectedSHA256) {
                removeQuietly(part);
                logLine(kModelDownloadManagerTag, "Downloaded file has SHA-256 %@, expected %@", digest, *d.expectedSHA256);
                return finishWith("Downloaded file does not match its expected SHA-256 checksum");
            }
        }

        std::lock_guard lock(mutex_);
        if (!isCurrent(d)) {
            removeQuietly(part);
            return;
        }
        current_.reset();
        const auto destination = *dir / std::string(d.variant.fileName());
        std::filesystem::rename(part, destination, ec);
        if (ec) {
            removeQuietly(part);
            logLine(kModelDownloadManagerTag, "Failed to save model: %@", ec.message());
            publishLocked(failedDownloadLocked("Failed to save model: " + ec.message()));
            return;
        }
        logLine(kModelDownloadManagerTag, "%@ saved to %@", d.variant.displayName(), destination.string());
        unusable_.reset();
        publishLocked(ModelStatus::downloaded(destination.string()));
        return;
    }
}

std::optional<ModelVariant> ModelDownloadManager::savedVariant() {
    auto raw = Defaults::shared().stringValue(kVariantKey);
    if (!raw) return std::nullopt;
    return ModelVariant::fromRawValue(*raw);
}

void ModelDownloadManager::saveVariant(ModelVariant variant) {
    try {
        Defaults::shared().setString(kVariantKey, variant.rawValue());
    } catch (const Error&) {
        // An unwritable suite keeps nothing, as an unavailable one would.
    }
}

std::optional<std::string> ModelDownloadManager::modelPath(std::optional<ModelVariant> variant) {
    const ModelVariant v = variant ? *variant : savedVariant().value_or(ModelVariant::qwen3B);
    auto dir = modelsDirectory();
    if (!dir) return std::nullopt;
    const auto candidate = *dir / std::string(v.fileName());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate.string();
}

std::string ModelDownloadManager::physicalMemoryDescription() {
    return physicalMemoryDescription(installedMemoryBytes());
}

std::string ModelDownloadManager::physicalMemoryDescription(std::uint64_t bytes) {
    const double gigabytes = static_cast<double>(bytes) / 1073741824.0;
    char buffer[64];
    if (gigabytes == std::floor(gigabytes)) {
        std::snprintf(buffer, sizeof buffer, "%lld GB", static_cast<long long>(gigabytes));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.0f GB", gigabytes);
    }
    return buffer;
}

}  // namespace vt
