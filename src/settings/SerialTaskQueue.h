#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace vt {

class TaskRunner;

// Work that must run off the main thread one piece after another, in the order it was asked for
// (a switch turned off and on again stores off, then on), and to its end even when the screen
// that asked for it goes away. The pieces run on threads of the application's TaskRunner, one at
// a time; the queue itself may be dropped at any moment: what it holds still runs. Thread-safe.
class SerialTaskQueue {
public:
    SerialTaskQueue(TaskRunner& runner, std::string name);
    ~SerialTaskQueue();
    SerialTaskQueue(const SerialTaskQueue&) = delete;
    SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

    // Runs `work` after everything enqueued before it. An exception that escapes it is logged
    // and the next piece runs. Nothing runs once the runner has been stopped.
    void enqueue(std::function<void(std::stop_token)> work);

private:
    struct State {
        std::mutex mutex;
        std::deque<std::function<void(std::stop_token)>> pending;
        bool draining = false;
    };
    static void drain(const std::shared_ptr<State>& state, const std::string& name, std::stop_token stop);

    TaskRunner& runner_;
    std::string name_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vt
