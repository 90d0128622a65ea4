#pragma once

#include "platform/Channel.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vt {

// A status that any number of listeners follow. Each new subscriber first receives the current
// value, then every later value in publishing order. A subscription ends when its channel is
// closed or dropped by the subscriber, or when the broadcast is destroyed (channels are then
// closed). Thread-safe.
template <class T>
class Broadcast {
public:
    explicit Broadcast(T initial) : current_(std::move(initial)) {}

    ~Broadcast() {
        std::lock_guard lock(mutex_);
        for (auto& weak : channels_)
            if (auto ch = weak.lock()) ch->close();
    }

    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    T current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void publish(T value) {
        std::vector<std::shared_ptr<Channel<T>>> live;
        std::vector<std::shared_ptr<const std::function<void(const T&)>>> observers;
        {
            std::lock_guard lock(mutex_);
            current_ = value;
            std::erase_if(channels_, [&](const std::weak_ptr<Channel<T>>& weak) {
                auto ch = weak.lock();
                if (!ch || ch->isClosed()) return true;
                // Sent under the lock so that every subscriber sees values in publishing order.
                ch->send(value);
                return false;
            });
            std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
            for (auto& weak : observers_)
                if (auto obs = weak.lock()) observers.push_back(std::move(obs));
        }
        for (auto& obs : observers) (*obs)(value);
    }

    // A channel that yields the current value first, then every published one.
    std::shared_ptr<Channel<T>> subscribe() {
        auto ch = std::make_shared<Channel<T>>();
        std::lock_guard lock(mutex_);
        ch->send(current_);
        channels_.push_back(ch);
        return ch;
    }

    // Calls `callback` with the current value now, then on the publishing thread for every value,
    // for as long as the returned token lives. The callback must not call back into this object.
    using Token = std::shared_ptr<const std::function<void(const T&)>>;
    [[nodiscard]] Token observe(std::function<void(const T&)> callback) {
        auto token = std::make_shared<const std::function<void(const T&)>>(std::move(callback));
        std::optional<T> now;
        {
            std::lock_guard lock(mutex_);
            observers_.push_back(token);
            now = current_;
        }
        (*token)(*now);
        return token;
    }

private:
    mutable std::mutex mutex_;
    T current_;
    std::vector<std::weak_ptr<Channel<T>>> channels_;
    std::vector<std::weak_ptr<const std::function<void(const T&)>>> observers_;
};

}  // namespace vt
