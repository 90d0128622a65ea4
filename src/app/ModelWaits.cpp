/*
 * Keeps per-account records of waits and retry failures and passes the account's id to the
 * listeners when they change. Each change is stored before changed() runs, so a listener that
 * reads back sees the new state.
 */
#include "app/ModelWaits.h"

#include <vector>

namespace vt {

void ModelWaits::begin(const UUID& accountId) {
    waiting_.insert(accountId);
    changed(accountId);
}

void ModelWaits::end(const UUID& accountId) {
    auto it = waiting_.find(accountId);
    if (it == waiting_.end()) return;
    // Erasing by iterator removes one entry, not every entry equal to the id.
    waiting_.erase(it);
    changed(accountId);
}

void ModelWaits::setWaiting(const UUID& accountId, bool waiting) {
    const bool changed = waiting ? registered_.insert(accountId).second : registered_.erase(accountId) > 0;
    if (changed) this->changed(accountId);
}

void ModelWaits::setRetryFailure(const UUID& accountId, std::optional<std::string> failure, bool keyringLocked) {
    // The lock mark needs a failure beside it, so clearing the failure also clears the mark.
    keyringLocked = keyringLocked && failure;
    const bool lockChanged =
        keyringLocked ? keyringLocked_.insert(accountId).second : keyringLocked_.erase(accountId) > 0;
    auto it = failures_.find(accountId);
    if (failure) {
        // Repeating the same text stays silent unless the lock mark flipped.
        if (it != failures_.end() && it->second == *failure && !lockChanged) return;
        failures_[accountId] = std::move(*failure);
    } else {
        if (it == failures_.end() && !lockChanged) return;
        if (it != failures_.end()) failures_.erase(it);
    }
    changed(accountId);
}

std::optional<std::string> ModelWaits::retryFailure(const UUID& accountId) const {
    auto it = failures_.find(accountId);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::size_t ModelWaits::listen(Listener listener) {
    listeners_.emplace(nextKey_, std::move(listener));
    return nextKey_++;
}

void ModelWaits::changed(const UUID& accountId) {
    // Listeners may come or go during the calls, so the keys are copied first: one removed
    // meanwhile is skipped, one added waits for the next change.
    std::vector<std::size_t> keys;
    for (const auto& [key, listener] : listeners_) keys.push_back(key);
    for (std::size_t key : keys) {
        auto it = listeners_.find(key);
        if (it == listeners_.end()) continue;
        Listener listener = it->second;  // a copy: the call may unlisten itself
        listener(accountId);
    }
}

}  // namespace vt
