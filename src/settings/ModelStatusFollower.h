#pragma once

#include "decision/ModelStatus.h"
#include "decision/ModelVariant.h"
#include "platform/Channel.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt {

class AppServices;

// Follows the model manager for a view model: subscribes to its status stream when made, then,
// on a thread of its own, reads the selected variant and which model files are on disk once and
// hands every status the manager reports, in order and without dropping repeats, to the main
// thread; the status as it stood when subscribed comes in the same turn as the start. Made and destroyed on the main thread; the callbacks run there, never after the
// follower is gone. Destroying it ends the subscription, so the manager keeps no listener behind.
//
// Jobs that call the manager from other threads can put marks into the same sequence (see
// Marks): a mark arrives after every status the manager reported before it was put, so the view
// model can tell the reports its own job caused from those of anyone else.
class ModelStatusFollower {
public:
    struct Start {
        ModelVariant selectedVariant = ModelVariant::qwen3B;
        std::vector<ModelVariant> downloaded;  // in the order of ModelVariant's cases
    };

    // What a job says about itself at its two ends.
    struct Mark {
        std::uint64_t job = 0;
        bool isEnd = false;
        // At the end: the variants whose model files are on disk once the job is done, and the
        // variant whose download the job started, if any.
        std::vector<ModelVariant> downloaded;
        std::optional<ModelVariant> startedDownload;
    };

    // Where jobs put their marks; safe from any thread, and after the follower is gone (the marks
    // are then dropped).
    class Marks {
    public:
        void put(Mark mark) const;

    private:
        friend class ModelStatusFollower;
        struct Shared;
        std::shared_ptr<Shared> shared_;
    };

    using OnStart = std::function<void(const Start&)>;
    using OnStatus = std::function<void(const ModelStatus&)>;
    using OnMark = std::function<void(const Mark&)>;

    ModelStatusFollower(AppServices& services, OnStart onStart, OnStatus onStatus, OnMark onMark = {});
    ~ModelStatusFollower();
    ModelStatusFollower(const ModelStatusFollower&) = delete;
    ModelStatusFollower& operator=(const ModelStatusFollower&) = delete;

    Marks marks() const { return marks_; }

    // The variants whose model files exist now (ModelDownloadManager::modelPath). Any thread.
    static std::vector<ModelVariant> variantsOnDisk();

private:
    void run(std::stop_token stop);

    AppServices& services_;
    OnStart onStart_;
    OnStatus onStatus_;
    OnMark onMark_;
    std::shared_ptr<Channel<ModelStatus>> stream_;
    Marks marks_;
    // Read and cleared on the main thread only: what is posted after destruction finds it false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::jthread thread_;
};

}  // namespace vt
