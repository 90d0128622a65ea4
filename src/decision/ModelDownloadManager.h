#pragma once

#include "decision/ModelStatus.h"
#include "decision/ModelVariant.h"
#include "platform/Broadcast.h"
#include "platform/Channel.h"

#include <array>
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
// that began the part (If-Range), or starts over when that answer had no usable one. The
// file is checked before it goes into place: the GGUF magic, and its SHA-256 when the variant's
// information key gives one (computed while the file is written); it is written beside the
// destination as "<file>.part-<n>" and renamed only after the checks.
class ModelDownloadManager {
public:
    struct Options {
        HttpClient* http = nullptr;     // HttpClient::shared() when null
        Sleeper* sleeper = nullptr;     // the retry waits; Sleeper::system() when null
        double stallSeconds = 30;
        std::array<double, 3> retryDelays{3, 8, 20};
    };

    // The process-wide manager, made on first use.
    static ModelDownloadManager& shared();

    // Selects the stored variant (qwen3B, stored, when there is none) and starts `downloaded`
    // when its file is present. Removes partial files that an earlier run left behind.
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
    // when a downloaded file is gone; `downloaded` (logged and published) when, with no download
    // running, a complete file is found there: one that starts with the GGUF magic and was not
    // written in the last seconds (a copy still under way is found at a later call).
    ModelStatus validatedStatus();

    // Switches variant: deletes the old variant's file, cancels a running download.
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

    void startDownloadLocked();
    void cancelDownloadLocked();
    void run(std::shared_ptr<Download> download, std::stop_token stop);
    bool isCurrent(const Download& download) const;  // with mutex_ held
    void publishLocked(ModelStatus status);

    HttpClient& http_;
    Sleeper& sleeper_;
    double stallSeconds_;
    std::array<double, 3> retryDelays_;

    // Guards everything below. Held for the short local file operations of a variant switch or
    // a completed download (so that each is one step for every other caller) and while statuses
    // are published (non-blocking sends), never across a transfer or a wait.
    mutable std::mutex mutex_;
    ModelVariant selected_ = ModelVariant::qwen3B;
    int retryCount_ = 0;
    std::uint64_t downloadCounter_ = 0;
    std::shared_ptr<Download> current_;
    // The running download's thread and those of cancelled downloads still ending.
    std::list<std::pair<std::shared_ptr<Download>, std::jthread>> threads_;
    Broadcast<ModelStatus> status_{ModelStatus::notDownloaded()};
};

}  // namespace vt
