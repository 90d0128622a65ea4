/*
 * Runs each piece of work on its own thread and keeps the thread's handle in a list until it has
 * been joined. A piece marks itself done under the mutex as its last step; a later start() moves
 * such pieces out of the list and joins them. stopAll() closes the runner for good, empties the
 * list, then requests stop and joins. Joins happen with the mutex released, because a finishing
 * thread needs it to set its flag.
 */
#include "platform/TaskRunner.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <exception>

namespace vt {

TaskRunner::~TaskRunner() { stopAll(); }

// The caller holds mutex_. Finished pieces are handed over rather than joined here, so that the
// caller can join them after unlocking.
void TaskRunner::reapLocked(std::list<std::shared_ptr<Piece>>& finished) {
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if ((*it)->done) {
            finished.push_back(std::move(*it));
            it = pieces_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskRunner::start(std::string name, std::function<void(std::stop_token)> work) {
    std::list<std::shared_ptr<Piece>> finished;
    {
        std::lock_guard lock(mutex_);
        reapLocked(finished);
        if (stopped_) return;
        auto piece = std::make_shared<Piece>();
        // A weak pointer keeps the thread from owning the Piece that holds its own jthread, which
        // would then be joined from within itself.
        std::weak_ptr<Piece> weak = piece;
        // The thread marks its piece done under the lock, so that a later start() joins it.
        piece->thread = std::jthread([this, weak, name = std::move(name), work = std::move(work)](std::stop_token stop) {
            try {
                work(stop);
            } catch (const std::exception& error) {
                logLine("Vellumtide", "%@ failed: %@", name, describe(error));
            }
            // start() still holds the mutex while it creates the thread, so even work that returns
            // at once waits here until its piece is in the list.
            std::lock_guard inner(mutex_);
            if (auto piece = weak.lock()) piece->done = true;
        });
        pieces_.push_back(std::move(piece));
    }
    // Joined outside the lock: the finished threads are past their last use of it.
    for (auto& piece : finished)
        if (piece->thread.joinable()) piece->thread.join();
}

void TaskRunner::stopAll() {
    std::list<std::shared_ptr<Piece>> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        all.swap(pieces_);
    }
    // Every piece is asked to stop before the first join, so they wind down side by side instead
    // of one after another.
    for (auto& piece : all) piece->thread.request_stop();
    for (auto& piece : all)
        if (piece->thread.joinable()) piece->thread.join();
}

std::size_t TaskRunner::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& piece : pieces_)
        if (!piece->done) ++n;
    return n;
}

}  // namespace vt
