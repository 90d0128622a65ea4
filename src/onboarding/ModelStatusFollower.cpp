#include "onboarding/ModelStatusFollower.h"

#include "decision/ModelDownloadManager.h"
#include "platform/MainThread.h"

namespace vt {

ModelStatusFollower::ModelStatusFollower(ModelDownloadManager& manager, MainThread& mainThread, Callback onStatus)
    : callback_(std::make_shared<Callback>(std::move(onStatus))) {
    // Registered here, so the first value is the status current now.
    auto stream = manager.statusStream();
    std::weak_ptr<Callback> weak = callback_;
    thread_ = std::jthread([stream, weak, &mainThread](std::stop_token stop) {
        while (auto status = stream->pop(stop)) {
            mainThread.post([weak, status = std::move(*status)] {
                // Checked on the main thread, where stop() drops the callback.
                if (auto callback = weak.lock()) (*callback)(status);
            });
        }
    });
}

ModelStatusFollower::~ModelStatusFollower() { stop(); }

void ModelStatusFollower::stop() {
    callback_.reset();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace vt
