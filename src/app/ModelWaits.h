#pragma once

#include "platform/Uuid.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace vt {

// What the Accounts tab shows of the starts under way: the accounts whose start is waiting for
// the model file, and those whose failed start is being retried, with the failure. Held by the
// application rather than by a tab, so that a tab opened meanwhile shows it too and learns when
// it ends. A start marked by the tab (begin/end) waits until every one of its marks is past and
// AccountMonitoring no longer says it waits. Main thread only.
class ModelWaits {
public:
    using Listener = std::function<void(const UUID& accountId)>;

    void begin(const UUID& accountId);
    void end(const UUID& accountId);
    bool contains(const UUID& accountId) const { return waiting_.contains(accountId) || registered_.contains(accountId); }
    // What AccountMonitoring's registry holds.
    void setWaiting(const UUID& accountId, bool waiting);
    // The failure the account's start is being retried after, and whether it is a locked keyring
    // (which the user may ask to unlock); none once it started or stopped.
    void setRetryFailure(const UUID& accountId, std::optional<std::string> failure, bool keyringLocked = false);
    std::optional<std::string> retryFailure(const UUID& accountId) const;
    bool keyringLocked(const UUID& accountId) const { return keyringLocked_.contains(accountId); }

    // The listener hears of every begin and end, with the account; unlisten(the returned key)
    // ends that (a listener may end its own from within the call).
    std::size_t listen(Listener listener);
    void unlisten(std::size_t key) { listeners_.erase(key); }

private:
    void changed(const UUID& accountId);

    std::multiset<UUID> waiting_;
    std::set<UUID> registered_;
    std::map<UUID, std::string> failures_;
    std::set<UUID> keyringLocked_;
    std::map<std::size_t, Listener> listeners_;
    std::size_t nextKey_ = 0;
};

}  // namespace vt
