#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vt {

// The owner of work that must run to its end even when the screen that started it goes away
// (a button's action, the wizard's archive loop): each piece runs on a thread of its own until it
// returns. A long-lived object (the application delegate) keeps one; its destructor requests stop
// of every piece still running and waits for them. Finished threads are joined on the next
// start(). Thread-safe.
class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs `work` on a new thread. An exception that escapes it is logged with `name` under the
    // tag "Vellumtide" and swallowed. After stopAll() (or during destruction) nothing is started.
    void start(std::string name, std::function<void(std::stop_token)> work);

    // Requests stop of every running piece and waits until all have returned.
    void stopAll();

    // The number of pieces still running.
    std::size_t running() const;

private:
    struct Piece {
        std::jthread thread;
        bool done = false;
    };
    void reapLocked(std::list<std::shared_ptr<Piece>>& finished);

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Piece>> pieces_;
    bool stopped_ = false;
};

}  // namespace vt
