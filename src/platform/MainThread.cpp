/*
 * Hands tasks to one thread and, where asked, waits for the result. invokeAndWait is built on the
 * virtual post, so an implementation supplies only the queueing and the thread check. In
 * LoopMainThread one mutex guards both queue and stop flag: post fills the queue, run empties it,
 * and the destructor raises the flag and joins.
 */
#include "platform/MainThread.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <exception>
#include <future>
#include <memory>

namespace vt {

MainThread::~MainThread() = default;

void MainThread::invokeAndWait(std::function<void()> fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    // Shared because std::function needs a copyable closure, and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([fn = std::move(fn), done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // Rethrows here whatever the task threw on the other thread.
    finished.get();
}

LoopMainThread::LoopMainThread() {
    thread_ = std::thread([this] { run(); });
    id_ = thread_.get_id();
}

LoopMainThread::~LoopMainThread() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so run cannot miss it between testing its condition and going to
        // sleep.
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void LoopMainThread::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

bool LoopMainThread::isMainThread() const { return std::this_thread::get_id() == id_; }

void LoopMainThread::drain() {
    invokeAndWait([] {});
}

void LoopMainThread::run() {
    while (true) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything queued has run
            // Moved out of the queue so that it runs with the mutex free and may itself post.
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // A failing task must not take the loop (and every later task) down with it.
        try {
            fn();
        } catch (const std::exception& e) {
            logLine("Vellumtide", "ERROR: main-thread task failed: %@", describe(e));
        } catch (...) {
            logLine("Vellumtide", "ERROR: main-thread task failed");
        }
    }
}

}  // namespace vt
