#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vt {

// Delayed work on the main thread: every delay the windows, the wizard and the timers describe
// (staged reveals, automatic advances, a debounced save, repeating timers) goes through this, so
// tests run them on a manual clock. The application's scheduler is a QTimer on the Qt main
// thread; tests use ManualScheduler.
//
// Main thread only: schedule from the main thread, and the callback runs on it.
class Scheduler {
public:
    // Cancels its callback when cancelled or destroyed (a handle that is only moved away keeps
    // it). A default-made handle holds nothing.
    class Handle {
    public:
        Handle() = default;
        explicit Handle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
        Handle(Handle&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { cancel(); }
        void cancel();
        // Leaves the callback scheduled when the handle goes (a fire-and-forget block).
        void release() { cancel_ = nullptr; }
        explicit operator bool() const { return static_cast<bool>(cancel_); }

    private:
        std::function<void()> cancel_;
    };

    virtual ~Scheduler();
    // Runs `fn` once, `seconds` from now (at the next turn of the loop for 0 or less).
    [[nodiscard]] virtual Handle after(double seconds, std::function<void()> fn) = 0;
    // Runs `fn` every `seconds`, first one interval from now, until the handle is cancelled.
    [[nodiscard]] virtual Handle every(double seconds, std::function<void()> fn) = 0;
    // Seconds on this scheduler's monotonic clock.
    virtual double now() const = 0;
};

// A scheduler on a clock that moves only when the test says so. Callbacks run inside advance(),
// on the calling thread, in the order of their due time (then of scheduling); a callback may
// schedule or cancel others, and those due within the advanced span run in the same call.
class ManualScheduler final : public Scheduler {
public:
    ManualScheduler() = default;
    ~ManualScheduler() override;
    Handle after(double seconds, std::function<void()> fn) override;
    Handle every(double seconds, std::function<void()> fn) override;
    double now() const override;

    // Moves the clock forward by `seconds`, running everything that falls due.
    void advance(double seconds);
    // Runs what is due now (delays of 0) without moving the clock.
    void runDue() { advance(0); }
    // The number of callbacks still scheduled.
    std::size_t pending() const;

private:
    struct Entry {
        double due = 0;
        double interval = 0;  // > 0 for repeating entries
        std::shared_ptr<std::function<void()>> fn;
    };
    Handle add(double delay, double interval, std::function<void()> fn);

    // Guards the clock and the entries; never held while a callback runs.
    mutable std::mutex mutex_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    double now_ = 0;
    std::uint64_t sequence_ = 0;
    std::map<std::uint64_t, Entry> entries_;  // by scheduling order
};

}  // namespace vt
