#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vt {

// An in-process notification centre: named notifications, observers called synchronously on the
// posting thread in the order they were added. An observer stays registered for as long as its
// token lives; dropping the token unregisters it and, when its callback is running on another
// thread at that moment, waits for that call to end (so the callback may use what the token's
// owner owns). Observers may add or drop observers (their own token included) and post from
// inside a callback. An observer added while a notification is being posted is first called
// for the next one; one dropped during a post is not called after the drop. An exception thrown
// by a callback is logged and the remaining observers are still called. Thread-safe.
class NotificationCenter {
public:
    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    using Token = std::shared_ptr<void>;
    [[nodiscard]] Token addObserver(std::string name, std::function<void()> callback);
    void post(std::string_view name);

private:
    struct Observer;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vt
