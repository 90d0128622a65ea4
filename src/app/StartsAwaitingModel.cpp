/*
 * Keeps one list of entries under a single mutex and moves each through its states. A caller adds
 * an account, claims its entry with take() or takeAll(), asks begin() what to start and reports
 * through settle(). Threads in wait() sleep on one shared condition variable, which settle() and
 * cancel() notify. An ended entry leaves the list, but the handles keep it alive, so a waiter can
 * still read the outcome.
 */
#include "app/StartsAwaitingModel.h"

#include "platform/CancellationError.h"

#include <algorithm>

namespace vt {

struct StartsAwaitingModel::Entry {
    enum class State { waiting, taken, settled, cancelled };
    Start start;
    State state = State::waiting;
    std::exception_ptr failure;
    // Threads now inside wait() for this entry; read and changed under the mutex.
    int waiters = 0;
};

StartsAwaitingModel::Handle StartsAwaitingModel::add(const Start& start) {
    std::lock_guard lock(mutex_);
    for (const Handle& entry : entries_) {
        if (entry->start.accountId != start.accountId) continue;
        // Joining can turn an entry into an agent start but not back. The merge also reaches a
        // taken entry, yet a copy that begin() handed out earlier does not change.
        entry->start.withRetry = entry->start.withRetry || start.withRetry;
        if (entry->start.email.empty()) entry->start.email = start.email;
        return entry;
    }
    auto entry = std::make_shared<Entry>();
    entry->start = start;
    entries_.push_back(entry);
    return entry;
}

std::vector<StartsAwaitingModel::Handle> StartsAwaitingModel::takeAll() {
    std::vector<Handle> taken;
    std::lock_guard lock(mutex_);
    for (const Handle& entry : entries_) {
        if (entry->state != Entry::State::waiting) continue;
        entry->state = Entry::State::taken;
        taken.push_back(entry);
    }
    return taken;
}

bool StartsAwaitingModel::take(const Handle& entry) {
    std::lock_guard lock(mutex_);
    // Of several callers racing for one entry, a single one gets true and starts it; the others
    // see it taken or ended.
    if (entry->state != Entry::State::waiting) return false;
    entry->state = Entry::State::taken;
    return true;
}

std::optional<StartsAwaitingModel::Start> StartsAwaitingModel::begin(const Handle& entry) const {
    std::lock_guard lock(mutex_);
    if (entry->state != Entry::State::taken) return std::nullopt;
    return entry->start;
}

void StartsAwaitingModel::settle(const Handle& entry, std::exception_ptr failure) {
    {
        std::lock_guard lock(mutex_);
        // A start that finishes after cancel() reports in vain: the entry stays cancelled and its
        // outcome is dropped.
        if (entry->state != Entry::State::taken) return;
        entry->state = Entry::State::settled;
        entry->failure = std::move(failure);
        removeLocked(entry);
    }
    // All are woken because waiters of different entries share the condition variable; those whose
    // entry has not ended go back to sleep.
    changed_.notify_all();
}

void StartsAwaitingModel::cancel(const UUID& accountId) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Handle& entry) { return entry->start.accountId == accountId; });
        if (it == entries_.end()) return;
        (*it)->state = Entry::State::cancelled;
        // With the entry gone from the list, a later add() for this account makes a new one.
        entries_.erase(it);
    }
    changed_.notify_all();
}

void StartsAwaitingModel::wait(const Handle& entry, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++entry->waiters;
    // The result is the predicate's value, so an outcome already there when `stop` fires still
    // counts as ended.
    const bool ended = changed_.wait(lock, stop, [&] {
        return entry->state == Entry::State::settled || entry->state == Entry::State::cancelled;
    });
    --entry->waiters;
    if (!ended) {
        // A taken entry stays, since its start is under way, and so does an agent start. With two
        // waiters, the first to stop leaves a count of 1 and the entry remains; the second brings
        // it to 0 and removes it.
        if (entry->state == Entry::State::waiting && entry->waiters == 0 && !entry->start.withRetry) {
            entry->state = Entry::State::cancelled;
            removeLocked(entry);
        }
        throw CancellationError();
    }
    if (entry->state == Entry::State::cancelled) throw CancellationError();
    if (entry->failure) std::rethrow_exception(entry->failure);
}

bool StartsAwaitingModel::anyWaiting() const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const Handle& entry) { return entry->state == Entry::State::waiting; });
}

bool StartsAwaitingModel::waits(const UUID& accountId) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Handle& entry) { return entry->start.accountId == accountId; });
}

void StartsAwaitingModel::removeLocked(const Handle& entry) { std::erase(entries_, entry); }

}  // namespace vt
