#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vt {

// An unbounded, closable multi-producer queue. send() after close() is ignored and returns false.
// pop() blocks until a value arrives (returns it), the channel is closed and drained, or stop is
// requested (both return nullopt). Values sent before close() are still delivered. Thread-safe.
template <class T>
class Channel {
public:
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::optional<T> pop(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
        return takeLocked();
    }

    // Like pop(), but gives up after `timeout`.
    template <class Rep, class Period>
    std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, stop, timeout, [&] { return !queue_.empty() || closed_; });
        return takeLocked();
    }

    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        return takeLocked();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    std::optional<T> takeLocked() {
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace vt
