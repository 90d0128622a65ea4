#include "triage/MonitorLoop.h"

#include "accounts/AccountManager.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "records/AnalyticsManager.h"
#include "records/PendingArchiveMoves.h"
#include "records/ProcessingLogManager.h"
#include "triage/AgentError.h"
#include "triage/EmailTriageAgent.h"
#include "triage/ErrorClassification.h"
#include "triage/IMAPClientError.h"
#include "triage/MessageTriage.h"
#include "triage/ModelUnavailable.h"
#include "triage/MonitoringState.h"

#include <algorithm>
#include <limits>

namespace vt {

namespace {

constexpr std::string_view kMonitorLoopTag = "Vellumtide IMAP";

std::uint32_t after(std::uint32_t uid) {
    return uid == std::numeric_limits<std::uint32_t>::max() ? uid : uid + 1;
}

// A triage that moved nothing because the record of its archive move could not be written.
bool isUnrecordedMove(const std::exception& error) {
    const auto* agentError = dynamic_cast<const AgentError*>(&error);
    return agentError && agentError->kind() == AgentError::Kind::moveNotRecorded;
}

}  // namespace

MonitorLoop::MonitorLoop(EmailTriageAgent& agent, const UUID& accountId, std::shared_ptr<IMAPClient> client,
                         std::uint64_t generation, std::stop_token stop)
    : agent_(agent), accountId_(accountId), client_(std::move(client)), generation_(generation), stop_(std::move(stop)) {}

std::string MonitorLoop::uidValidityKey(const UUID& accountId) {
    return "vellumtide.inboxUIDValidity." + accountId.string();
}

void MonitorLoop::run() noexcept {
    try {
        loop();
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Monitor loop error: %@", describe(e));
    } catch (...) {
        logLine(kMonitorLoopTag, "Monitor loop error: %@", "unknown failure");
    }
    try {
        end();
    } catch (...) {
    }
}

void MonitorLoop::loop() {
    for (const auto& account : agent_.accountManager_.accounts())
        if (account.id == accountId_) lastUID_ = account.lastProcessedUID.value_or(0);
    uids_.clear();
    attempt_ = 0;
    state_ = agent_.ensureMonitoringState(accountId_);

    while (true) {
        if (stop_.stop_requested()) return;
        IMAPClient::IdleStart idle;
        try {
            idle = client_->startIdle(EmailTriageAgent::kInbox, stop_);
        } catch (const std::exception& e) {
            if (failure(e) == Next::end) return;
            continue;
        }
        if (connectedCycle(idle) == Next::end) return;
    }
}

MonitorLoop::Next MonitorLoop::connectedCycle(const IMAPClient::IdleStart& idle) {
    loginRefusal_.reset();
    logLine(kMonitorLoopTag, "Monitoring started, uidNext=%u, lastUID=%u", idle.uidNext, lastUID_);
    checkRenumbering(idle.uidValidity, idle.uidNext);

    Next next = Next::startIdle;
    if (!settlePendingMoves(idle.uidValidity, next)) return next;
    if (!catchUp(idle.uidNext, next)) return next;
    // Only a cycle that got this far counts as a working connection: one that fails again in its
    // catch-up (a message that breaks it each time) keeps backing off further.
    attempt_ = 0;
    agent_.accountManager_.markSynced(accountId_);
    agent_.yield(TriageEvent::connected(accountId_));
    state_->setStatus(MonitoringState::Status::connected(heldBack_));
    agent_.analytics_.track("account_connected", std::nullopt, stop_);

    while (true) {
        std::optional<NewEmailEvent> event = idle.events->pop(stop_);
        if (!event) {
            agent_.yield(TriageEvent::disconnected(accountId_, std::string(kClosedReason)));
            if (stop_.stop_requested()) return Next::end;
            attempt_ = 1;
            delay_ = 2;
            return backOffAndReconnect();
        }
        if (stop_.stop_requested()) return Next::end;

        std::uint32_t uidNext = 0;
        try {
            uidNext = client_->selectMailbox(EmailTriageAgent::kInbox, stop_);
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Failed to get uidNext after IDLE event: %@", describe(e));
            // The command connection is gone while the watch may still run: every later notice
            // would end here, so reconnect as when the watch ends.
            if (endsThisRun(e, next)) return next;
            continue;
        }
        logLine(kMonitorLoopTag, "IDLE event received: messageCount=%d, fetching UIDs %u-%u", event->messageCount, lastUID_,
                uidNext == 0 ? 0u : uidNext - 1);
        if (uidNext < lastUID_) {
            // Only a server that renumbered the mailbox reports a next UID below one it handed out.
            logLine(kMonitorLoopTag, "Mailbox UIDs were renumbered (uidNext=%u, lastUID=%u) — starting again from uidNext",
                    uidNext, lastUID_);
            lastUID_ = uidNext;
            uids_.clear();
            forgetFailures();
            agent_.accountManager_.updateLastProcessedUID(accountId_, uidNext);
            // The stored UIDVALIDITY is the old numbering's: kept, it would make the next IDLE
            // start reset the mark once more and pass over what arrives in between. The next
            // IDLE start stores the current one.
            try {
                agent_.defaults_.remove(uidValidityKey(accountId_));
            } catch (const std::exception& e) {
                logLine(kMonitorLoopTag, "Failed to store the mailbox UIDVALIDITY: %@", describe(e));
            }
            continue;
        }
        if (lastUID_ >= uidNext) {
            logLine(kMonitorLoopTag, "No new UIDs (uidNext=%u, lastUID=%u)", uidNext, lastUID_);
            continue;
        }
        if (!batch(uidNext, next)) return next;
    }
}

void MonitorLoop::checkRenumbering(std::uint32_t uidValidity, std::uint32_t uidNext) {
    const std::string key = uidValidityKey(accountId_);
    const std::optional<std::int64_t> stored = agent_.defaults_.integerValue(key);
    const bool validityChanged = uidValidity != 0 && stored && *stored != uidValidity;
    if (lastUID_ != 0 && (validityChanged || uidNext < lastUID_)) {
        logLine(kMonitorLoopTag, "Mailbox UIDs were renumbered (uidValidity=%u, uidNext=%u, lastUID=%u) — starting again from uidNext",
                uidValidity, uidNext, lastUID_);
        // As on a first start: the catch-up stores uidNext and triages nothing.
        lastUID_ = 0;
        uids_.clear();
        forgetFailures();
    }
    if (uidValidity != 0 && (!stored || *stored != uidValidity)) {
        try {
            agent_.defaults_.setInteger(key, uidValidity);
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Failed to store the mailbox UIDVALIDITY: %@", describe(e));
        }
    }
}

bool MonitorLoop::settlePendingMoves(std::uint32_t uidValidity, Next& next) {
    for (const PendingArchiveMove& move : agent_.pendingMoves_->forAccount(accountId_)) {
        if (stop_.stop_requested()) {
            next = Next::end;
            return false;
        }
        ProcessingLogEntry entry = move.entry;
        try {
            if (agent_.processingLog_->containsEntryWithId(entry.id)) {
                agent_.pendingMoves_->remove(accountId_, move.uid);  // recorded before it was forgotten
                continue;
            }
            if (move.uidValidity != 0 && uidValidity != 0 && move.uidValidity != uidValidity) {
                // The UID now names another message, or none: the move cannot be confirmed.
                logLine(kMonitorLoopTag, "Archive move of UID %u cannot be confirmed: the mailbox was renumbered", move.uid);
                entry.errorOccurred = true;
                entry.errorMessage = std::string(kUnconfirmedMoveMessage);
            } else {
                const auto summaries = client_->fetchMessageSummaries(move.uid, move.uid, kBatchSize, stop_);
                const bool inInbox = std::any_of(summaries.begin(), summaries.end(), [&](const MessageSummary& s) {
                    return s.uid == move.uid && !s.hasFlag("\\Deleted");
                });
                const auto givenUp = givenUpMoves_.find(move.uid);
                if (inInbox && givenUp == givenUpMoves_.end()) {
                    logLine(kMonitorLoopTag, "Archive move of UID %u did not happen — triaging it again", move.uid);
                    agent_.pendingMoves_->remove(accountId_, move.uid);
                    if (lastUID_ != 0) putBack(move.uid);
                    continue;
                }
                if (inInbox) {
                    // Its move lost the connection twice in a row: the message's own failure.
                    logLine(kMonitorLoopTag, "Archive move of UID %u failed twice in a row — recording it as failed: %@",
                            move.uid, givenUp->second);
                    entry.errorOccurred = true;
                    entry.errorMessage = givenUp->second;
                    agent_.yield(TriageEvent::error(accountId_, "Triage failed for '" + entry.subject + "': " + givenUp->second));
                } else {
                    logLine(kMonitorLoopTag, "Archive move of UID %u was done — recording it", move.uid);
                }
            }
            agent_.processingLog_->addEntry(entry);
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Settling the archive move of UID %u failed: %@", move.uid, describe(e));
            if (endsThisRun(e, next)) return false;
            continue;  // the log or the file could not take it: the next start tries again
        }
        if (entry.messageId) agent_.insertMessageId(*entry.messageId);
        try {
            agent_.pendingMoves_->remove(accountId_, move.uid);
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Failed to forget the archive move of UID %u: %@", move.uid, describe(e));
        }
        if (entry.decision && !entry.errorOccurred && agent_.onArchived_) agent_.onMainThread(agent_.onArchived_);
    }
    // Only the moves pending now can be the ones that broke.
    givenUpMoves_.clear();
    return true;
}

bool MonitorLoop::catchUp(std::uint32_t uidNext, Next& next) {
    if (lastUID_ == 0) {
        agent_.accountManager_.updateLastProcessedUID(accountId_, uidNext);
        lastUID_ = uidNext;
        return true;
    }
    if (lastUID_ >= uidNext) return true;

    heldBack_.reset();
    logLine(kMonitorLoopTag, "Catching up: fetching UIDs %u-%u", lastUID_, uidNext - 1);
    // The UID being triaged (0: none; UIDs start at 1).
    std::uint32_t inTriage = 0;
    try {
        auto summaries = fetchSummaries(lastUID_, uidNext - 1);
        logLine(kMonitorLoopTag, "Catch-up: found %d email(s) in UID range %u-%u", summaries.size(), lastUID_, uidNext - 1);
        for (const auto& summary : summaries) {
            if (stop_.stop_requested()) break;
            if (!summary.uid) continue;
            const std::uint32_t uid = *summary.uid;
            lastUID_ = std::max(lastUID_, after(uid));
            if (!uids_.insert(uid).second) continue;
            inTriage = uid;
            triage(summary);
            inTriage = 0;
            agent_.accountManager_.updateLastProcessedUID(accountId_, lastUID_);
        }
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Catch-up fetch failed: %@", describe(e));
        if (stop_.stop_requested() || ModelUnavailable::is(e)) {
            if (inTriage != 0) putBack(inTriage);
            if (ModelUnavailable::is(e)) modelUnavailable();
            next = Next::end;
            return false;
        }
        if (isUnrecordedMove(e)) {
            holdBack(inTriage, e);
            return true;
        }
        if (isAuthError(e)) {
            next = failure(e);
            return false;
        }
        if (isConnectionError(e)) {
            // Reported as connected it would wait on a dead connection: reconnect instead, and
            // take the interrupted message again in the next catch-up.
            if (inTriage != 0) triageInterrupted(inTriage, e);
            next = failure(e);
            return false;
        }
    }
    return true;
}

bool MonitorLoop::batch(std::uint32_t uidNext, Next& next) {
    std::uint32_t working = lastUID_;
    std::vector<MessageSummary> summaries;
    try {
        summaries = fetchSummaries(lastUID_, uidNext - 1);
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Fetch after IDLE event failed: %@", describe(e));
        if (endsThisRun(e, next)) return false;
        agent_.yield(TriageEvent::error(accountId_, localizedDescriptionOf(e)));
        return true;
    }
    logLine(kMonitorLoopTag, "Fetched %d new message(s)", summaries.size());

    for (const auto& summary : summaries) {
        if (stop_.stop_requested()) {
            next = Next::end;
            return false;
        }
        if (!summary.uid) continue;
        const std::uint32_t uid = *summary.uid;
        working = std::max(working, after(uid));
        if (uids_.contains(uid)) {
            logLine(kMonitorLoopTag, "Skipping UID %u — already processed", uid);
            continue;
        }
        uids_.insert(uid);
        try {
            triage(summary);
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Fetch after IDLE event failed: %@", describe(e));
            lastUID_ = working;
            // Without a model the loop ends as on a stop: the next start takes the message again.
            if (stop_.stop_requested() || ModelUnavailable::is(e)) {
                putBack(uid);
                if (ModelUnavailable::is(e)) modelUnavailable();
                next = Next::end;
                return false;
            }
            if (isUnrecordedMove(e)) {
                holdBack(uid, e);
                state_->setStatus(MonitoringState::Status::connected(heldBack_));
                return true;
            }
            const bool auth = isAuthError(e);
            if (auth || isConnectionError(e)) {
                // The catch-up after reconnecting takes it again.
                if (!auth) triageInterrupted(uid, e);
                next = failure(e);
                return false;
            }
            agent_.yield(TriageEvent::error(accountId_, localizedDescriptionOf(e)));
            return true;
        }
        agent_.accountManager_.updateLastProcessedUID(accountId_, working);
    }

    trimHandledUids(uids_, working);
    agent_.trimMessageIds();
    agent_.accountManager_.markSynced(accountId_);
    lastUID_ = working;
    if (heldBack_) {
        heldBack_.reset();
        state_->setStatus(MonitoringState::Status::connected());
    }
    return true;
}

bool MonitorLoop::endsThisRun(const std::exception& error, Next& next) {
    if (stop_.stop_requested()) {
        next = Next::end;
        return true;
    }
    if (isAuthError(error) || isConnectionError(error)) {
        next = failure(error);
        return true;
    }
    return false;
}

MonitorLoop::Next MonitorLoop::failure(const std::exception& error) {
    // A call cut short by the stop request says nothing about the server.
    if (stop_.stop_requested()) return Next::end;
    logLine(kMonitorLoopTag, "Monitor loop error: %@", describe(error));
    if (isAuthError(error)) {
        logLine(kMonitorLoopTag, "Auth error — stopping monitoring for account");
        return authenticationStop(error);
    }
    noteLoginFailure(error);
    agent_.yield(TriageEvent::error(accountId_, localizedDescriptionOf(error)));
    if (stop_.stop_requested()) return Next::end;
    attempt_ += 1;
    delay_ = backOffSeconds(attempt_);
    return backOffAndReconnect();
}

double MonitorLoop::backOffSeconds(std::int64_t attempt) {
    return attempt >= 6 ? kMaxBackoffSeconds : static_cast<double>(std::int64_t{1} << attempt);
}

MonitorLoop::Next MonitorLoop::backOffAndReconnect() {
    while (true) {
        const int attempt = static_cast<int>(std::min<std::int64_t>(attempt_, std::numeric_limits<int>::max()));
        agent_.yield(TriageEvent::reconnecting(accountId_, attempt));
        state_->setStatus(MonitoringState::Status::reconnecting(attempt, loginRefusal_));
        logLine(kMonitorLoopTag, "Reconnecting in %.0fs (attempt %d)", delay_, attempt_);
        if (!agent_.sleeper_.sleep(delay_, stop_)) return Next::end;

        enum class Step { reading, refreshing, connecting } step = Step::reading;
        try {
            IMAPCredentials stored = agent_.accountManager_.credentials(accountId_, stop_);
            step = Step::refreshing;
            IMAPCredentials fresh = agent_.freshCredentials(stored, accountId_, stop_);
            step = Step::connecting;
            // Only now: a failure to load or refresh leaves the old connection as it was.
            client_->disconnect();
            client_->connect(fresh, stop_);
        } catch (const std::exception& e) {
            if (stop_.stop_requested()) return Next::end;
            if (isAuthError(e)) {
                logLine(kMonitorLoopTag, "Auth error during reconnect — stopping");
                return authenticationStop(e);
            }
            if (step == Step::connecting) noteLoginFailure(e);
            agent_.yield(TriageEvent::error(accountId_, "Reconnect failed: " + localizedDescriptionOf(e)));
            if (stop_.stop_requested()) return Next::end;
            // The old session would log in again (its IDLE connection) with the token it holds,
            // which expires within the refresh margin or already has: once expired, the server
            // refuses it as if the account had been revoked. A refresh that failed on its way
            // (network, busy token endpoint), or stored credentials that could not be read (a
            // keyring locked or slow after a resume), are tried again after the next back-off
            // instead.
            if (step == Step::refreshing || (step == Step::reading && sessionTokenRunsOut())) {
                attempt_ += 1;
                delay_ = backOffSeconds(attempt_);
                continue;
            }
            return Next::startIdle;
        }
        loginRefusal_.reset();
        logLine(kMonitorLoopTag, "Reconnected successfully after %d attempt(s)", attempt_);
        if (stop_.stop_requested()) return Next::end;
        return Next::startIdle;
    }
}

bool MonitorLoop::sessionTokenRunsOut() const {
    const std::optional<Date> expiresAt = client_->accessTokenExpiresAt();
    return expiresAt && expiresAt->timeIntervalSince(agent_.now_()) <= EmailTriageAgent::kTokenRefreshMarginSeconds;
}

void MonitorLoop::noteLoginFailure(const std::exception& error) {
    if (isPassingLoginRefusal(error))
        loginRefusal_ = localizedDescriptionOf(error);
    else if (!dynamic_cast<const IMAPClientError*>(&error))
        loginRefusal_.reset();  // a client without a session tried no login: what it last heard stands
}

MonitorLoop::Next MonitorLoop::authenticationStop(const std::exception& error) {
    const std::string message = localizedDescriptionOf(error);
    agent_.yield(TriageEvent::authError(accountId_, message));
    state_->setStatus(MonitoringState::Status::authError(message));
    agent_.analytics_.track("account_auth_error", std::nullopt, stop_);
    return Next::end;
}

void MonitorLoop::trimHandledUids(std::set<std::uint32_t>& uids, std::uint32_t next) {
    if (uids.size() <= kUidSetLimit) return;
    // Every UID in the set is below `next`, so a set this large means next > kUidSetLimit.
    uids.erase(uids.begin(), uids.lower_bound(next - kUidSetKeep));
}

std::vector<MessageSummary> MonitorLoop::fetchSummaries(std::uint32_t from, std::uint32_t to) {
    std::vector<MessageSummary> out;
    std::uint64_t a = from;
    while (a <= to) {
        const auto first = static_cast<std::uint32_t>(a);
        if (unreadable_.contains(first)) {
            MessageSummary alone;
            alone.uid = first;
            out.push_back(std::move(alone));
            ++a;
            continue;
        }
        const bool single = narrowed_ && narrowed_->contains(first);
        std::uint64_t last = single ? a : std::min<std::uint64_t>(a + kBatchSize - 1, to);
        if (!single && narrowed_ && narrowed_->first > first) last = std::min<std::uint64_t>(last, narrowed_->first - 1);
        if (auto next = unreadable_.upper_bound(first); next != unreadable_.end() && next->first <= last) last = next->first - 1;
        try {
            auto part = client_->fetchMessageSummaries(first, static_cast<std::uint32_t>(last), kBatchSize, stop_);
            out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            if (lostFetchAt_ == first) lostFetchAt_.reset();
        } catch (const std::exception& e) {
            if (stop_.stop_requested() || isAuthError(e)) throw;
            const bool connection = isConnectionError(e);
            const bool again = !connection || lostFetchAt_ == first;
            if (connection) lostFetchAt_ = again ? std::nullopt : std::optional<std::uint32_t>(first);
            if (again && last == a) {
                logLine(kMonitorLoopTag, "The summary of UID %u cannot be fetched: %@", first, describe(e));
                unreadable_[first] = std::current_exception();
            } else if (again) {
                narrowed_ = UidRange{first, static_cast<std::uint32_t>(last)};
            }
            // Without a connection nothing more can be fetched now; what was settled holds for
            // the fetch after the reconnection.
            if (connection) throw;
            continue;
        }
        a = last + 1;
    }
    if (narrowed_ && a > narrowed_->last) narrowed_.reset();
    return out;
}

void MonitorLoop::triage(const MessageSummary& summary) {
    const std::uint32_t uid = summary.uid.value_or(0);
    if (auto it = unreadable_.find(uid); it != unreadable_.end()) {
        const std::exception_ptr why = it->second;
        unreadable_.erase(it);
        try {
            std::rethrow_exception(why);
        } catch (const std::exception& e) {
            MessageTriage(agent_, accountId_, *client_, summary, stop_).fail(e);
        }
        return;
    }
    MessageTriage(agent_, accountId_, *client_, summary, stop_, interruptedTriage_ == uid).run();
    if (interruptedTriage_ == uid) interruptedTriage_.reset();
}

void MonitorLoop::triageInterrupted(std::uint32_t uid, const std::exception& error) {
    if (interruptedTriage_ == uid) {
        interruptedTriage_.reset();
        // Should its archive move be what broke, its pending record says so at the next start.
        givenUpMoves_[uid] = localizedDescriptionOf(error);
        return;
    }
    interruptedTriage_ = uid;
    putBack(uid);
}

void MonitorLoop::modelUnavailable() {
    logLine(kMonitorLoopTag, "No AI model file — monitoring ends until one is in place");
    if (agent_.onModelUnavailable_) agent_.onModelUnavailable_();
}

void MonitorLoop::forgetFailures() {
    lostFetchAt_.reset();
    narrowed_.reset();
    unreadable_.clear();
    interruptedTriage_.reset();
    givenUpMoves_.clear();
}

void MonitorLoop::holdBack(std::uint32_t uid, const std::exception& error) {
    // Still in the inbox, undecided: the next batch takes it again, and what followed it.
    putBack(uid);
    heldBack_ = localizedDescriptionOf(error);
    agent_.yield(TriageEvent::error(accountId_, *heldBack_));
}

void MonitorLoop::putBack(std::uint32_t uid) {
    uids_.erase(uid);
    lastUID_ = std::min(lastUID_, uid);
}

void MonitorLoop::end() {
    // The client comes back only while the map still held this loop's own entry; otherwise
    // whoever took it out closes it.
    if (auto client = agent_.endMonitor(accountId_, generation_)) client->disconnect();
}

}  // namespace vt
