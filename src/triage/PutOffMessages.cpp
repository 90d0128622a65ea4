/*
 * Keeps the refusals and give-ups of each put-off UID and decides which messages have failed.
 * messages_ lasts from round to round, while round_ gathers the answers and refusals of one round
 * only. A refusal is just noted when it comes and counted in endRound(), since the answer that
 * makes it count may arrive later in the round. A give-up is counted as soon as answered() or
 * served() brings another message; if that makes it due, the Due waits in its message until
 * endRound() hands it out.
 */
#include "triage/PutOffMessages.h"

#include <algorithm>
#include <utility>

namespace vt {

PutOffMessages::PutOffMessages(std::function<double()> now) : now_(std::move(now)) {}

std::vector<std::uint32_t> PutOffMessages::uids() const {
    std::vector<std::uint32_t> out;
    out.reserve(messages_.size());
    for (const auto& entry : messages_) out.push_back(entry.first);
    return out;
}

std::optional<std::uint32_t> PutOffMessages::first() const {
    if (messages_.empty()) return std::nullopt;
    return messages_.begin()->first;
}

std::optional<std::uint32_t> PutOffMessages::firstAbove(std::uint32_t uid) const {
    // Strictly above, and looked up by value, so a caller can step on from a UID that has been
    // erased meanwhile.
    const auto it = messages_.upper_bound(uid);
    if (it == messages_.end()) return std::nullopt;
    return it->first;
}

bool PutOffMessages::RefusalCount::add(double now) {
    if (count == 0) first = now;
    ++count;
    // Both limits must hold. Refusals at 0, 300 and 500 seconds are three, but span too little; a
    // fourth at 650 makes the failure.
    return count >= kRefusalsBeforeFailure && now - first >= kRefusedForSeconds;
}

bool PutOffMessages::RefusalCount::nextFails(double now) const {
    return count + 1 >= kRefusalsBeforeFailure && now - first >= kRefusedForSeconds;
}

int PutOffMessages::refusals(std::uint32_t uid) const {
    const auto it = messages_.find(uid);
    return it == messages_.end() ? 0 : it->second.refused.count;
}

void PutOffMessages::beginRound() { round_ = {}; }

void PutOffMessages::answered(UidRange range, const std::vector<MessageSummary>& held) {
    round_.answered.push_back(range);
    round_.streak.clear();
    for (const MessageSummary& summary : held) {
        if (!summary.uid) continue;
        const auto it = messages_.find(*summary.uid);
        // A summary ends only a hang of the summary; a message whose body hung stays hung.
        if (it == messages_.end() || it->second.hung != Fetch::summary) continue;
        // Its summary came: the give-up it had says nothing now, and its triage comes next.
        endHang(it->second);
    }
    for (auto& [uid, message] : messages_) {
        if (message.hung != Fetch::summary || !message.unweighedGiveUp) continue;
        // An empty answer weighs nothing: it takes the summary of another message.
        if (std::any_of(held.begin(), held.end(), [uid = uid](const MessageSummary& s) { return s.uid && *s.uid != uid; }))
            weigh(uid, message);
    }
}

void PutOffMessages::served(std::uint32_t uid) {
    round_.served.insert(uid);
    round_.streak.clear();
    for (auto& [other, message] : messages_)
        if (other != uid && message.unweighedGiveUp) weigh(other, message);
}

void PutOffMessages::weigh(std::uint32_t uid, Message& message) {
    message.dropped = 0;
    // The exchange empties the waiting give-up, so it is counted once however much is served
    // afterwards. The Due is stored rather than its message erased, because the callers are
    // iterating over messages_.
    if (auto made = count(uid, message, std::exchange(message.unweighedGiveUp, nullptr), true, message.hung.value_or(Fetch::body)))
        message.due = std::move(made);
}

// Two give-ups with nothing served between them leave dropped at 1 and only the second waiting,
// which makes the message lone. If another body is then served, weigh() counts that second one and
// sets dropped back to 0.
void PutOffMessages::gaveUp(std::uint32_t uid, Fetch fetch, std::exception_ptr error, std::optional<MessageSummary> summary) {
    Message& message = messages_[uid];
    if (summary) message.summary = std::move(summary);
    message.hung = fetch;
    // One given up before with nothing served since is dropped: both may be the link's.
    if (message.unweighedGiveUp) ++message.dropped;
    message.unweighedGiveUp = std::move(error);
}

std::optional<PutOffMessages::Fetch> PutOffMessages::hungAt(std::uint32_t uid) const {
    const auto it = messages_.find(uid);
    return it == messages_.end() ? std::nullopt : it->second.hung;
}

bool PutOffMessages::isLone(const Message& message) { return message.hung && message.dropped > 0; }

void PutOffMessages::endHang(Message& message) {
    message.hung.reset();
    message.unweighedGiveUp = nullptr;
    message.dropped = 0;
}

bool PutOffMessages::lone(std::uint32_t uid) const {
    const auto it = messages_.find(uid);
    return it != messages_.end() && isLone(it->second);
}

bool PutOffMessages::onlyLone() const {
    // The check for empty is needed because all_of is true of an empty map.
    return !messages_.empty() && std::all_of(messages_.begin(), messages_.end(), [](const auto& entry) { return isLone(entry.second); });
}

bool PutOffMessages::giveUpUnweighed(std::uint32_t uid) const {
    const auto it = messages_.find(uid);
    return it != messages_.end() && it->second.unweighedGiveUp;
}

bool PutOffMessages::due(std::uint32_t uid) const {
    const auto it = messages_.find(uid);
    return it != messages_.end() && it->second.due;
}

const MessageSummary* PutOffMessages::summaryOf(std::uint32_t uid) const {
    const auto it = messages_.find(uid);
    // Points into the map entry, so it must not be kept past a call that erases the message or
    // replaces its summary.
    return it != messages_.end() && it->second.summary ? &*it->second.summary : nullptr;
}

bool PutOffMessages::refused(std::uint32_t uid, Fetch fetch, std::exception_ptr error, std::optional<MessageSummary> summary) {
    const auto [it, fresh] = messages_.try_emplace(uid);
    if (summary) it->second.summary = std::move(summary);
    // A refused summary says nothing of a body that hung, so that hang stays.
    if (it->second.hung && (fetch == Fetch::body || it->second.hung == fetch)) {
        // The server answered for what hung this time: it is weighed as a refused one now.
        endHang(it->second);
    }
    // Keyed by UID: a second refusal in the same round replaces the first, and the round counts at
    // most one.
    round_.refused.insert_or_assign(uid, Refusal{fetch, std::move(error)});
    // A UID already put off neither extends the streak nor breaks it: new 7, put-off 3, new 8, all
    // refused in a row, still cut the round at 8.
    if (!fresh) return false;
    round_.streak.push_back(uid);
    if (round_.streak.size() < 2) return false;
    round_.cut = true;
    round_.cutBy.insert(round_.streak.begin(), round_.streak.end());
    return true;
}

bool PutOffMessages::answeredBesides(std::uint32_t uid, Fetch fetch) const {
    const bool bodyBesides = std::any_of(round_.served.begin(), round_.served.end(), [&](std::uint32_t u) { return u != uid; });
    if (fetch == Fetch::body || bodyBesides) return bodyBesides;
    // A range that contains the UID is no evidence, even if it held other messages: for a refused
    // 4, an answer to 1 to 10 does not count, one to 5 to 10 does.
    return std::any_of(round_.answered.begin(), round_.answered.end(), [&](const UidRange& r) { return !r.contains(uid); });
}

std::optional<PutOffMessages::Probe> PutOffMessages::probe() const {
    if (round_.cut) return std::nullopt;
    std::optional<Probe> summaryProbe;
    for (const auto& [uid, refusal] : round_.refused) {
        if (answeredBesides(uid, refusal.fetch)) continue;
        // A body is asked for first, as one served can settle refused summaries too.
        if (refusal.fetch == Fetch::body) return Probe{uid, Fetch::body};
        if (!summaryProbe) summaryProbe = Probe{uid, Fetch::summary};
    }
    return summaryProbe;
}

std::optional<PutOffMessages::Due> PutOffMessages::count(std::uint32_t uid, Message& message, std::exception_ptr error,
                                                         bool givenUp, Fetch fetch) {
    const double now = now_();
    // Below the limits the raised count stays in the message for later rounds.
    if (!message.refused.add(now)) return std::nullopt;
    return Due{uid, std::move(error), message.summary, message.refused.count, now - message.refused.first, givenUp, fetch};
}

std::vector<PutOffMessages::Due> PutOffMessages::endRound() {
    std::vector<Due> due;
    // Messages due by a give-up leave the map first, so a refusal of the same UID in this round
    // finds no entry below and cannot report it twice.
    for (auto it = messages_.begin(); it != messages_.end();) {
        if (!it->second.due) {
            ++it;
            continue;
        }
        due.push_back(std::move(*it->second.due));
        it = messages_.erase(it);
    }
    for (auto& [uid, refusal] : round_.refused) {
        // A refusal passed over here is forgotten with the round, but its message stays put off
        // and its earlier count stands.
        if (round_.cutBy.contains(uid) || !answeredBesides(uid, refusal.fetch)) continue;
        const auto it = messages_.find(uid);
        if (it == messages_.end()) continue;  // through meanwhile, or due already
        if (auto made = count(uid, it->second, refusal.error, false, refusal.fetch)) {
            due.push_back(std::move(*made));
            messages_.erase(it);
        }
    }
    round_ = {};
    return due;
}

void PutOffMessages::through(std::uint32_t uid) { messages_.erase(uid); }

void PutOffMessages::clear() {
    messages_.clear();
    // The round's notes are keyed by the old UIDs as well, so they must go together with the
    // messages.
    round_ = {};
}

}  // namespace vt
