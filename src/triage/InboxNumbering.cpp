#include "triage/InboxNumbering.h"

#include "platform/Defaults.h"
#include "platform/Error.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vt {

namespace {

constexpr std::string_view kInboxNumberingTag = "Vellumtide IMAP";

}  // namespace

std::string InboxNumbering::uidValidityKey(const UUID& accountId) {
    return "vellumtide.inboxUIDValidity." + accountId.string();
}

std::string InboxNumbering::progressDateKey(const UUID& accountId) {
    return "vellumtide.inboxProgressDate." + accountId.string();
}

InboxNumbering::InboxNumbering(Defaults& defaults, const UUID& accountId, std::function<Date()> now)
    : defaults_(defaults), accountId_(accountId), now_(std::move(now)) {}

void InboxNumbering::start(std::optional<std::uint32_t> lastProcessedUID) {
    mark_ = lastProcessedUID.value_or(0);
    if (auto stored = defaults_.integerValue(progressDateKey(accountId_)))
        progressDate_ = std::min(Date::fromTimeIntervalSince1970(static_cast<double>(*stored)), now_());
}

void InboxNumbering::startAt(std::uint32_t uidNext) { mark_ = uidNext; }

void InboxNumbering::pass(std::uint32_t uid) {
    mark_ = std::max(mark_, uid == std::numeric_limits<std::uint32_t>::max() ? uid : uid + 1);
}

void InboxNumbering::advanceTo(std::uint32_t uid) { mark_ = std::max(mark_, uid); }

void InboxNumbering::putBack(std::uint32_t uid) { mark_ = std::min(mark_, uid); }

InboxNumbering::Seen InboxNumbering::atStart(const Selection& selection) {
    if (mark_ != 0 && renumbered(selection)) {
        renumbering_.reset();
        return {true, nextUidOf(selection, true)};
    }
    const std::optional<std::int64_t> stored = defaults_.integerValue(uidValidityKey(accountId_));
    if (!renumbering_ && selection.uidValidity != 0 && (!stored || *stored != selection.uidValidity))
        storeUidValidity(selection.uidValidity);
    return {false, nextUidOf(selection, false)};
}

InboxNumbering::Seen InboxNumbering::afterSelect(const Selection& selection) {
    const bool renumbered = this->renumbered(selection);
    if (renumbered) renumbering_.reset();
    return {renumbered, nextUidOf(selection, renumbered)};
}

bool InboxNumbering::renumbered(const Selection& selection) const {
    std::optional<std::int64_t> known;
    if (renumbering_)
        known = renumbering_->uidValidity;
    else
        known = defaults_.integerValue(uidValidityKey(accountId_));
    if (known && selection.uidValidity != 0) return *known != selection.uidValidity;
    // No UIDVALIDITY to go by (none kept yet for an account marked before it was kept): only a
    // server that renumbered the mailbox tells a next UID below one it handed out. A next UID
    // guessed from the messages present falls whenever the newest leave, and tells nothing.
    return !selection.uidNextGuessed && selection.uidNext < mark_;
}

std::uint32_t InboxNumbering::nextUidOf(const Selection& selection, bool renumbered) const {
    // A guess from the messages present is below the UIDs of messages that have left (archived,
    // deleted): under the same numbering, nothing below the progress is new.
    if (selection.uidNextGuessed && !renumbered) return std::max(selection.uidNext, mark_);
    return selection.uidNext;
}

InboxNumbering::TakeUp InboxNumbering::takeUp(std::uint32_t uidValidity, std::uint32_t uidNext, std::optional<Date> lastSync) {
    TakeUp up;
    // One under way is asked for again from where it was taken up: the progress date waits for it.
    const bool underWay = renumbering_ && renumbering_->uidValidity == uidValidity;
    up.since = underWay ? std::optional<Date>(renumbering_->after) : progressDate(lastSync);
    if (!up.since) {
        // As on a first start: nothing in the inbox is taken for new.
        mark_ = uidNext;
        return up;
    }
    if (!underWay) {
        renumbering_ = Renumbering{*up.since, uidNext, uidValidity, false};
        // Until the search says where to start, what arrives from now on is new under any numbering.
        mark_ = uidNext;
        up.begun = true;
    }
    up.search = !renumbering_->searched;
    up.searchFrom = up.since->addingTimeInterval(-kSearchMarginSeconds);
    return up;
}

void InboxNumbering::startedAgain(std::uint32_t uidValidity) { storeUidValidity(uidValidity); }

std::size_t InboxNumbering::searched(std::vector<std::uint32_t> found) {
    if (!renumbering_) return 0;
    renumbering_->searched = true;
    const std::uint32_t until = renumbering_->until;
    std::erase_if(found, [until](std::uint32_t uid) { return uid >= until; });
    if (!found.empty()) mark_ = std::min(mark_, found.front());
    return found.size();
}

void InboxNumbering::finishIfDone(std::optional<std::uint32_t> firstPutOff) {
    if (!renumbering_ || !renumbering_->searched || mark_ < renumbering_->until) return;
    if (firstPutOff && *firstPutOff < renumbering_->until) return;
    storeUidValidity(renumbering_->uidValidity);
    renumbering_.reset();
}

bool InboxNumbering::arrivedBeforeRenumbering(const MessageSummary& summary) const {
    if (!renumbering_ || !renumbering_->searched || !summary.uid || *summary.uid >= renumbering_->until) return false;
    // INTERNALDATE has whole seconds: a message dated in the very second of the newest one taken
    // into account may have come after it. The triage passes over what the processing log holds
    // (by Message-ID), that newest one among it; one without a Message-ID is decided, even when it
    // is that one.
    const Date second = Date::fromTimeIntervalSince1970(std::floor(renumbering_->after.timeIntervalSince1970()));
    return !(summary.internalDate && *summary.internalDate >= second);
}

void InboxNumbering::storeUidValidity(std::uint32_t uidValidity) {
    if (uidValidity == 0) return;
    try {
        defaults_.setInteger(uidValidityKey(accountId_), uidValidity);
    } catch (const std::exception& e) {
        logLine(kInboxNumberingTag, "Failed to store the mailbox UIDVALIDITY: %@", describe(e));
    }
}

std::optional<Date> InboxNumbering::progressDate(std::optional<Date> lastSync) const {
    if (progressDate_) return progressDate_;
    return lastSync;
}

void InboxNumbering::taken(const MessageSummary& summary) {
    // Not one that arrived before a renumbering: taken up from the account's last sync, the newest
    // of those would become the progress date, and the next renumbering would decide it as one of
    // that very second.
    if (!summary.internalDate || arrivedBeforeRenumbering(summary)) return;
    const Date taken = std::min(*summary.internalDate, now_());
    if (!newestTaken_ || taken > *newestTaken_) newestTaken_ = taken;
}

void InboxNumbering::storeProgressDate(std::optional<std::uint32_t> firstPutOff) {
    // A UID put off may be older than what came after it: the date waits until it is through. So
    // it does for a renumbering under way, which a later start takes up from the stored date again.
    if (!newestTaken_ || firstPutOff || renumbering_) return;
    const double seconds = std::floor(newestTaken_->timeIntervalSince1970());
    newestTaken_.reset();
    if (!std::isfinite(seconds)) return;
    const Date stored = Date::fromTimeIntervalSince1970(seconds);
    if (progressDate_ && stored <= *progressDate_) return;
    try {
        defaults_.setInteger(progressDateKey(accountId_), static_cast<std::int64_t>(seconds));
        progressDate_ = stored;
    } catch (const std::exception& e) {
        logLine(kInboxNumberingTag, "Failed to store the inbox's progress date: %@", describe(e));
    }
}

}  // namespace vt
