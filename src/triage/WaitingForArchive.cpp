/*
 * Turns the outcome of a folder ask or of one message's move into what the loop does next.
 * Refusals are counted here per uid, while the time of the next ask is kept in the shared asks
 * object, which roundEnded() puts off and askIn() only reads.
 */
#include "triage/WaitingForArchive.h"

#include "triage/ArchiveFolderAsks.h"

#include <utility>

namespace vt {

WaitingForArchive::WaitingForArchive(ArchiveFolderAsks& asks, const UUID& accountId, std::function<double()> now)
    : asks_(asks), accountId_(accountId), now_(std::move(now)) {}

bool WaitingForArchive::askNow(bool folderKnown) const { return !folderKnown && !asks_.inForce(accountId_); }

WaitingForArchive::Then WaitingForArchive::after(std::uint32_t uid, Outcome outcome) {
    switch (outcome) {
        // Returns before the counting below, so refusals already counted for the uid stay as they
        // are.
        case Outcome::askRefusedForGood:
        case Outcome::lost:
            return {};
        case Outcome::notKept:
            return {.retry = true};
        case Outcome::moved:
        case Outcome::gone:
            refusals_.erase(uid);
            return {.waitEnds = true};
        case Outcome::refusedForGood:
            refusals_.erase(uid);
            return {.waitEnds = true, .recordFailed = true};
        case Outcome::askRefusedForNow:
        case Outcome::refusedForNow:
            break;
    }
    if (refusals_[uid].add(now_())) {
        // The count goes with the wait, so a later wait of the same uid starts afresh.
        refusals_.erase(uid);
        return {.waitEnds = true, .recordFailed = true};
    }
    // A refused ask comes back with the asks' own timer, once there is a refusal to go by.
    const bool timed = outcome == Outcome::askRefusedForNow && asks_.dueIn(accountId_).has_value();
    return {.retry = !timed};
}

void WaitingForArchive::roundEnded(bool folderKnown, const std::function<bool()>& waiting) {
    const std::optional<double> due = askIn(folderKnown, waiting);
    // With 40 s left the ask is already put off and stays so; at 0 it is pushed back.
    if (due && *due <= 0) asks_.putOff(accountId_);
}

std::optional<double> WaitingForArchive::askIn(bool folderKnown, const std::function<bool()>& waiting) const {
    if (folderKnown) return std::nullopt;
    const std::optional<double> due = asks_.dueIn(accountId_);
    if (!due || !waiting()) return std::nullopt;
    return due;
}

}  // namespace vt
