#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vt {

// What the application hears of the machine going to sleep and waking up, and of its screens
// waking. Main thread only: start() there, and the handlers run there.
class SleepWakeMonitor {
public:
    // The machine waits for this before it sleeps (up to the system's own limit): it goes ahead
    // once every copy of the token is gone. A handler that has nothing to finish drops it.
    using SleepDelay = std::shared_ptr<void>;

    struct Handlers {
        std::function<void(SleepDelay delay)> willSleep;
        // `name` says which event it was, for the log.
        std::function<void(const std::string& name)> didWake;
        std::function<void(const std::string& name)> screensDidWake;
    };

    virtual ~SleepWakeMonitor();
    // Begins delivering events to `handlers`; called once.
    virtual void start(Handlers handlers) = 0;
};

}  // namespace vt
