#pragma once

#include "platform/MainThread.h"
#include "triage/ObserverList.h"

#include <functional>

namespace vt {

// The observable progress counters of one inbox clean-up run. A shared object confined to the
// main thread, like MonitoringState: the settings window creates one per accounts tab and reads
// it there; setters may be called from any thread and make their change on the main thread,
// after which the observers are told which property changed.
class CleanupState {
public:
    enum class Property { isRunning, processed, total, archived, errors };
    using Token = ObserverList<Property>::Token;

    // `mainThread` must outlive this object. Starts as not running with four zero counters.
    explicit CleanupState(MainThread& mainThread);
    CleanupState(const CleanupState&) = delete;
    CleanupState& operator=(const CleanupState&) = delete;

    // Main thread only.
    bool isRunning() const;
    int processed() const;
    int total() const;
    int archived() const;
    int errors() const;

    // Any thread: each returns once the change is made on the main thread and the observers
    // have run. Setting a property to the value it has notifies nobody.
    void setIsRunning(bool value);
    void setProcessed(int value);
    void setTotal(int value);
    void setArchived(int value);
    void setErrors(int value);

    // Main thread only. `callback` runs on the main thread after every change, for as long as
    // the token lives.
    [[nodiscard]] Token observe(std::function<void(const Property&)> callback);

private:
    template <class T>
    void set(T& field, T value, Property property);

    MainThread& mainThread_;
    bool isRunning_ = false;
    int processed_ = 0;
    int total_ = 0;
    int archived_ = 0;
    int errors_ = 0;
    ObserverList<Property> observers_;
};

}  // namespace vt
