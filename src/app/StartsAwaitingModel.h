#pragma once

#include "platform/Uuid.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vt {

// The accounts whose start waits for the selected model file: one entry per account however
// many starts ask for it (the launch, onboarding, every wake, the settings, a new sign-in), so a
// wait holds no worker and no status subscription of its own, and the file's arrival starts each
// waiting account once. Whoever needs the outcome waits on the entry.
//
// An entry is waiting, then taken by whoever starts it, then settled with the start's outcome;
// cancel() ends it in either of the first two states. Any thread; the lock is never held while
// a caller's code runs.
class StartsAwaitingModel {
public:
    struct Start {
        UUID accountId;
        std::string email;  // for the log lines
        // An agent start, with its one retry after the network returns, rather than the settings'
        // single start; an entry asked for by both is an agent start.
        bool withRetry = false;
    };
    struct Entry;
    using Handle = std::shared_ptr<Entry>;

    // Adds the account, or joins its entry while that is not settled.
    Handle add(const Start& start);
    // Takes every waiting entry, in the order they were first added: the model file is here.
    std::vector<Handle> takeAll();
    // Takes this entry when it is still waiting (the file came between add() and a check).
    bool take(const Handle& entry);
    // What a taken entry is to start now; none once it was cancelled.
    std::optional<Start> begin(const Handle& entry) const;
    // The outcome of a taken entry's start: null for a start that monitors the account now.
    void settle(const Handle& entry, std::exception_ptr failure);
    // Ends the account's wait: it is not started (or its start under way is not waited for), and
    // whoever waits gets a CancellationError.
    void cancel(const UUID& accountId);

    // Until the entry is settled or cancelled: returns when its start monitors the account, throws
    // the start's failure, or CancellationError (cancelled, or `stop` came first; a waiting entry
    // nobody else asked for then goes).
    void wait(const Handle& entry, std::stop_token stop);

    // Whether some entry waits for the file (one being started does not).
    bool anyWaiting() const;
    // Whether the account has an entry (waiting, or taken and not yet settled).
    bool waits(const UUID& accountId) const;

private:
    void removeLocked(const Handle& entry);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Handle> entries_;  // waiting or taken, in the order first added
};

}  // namespace vt
