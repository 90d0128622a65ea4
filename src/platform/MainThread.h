#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vt {

// The core reaches the UI thread only through this interface. The UI implements it with queued
// invocations on the Qt main thread; tests use LoopMainThread.
class MainThread {
public:
    virtual ~MainThread();
    // Runs `fn` on the main thread later, in posting order. Never blocks.
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on the main thread and returns when it has run (at once, inline, when called on
    // the main thread). Exceptions thrown by `fn` propagate to the caller.
    virtual void invokeAndWait(std::function<void()> fn);
    virtual bool isMainThread() const = 0;
};

// A main thread of its own: one thread that runs what is posted, in order, until destroyed
// (the destructor runs what is still queued first). For tests and headless tools.
class LoopMainThread final : public MainThread {
public:
    LoopMainThread();
    ~LoopMainThread() override;
    void post(std::function<void()> fn) override;
    bool isMainThread() const override;
    // Blocks until everything posted before this call has run.
    void drain();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread::id id_;
    std::thread thread_;
};

}  // namespace vt
