/*
 * Keeps pieces of work in a locked list that one runner task at a time empties from the front. The
 * list sits in a shared state that the task co-owns, so it can outlast the queue object.
 */
#include "settings/SerialTaskQueue.h"

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/TaskRunner.h"

#include <exception>

namespace vt {

SerialTaskQueue::SerialTaskQueue(TaskRunner& runner, std::string name) : runner_(runner), name_(std::move(name)) {}

SerialTaskQueue::~SerialTaskQueue() = default;

void SerialTaskQueue::enqueue(std::function<void(std::stop_token)> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(std::move(work));
        // The running drain checks the list again before it clears the flag under this same lock;
        // a second drain could run pieces side by side.
        if (state_->draining) return;
        state_->draining = true;
    }
    runner_.start(name_, [state = state_, name = name_](std::stop_token stop) { drain(state, name, stop); });
}

void SerialTaskQueue::drain(const std::shared_ptr<State>& state, const std::string& name, std::stop_token stop) {
    while (true) {
        std::function<void(std::stop_token)> work;
        {
            std::lock_guard lock(state->mutex);
            if (state->pending.empty() || stop.stop_requested()) {
                state->pending.clear();
                state->draining = false;
                return;
            }
            work = std::move(state->pending.front());
            state->pending.pop_front();
        }
        // The lock is already released here, so a piece may itself enqueue more without a
        // deadlock.
        try {
            work(stop);
        } catch (const std::exception& error) {
            logLine("Vellumtide", "%@ failed: %@", name, describe(error));
        }
    }
}

}  // namespace vt
