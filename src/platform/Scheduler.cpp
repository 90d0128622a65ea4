/*
 * Implements cancellable handles and a scheduler whose clock moves only in advance. after and
 * every both store an entry through add, and the returned handle erases it by id. advance
 * repeatedly takes the earliest due entry under the mutex and runs it unlocked, so callbacks can
 * schedule and cancel.
 */
#include "platform/Scheduler.h"

#include <optional>

namespace vt {

Scheduler::~Scheduler() = default;

Scheduler::Handle& Scheduler::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        // The callback held so far is cancelled before the new one is taken over.
        cancel();
        cancel_ = std::move(other.cancel_);
        other.cancel_ = nullptr;
    }
    return *this;
}

void Scheduler::Handle::cancel() {
    if (auto fn = std::move(cancel_)) {
        // Emptied before the call, so cancelling again from inside it does nothing.
        cancel_ = nullptr;
        fn();
    }
}

ManualScheduler::~ManualScheduler() {
    std::lock_guard lock(mutex_);
    *alive_ = false;
    entries_.clear();
}

Scheduler::Handle ManualScheduler::after(double seconds, std::function<void()> fn) {
    return add(seconds, 0, std::move(fn));
}

Scheduler::Handle ManualScheduler::every(double seconds, std::function<void()> fn) {
    // An interval of 0 marks a one-shot entry, so a repeating one needs a positive value.
    return add(seconds, seconds > 0 ? seconds : 1e-9, std::move(fn));
}

double ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

Scheduler::Handle ManualScheduler::add(double delay, double interval, std::function<void()> fn) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = sequence_++;
        entries_.emplace(id, Entry{now_ + (delay > 0 ? delay : 0), interval,
                                   std::make_shared<std::function<void()>>(std::move(fn))});
    }
    // Lets a handle outlive the scheduler: its cancel then returns before touching the mutex.
    std::weak_ptr<bool> alive = alive_;
    return Handle([this, id, alive] {
        auto live = alive.lock();
        if (!live || !*live) return;
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    });
}

void ManualScheduler::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + (seconds > 0 ? seconds : 0);
    }
    while (true) {
        std::shared_ptr<std::function<void()>> fn;
        {
            std::lock_guard lock(mutex_);
            std::optional<std::uint64_t> next;
            // Ids ascend in the map and the comparison is strict, so entries due together run in
            // scheduling order.
            for (const auto& [id, entry] : entries_)
                if (entry.due <= target && (!next || entry.due < entries_.at(*next).due)) next = id;
            if (!next) {
                now_ = target;
                return;
            }
            auto& entry = entries_.at(*next);
            // Moved before the callback runs, so after(1) called from one due at 2 falls due at 3,
            // whatever the target.
            if (entry.due > now_) now_ = entry.due;
            // This copy keeps the function alive if the callback cancels its own entry.
            fn = entry.fn;
            if (entry.interval > 0)
                entry.due += entry.interval;
            else
                entries_.erase(*next);
        }
        (*fn)();
    }
}

}  // namespace vt
