#pragma once

#include "app/NetworkPathMonitor.h"

#include <condition_variable>
#include <memory>
#include <mutex>

class QObject;

namespace vt {

// The machine's network path: QNetworkInformation's reachability where a backend with that
// feature loads (the path is satisfied when it reports a local, site or internet connection),
// else, and while the backend reports its reachability unknown, a watch of the kernel's routing
// table (satisfied = a default route exists). Make it on the main thread after the
// QCoreApplication; waits run on worker threads.
class SystemNetworkPathMonitor final : public NetworkPathMonitor {
public:
    SystemNetworkPathMonitor();
    ~SystemNetworkPathMonitor() override;

    bool waitUntilSatisfied(std::stop_token stop) override;

    // Whether a reachability backend loaded.
    bool hasBackend() const { return hasBackend_; }

private:
    enum class State { unknown, satisfied, unsatisfied };
    void setState(State state);

    bool hasBackend_ = false;
    std::unique_ptr<QObject> context_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    State state_ = State::unknown;
};

}  // namespace vt
