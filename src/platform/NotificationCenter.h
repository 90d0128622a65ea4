#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// An in-process notification centre: named notifications, observers called synchronously on the
// posting thread in the order they were added. An observer stays registered for as long as its
// token lives. Observers may add or drop observers and post from inside a callback.
class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    using Token = std::shared_ptr<void>;
    [[nodiscard]] Token addObserver(std::string name, std::function<void()> callback);
    void post(std::string_view name);

private:
    struct Observer {
        std::string name;
        std::function<void()> callback;
    };
    std::mutex mutex_;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace vt
