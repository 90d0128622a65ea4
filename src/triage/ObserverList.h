#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace vt {

// The observers of one main-thread object. An observer stays registered for as long as the
// token returned by add() lives; dropping the token unregisters it. Not thread-safe: the owning
// object confines it to the main thread.
template <class... Args>
class ObserverList {
public:
    using Callback = std::function<void(const Args&...)>;
    using Token = std::shared_ptr<const Callback>;

    [[nodiscard]] Token add(Callback callback) {
        auto token = std::make_shared<const Callback>(std::move(callback));
        observers_.push_back(token);
        return token;
    }

    // Calls every live observer in registration order. An observer may drop its own or another
    // token, or add observers, while being notified: the list is copied first.
    void notify(const Args&... args) {
        std::erase_if(observers_, [](const std::weak_ptr<const Callback>& w) { return w.expired(); });
        std::vector<Token> live;
        live.reserve(observers_.size());
        for (auto& weak : observers_)
            if (auto callback = weak.lock()) live.push_back(std::move(callback));
        for (auto& callback : live) (*callback)(args...);
    }

private:
    std::vector<std::weak_ptr<const Callback>> observers_;
};

}  // namespace vt
