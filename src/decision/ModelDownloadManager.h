#pragma once

#include "decision/ModelFileCheck.h"
#include "decision/ModelStatus.h"
#include "decision/ModelVariant.h"
#include "platform/Broadcast.h"
#include "platform/Channel.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vt {

class HttpClient;
class Sleeper;

// Everything about the model file: which variant is chosen ("selectedModelVariant" in the shared
// defaults), where its file lives (the container's models/ folder; only the selected variant's
// file stays on disk), downloading it with progress and up to three retries of transient
// failures, and the status that any number of listeners follow.
//
// An actor: every public method is safe from any thread and returns at once; a download runs on
// a thread of its own. Failures are never thrown: listeners see them as `failed` statuses.
//
// A download belongs to its variant: each one carries the variant and a number, and what a
// superseded download reports (progress, completion) is ignored, so a file is never saved under
// another variant's name. A download has no overall time limit; no byte for `stallSeconds` is a
// transient failure, and a retry resumes with a Range request under the validator of the answer
// that began the part (If-Range), or starts over when that answer had no usable one. A download
// stops, and fails without a retry, once it passes what the server announced (Content-Length,
// or a range's total) or, without that, the variant's maximumFileBytes: a host that never ends
// cannot fill the disk. The file is checked before it goes into place: that it is a whole model
// (ModelFileCheck), and its SHA-256 when the variant's information key gives one (computed while
// the file is written); it is written beside the destination as "<file>.part-<n>" and renamed
// only after the checks. A file that fails them is removed and the download fails.
//
// A model file on disk that is not a whole model (cut short, damaged), or that the decision maker
// reports it could not load, is a model that is not ready: the status is `couldNotLoad` with that
// file, which stays where it is until a download replaces it or it changes (a copy that goes on,
// another file put there), and listeners offer to download it again.
class ModelDownloadManager {
public:
    struct Options {
        HttpClient* http = nullptr;     // HttpClient::shared() when null
        Sleeper* sleeper = nullptr;     // the retry waits; Sleeper::system() when null
        double stallSeconds = 30;
        std::array<double, 3> retryDelays{3, 8, 20};
        // The most a downloaded file may be; the variant's maximumFileBytes when unset.
        std::optional<std::uint64_t> maximumFileBytes;
    };

    // The process-wide manager, made on first use.
    static ModelDownloadManager& shared();

    // Selects the stored variant (qwen3B, stored, when there is none) and starts `downloaded`
    // when its file is a whole model, `couldNotLoad` when a file that is not one is there.
    // Removes partial files that an earlier run left behind.
    explicit ModelDownloadManager(Options options);
    ModelDownloadManager();
    // Stops a running download (its partial file is removed) and waits for its thread.
    ~ModelDownloadManager();
    ModelDownloadManager(const ModelDownloadManager&) = delete;
    ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

    ModelStatus status() const;
    ModelVariant selectedVariant() const;
    // A new subscription: the current status first, then every later one, in order.
    std::shared_ptr<Channel<ModelStatus>> statusStream();
    void updateStatus(ModelStatus status);
    // The status after checking the selected variant's file on disk: `notDownloaded` (logged)
    // when a downloaded file, or one that could not be loaded, is gone. With no download running
    // and no model in place, a file found there is looked at (ModelFileCheck; a file written in
    // the last seconds is a copy still under way, looked at again at a later call): a whole
    // model is `downloaded` (logged and published), one that is not is `couldNotLoad` (logged
    // once per file) unless the status tells of a failed download. So is a file that took the
    // place of the downloaded one (another device, inode, size or modification time than when
    // `downloaded` was told): a whole one is `downloaded` again (logged and published), so that
    // listeners take the new file. A file already found unusable is not read again while it
    // stays as it was.
    ModelStatus validatedStatus();
    // The decision maker could not load the model file at `path`, the one `file` describes
    // (`reason` says why, empty when the library gave no reason): when the status is
    // `downloaded` with that file, it becomes `couldNotLoad` (logged), and the file is not
    // announced again while it stays as it was. A report of a file that another has replaced
    // since (a download that ended meanwhile) is of no file in place, and changes nothing.
    void modelCouldNotBeLoaded(const std::string& path, const std::optional<ModelFileIdentity>& file,
                               const std::string& reason);

    // Switches variant: deletes the old variant's file (also one that could not be loaded),
    // cancels a running download.
    void selectVariant(ModelVariant variant);
    // Downloads the selected variant unless it is downloading or downloaded (then only logs).
    void downloadModel();
    // selectVariant, then a download when the status is exactly `notDownloaded`.
    void selectVariantAndDownload(ModelVariant variant);
    void cancelDownload();

    // The stored variant; nullopt when missing or not one of the raw values.
    static std::optional<ModelVariant> savedVariant();
    static void saveVariant(ModelVariant variant);
    // The path of the variant's file (the stored variant, else qwen3B, when none is given) when
    // it exists; nullopt when it does not or the container is unavailable.
    static std::optional<std::string> modelPath(std::optional<ModelVariant> variant = std::nullopt);
    // The installed memory (installedMemoryBytes) in gigabytes: "16 GB", "18 GB".
    static std::string physicalMemoryDescription();
    static std::string physicalMemoryDescription(std::uint64_t bytes);

private:
    struct Download;
    // A file found not to be a usable model, and what its status says.
    struct UnusableFile {
        ModelFileIdentity identity;
        std::string message;
    };

    // Looks at the selected variant's file as validatedStatus() says. Called with `lock` held on
    // mutex_; it is let go while the file's header is read.
    void examineFileOnDisk(std::unique_lock<std::mutex>& lock, std::chrono::seconds settledAfter);

    // Tells (with mutex_ held) that the file in place at `path`, by `identity` when there is one,
    // cannot be used, for `reason` (none: the library could not load it).
    void publishUnusableLocked(const std::string& path, const std::optional<ModelFileIdentity>& identity,
                               const std::string& reason);

    // The status of a download that failed with `message` (with mutex_ held): a failed download
    // leaves the file in place as it was, so one known not to be usable is still told of, in the
    // download's words.
    ModelStatus failedDownloadLocked(std::string message) const;

    void startDownloadLocked();
    void cancelDownloadLocked();
    void run(std::shared_ptr<Download> download, std::stop_token stop);
    bool isCurrent(const Download& download) const;  // with mutex_ held
    void publishLocked(ModelStatus status);

    HttpClient& http_;
    Sleeper& sleeper_;
    double stallSeconds_;
    std::array<double, 3> retryDelays_;
    std::optional<std::uint64_t> maximumFileBytes_;

    // Guards everything below. Held for the short local file operations of a variant switch or
    // a completed download (so that each is one step for every other caller) and while statuses
    // are published (non-blocking sends), never across a transfer or a wait.
    mutable std::mutex mutex_;
    ModelVariant selected_ = ModelVariant::qwen3B;
    int retryCount_ = 0;
    std::uint64_t downloadCounter_ = 0;
    std::shared_ptr<Download> current_;
    std::optional<UnusableFile> unusable_;
    // The file that the `downloaded` status tells of, as it was when told.
    std::optional<ModelFileIdentity> inPlace_;
    // The running download's thread and those of cancelled downloads still ending.
    std::list<std::pair<std::shared_ptr<Download>, std::jthread>> threads_;
    Broadcast<ModelStatus> status_{ModelStatus::notDownloaded()};
};

}  // namespace vt
