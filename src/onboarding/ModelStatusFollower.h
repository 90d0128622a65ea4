#pragma once

#include "decision/ModelStatus.h"

#include <functional>
#include <memory>
#include <thread>

namespace vt {

class MainThread;
class ModelDownloadManager;

// A subscription of the wizard's screens to the model manager's status: the status current at
// construction, then every later one, each delivered to `onStatus` on the main thread in the
// order the manager published it, until stop() or destruction. A worker thread of its own waits
// on the stream. Main thread only.
class ModelStatusFollower {
public:
    using Callback = std::function<void(const ModelStatus&)>;

    ModelStatusFollower(ModelDownloadManager& manager, MainThread& mainThread, Callback onStatus);
    ~ModelStatusFollower();
    ModelStatusFollower(const ModelStatusFollower&) = delete;
    ModelStatusFollower& operator=(const ModelStatusFollower&) = delete;

    // No status is delivered after this returns (also when called from inside onStatus).
    void stop();

private:
    std::shared_ptr<Callback> callback_;
    std::jthread thread_;
};

}  // namespace vt
