/*
 * Keeps one refusal per account, with a count and the time of the next ask, in a map under one
 * mutex. refused() and putOff() raise the count and set that time through pauseAfter(). The clock
 * is read before the lock is taken, so the callback never runs under the mutex.
 */
#include "triage/ArchiveFolderAsks.h"

#include <algorithm>
#include <cmath>

namespace vt {

ArchiveFolderAsks::ArchiveFolderAsks(std::function<double()> now) : now_(std::move(now)) {}

std::optional<ArchiveFolderMissing> ArchiveFolderAsks::inForce(const UUID& accountId) const {
    const double now = now_();
    std::lock_guard lock(mutex_);
    auto it = refusals_.find(accountId);
    // A refusal past its time stays in the map, so the next one continues the count.
    if (it == refusals_.end() || now >= it->second.askAgainAt) return std::nullopt;
    return it->second.error;
}

std::optional<double> ArchiveFolderAsks::dueIn(const UUID& accountId) const {
    const double now = now_();
    std::lock_guard lock(mutex_);
    auto it = refusals_.find(accountId);
    if (it == refusals_.end()) return std::nullopt;
    return std::max(0.0, it->second.askAgainAt - now);
}

void ArchiveFolderAsks::refused(const UUID& accountId, const ArchiveFolderMissing& refusal) {
    const double now = now_();
    std::lock_guard lock(mutex_);
    auto it = refusals_.find(accountId);
    if (it == refusals_.end()) it = refusals_.emplace(accountId, Refusal{refusal, 0, 0}).first;
    it->second.error = refusal;
    it->second.count = std::min(it->second.count + 1, 64);
    it->second.askAgainAt = now + pauseAfter(it->second.count);
}

void ArchiveFolderAsks::putOff(const UUID& accountId) {
    const double now = now_();
    std::lock_guard lock(mutex_);
    auto it = refusals_.find(accountId);
    // An ask that is not due yet must not lengthen the pause, or one refusal could count twice.
    if (it == refusals_.end() || now < it->second.askAgainAt) return;
    it->second.count = std::min(it->second.count + 1, 64);
    it->second.askAgainAt = now + pauseAfter(it->second.count);
}

void ArchiveFolderAsks::forget(const UUID& accountId) {
    std::lock_guard lock(mutex_);
    refusals_.erase(accountId);
}

double ArchiveFolderAsks::pauseAfter(int refusals) {
    const int doublings = std::clamp(refusals, 1, 64) - 1;
    // One refusal gives 60 seconds, six give 1920, and seven would give 3840 but are held to 3600.
    return std::min(kLongestPauseSeconds, kFirstPauseSeconds * std::ldexp(1.0, doublings));
}

}  // namespace vt
