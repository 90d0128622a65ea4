#include "triage/MonitorLoop.h"

#include "accounts/AccountManager.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "records/AnalyticsManager.h"
#include "records/PendingArchiveMoves.h"
#include "records/ProcessingLogManager.h"
#include "triage/AgentError.h"
#include "triage/ArchiveFolderMissing.h"
#include "triage/ArchiveMove.h"
#include "triage/EmailTriageAgent.h"
#include "triage/ErrorClassification.h"
#include "triage/IMAPClientError.h"
#include "triage/MessageTriage.h"
#include "triage/ModelUnavailable.h"
#include "triage/MonitoringState.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <thread>

namespace vt {

namespace {

constexpr std::string_view kMonitorLoopTag = "Vellumtide IMAP";

std::uint32_t after(std::uint32_t uid) {
    return uid == std::numeric_limits<std::uint32_t>::max() ? uid : uid + 1;
}

// A triage that moved nothing and kept its decision for another attempt: the record of its archive
// move could not be written, or the server refused the move for the moment.
bool isHeldMove(const std::exception& error) {
    const auto* agentError = dynamic_cast<const AgentError*>(&error);
    return agentError && (agentError->kind() == AgentError::Kind::moveNotRecorded ||
                          agentError->kind() == AgentError::Kind::moveRefusedForNow);
}

bool isMoveRefusedForNow(const std::exception& error) {
    const auto* agentError = dynamic_cast<const AgentError*>(&error);
    return agentError && agentError->kind() == AgentError::Kind::moveRefusedForNow;
}

}  // namespace

MonitorLoop::MonitorLoop(EmailTriageAgent& agent, const UUID& accountId, std::shared_ptr<IMAPClient> client,
                         std::uint64_t generation, std::stop_token stop)
    : agent_(agent), accountId_(accountId), client_(std::move(client)), generation_(generation), stop_(std::move(stop)),
      numbering_(agent.defaults_, accountId, agent.now_), putOff_([&sleeper = agent.sleeper_] { return sleeper.now(); }),
      waiting_(agent.archiveFolderAsks_, accountId, [&sleeper = agent.sleeper_] { return sleeper.now(); }) {}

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
    std::optional<std::uint32_t> lastProcessedUID;
    for (const auto& account : agent_.accountManager_.accounts())
        if (account.id == accountId_) lastProcessedUID = account.lastProcessedUID;
    numbering_.start(lastProcessedUID);
    uids_.clear();
    attempt_ = 0;
    state_ = agent_.ensureMonitoringState(accountId_);
    // What waits for an archive folder since before this start (a restart, the account switched
    // off and on) is told from the start, until a move to the folder works.
    if (const auto waiting = agent_.waitingForArchiveFolder(accountId_); !waiting.empty())
        agent_.tellArchiveFolderAgain(accountId_, waiting.back().refusal);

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
    const std::uint32_t markBefore = numbering_.mark();
    const InboxNumbering::Seen seen = numbering_.atStart({idle.uidValidity, idle.uidNext, idle.uidNextGuessed});
    if (seen.renumbered) forgetNumbering();
    const bool renumbered = seen.renumbered;
    const std::uint32_t uidNext = seen.uidNext;
    logLine(kMonitorLoopTag, "Monitoring started, uidNext=%u, lastUID=%u", uidNext, numbering_.mark());

    Next next = Next::startIdle;
    retryWanted_ = false;
    loneRetryWanted_ = false;
    // However the cycle's first round ends, an ask for the archive folder that is due is put off.
    const auto broken = [&] {
        archiveRoundEnded();
        return next;
    };
    if (!settlePendingMoves(idle.uidValidity, next)) return broken();
    // A renumbering seen before and not yet searched is taken up again here.
    if ((renumbered || numbering_.searchPending()) &&
        !takeUpRenumbering(idle.uidValidity, uidNext, markBefore, next))
        return broken();
    if (!catchUp(uidNext, next)) return broken();
    if (!moveWaitingForArchive(true, next)) return broken();
    archiveRoundEnded();
    // Only a cycle that got this far counts as a working connection: one that fails again in its
    // catch-up (a message that breaks it each time) keeps backing off further.
    attempt_ = 0;
    agent_.accountManager_.markSynced(accountId_);
    agent_.yield(TriageEvent::connected(accountId_));
    state_->setStatus(MonitoringState::Status::connected(heldBack_));
    agent_.analytics_.track("account_connected", std::nullopt, stop_);
    scheduleRetry(false);

    while (true) {
        // A retry for lone hung messages alone backs off further: asking for one again costs what
        // the server sends of it before it stops, and shows nothing while nothing else is served.
        std::optional<double> retryIn =
            retryAttempt_ > 0
                ? std::optional<double>(backOffSeconds(retryAttempt_, retryWanted_ ? kMaxBackoffSeconds : kMaxLoneRetrySeconds))
                : std::nullopt;
        // The server that refused to make the archive folder is asked again when that is due.
        const std::optional<double> folderIn = archiveFolderAskIn();
        const bool folderTimer = folderIn && (!retryIn || *folderIn < *retryIn);
        if (folderTimer) retryIn = folderIn;
        std::optional<NewEmailEvent> notice;
        const Wake wake = awaitNotice(*idle.events, retryIn, notice);
        if (wake == Wake::closed || wake == Wake::stopped) {
            agent_.yield(TriageEvent::disconnected(accountId_, std::string(kClosedReason)));
            if (stop_.stop_requested()) return Next::end;
            attempt_ = 1;
            delay_ = 2;
            return backOffAndReconnect();
        }
        if (stop_.stop_requested()) return Next::end;
        const bool retryTimer = wake == Wake::timer && !folderTimer;
        if (retryTimer) logLine(kMonitorLoopTag, "Trying again after %.0fs (attempt %d)", *retryIn, retryAttempt_);
        if (wake == Wake::timer && folderTimer) logLine(kMonitorLoopTag, "Asking the server for an archive folder again");
        // What the retry under way was for, should the folder's timer come first.
        const bool wanted = retryAttempt_ > 0 && retryWanted_;
        const bool loneWanted = retryAttempt_ > 0 && loneRetryWanted_;
        const bool connected = connectedRound(notice, retryTimer, next);
        archiveRoundEnded();
        if (!connected) {
            // A retry that cost the connection (a message whose fetch the link gives up each
            // time) comes later after the reconnection, as one that found more to retry does.
            if (retryTimer) {
                retryWanted_ = true;
                scheduleRetry(true);
            }
            return next;
        }
        // The folder's timer leaves the retry's back-off where it was.
        if (folderTimer) {
            retryWanted_ = retryWanted_ || wanted;
            loneRetryWanted_ = loneRetryWanted_ || loneWanted;
        }
        scheduleRetry(retryTimer);
    }
}

MonitorLoop::Wake MonitorLoop::awaitNotice(Channel<NewEmailEvent>& events, std::optional<double> retryIn,
                                           std::optional<NewEmailEvent>& notice) {
    if (!retryIn) {
        notice = events.pop(stop_);
        if (notice) return Wake::notice;
        return stop_.stop_requested() ? Wake::stopped : Wake::closed;
    }
    // The stream is waited on until the loop's stop or the timer's end, whichever comes first.
    std::stop_source wake;
    std::stop_callback relay(stop_, [&wake] { wake.request_stop(); });
    std::atomic<bool> elapsed{false};
    {
        std::jthread timer([this, &wake, &elapsed, seconds = *retryIn](std::stop_token timerStop) {
            if (agent_.sleeper_.sleep(seconds, timerStop)) {
                elapsed = true;
                wake.request_stop();
            }
        });
        notice = events.pop(wake.get_token());
    }  // a notice ends the timer's wait; the timer is joined here
    if (notice) return Wake::notice;
    if (stop_.stop_requested()) return Wake::stopped;
    if (events.isClosed() && events.size() == 0) return Wake::closed;
    return elapsed ? Wake::timer : Wake::closed;
}

bool MonitorLoop::connectedRound(const std::optional<NewEmailEvent>& notice, bool byRetry, Next& next) {
    retryWanted_ = false;
    loneRetryWanted_ = false;
    if (unsettled_) {
        unsettled_ = false;
        if (!settlePendingMoves(client_->selectedUidValidity(), next)) return false;
    }
    std::uint32_t uidNext = 0;
    try {
        uidNext = client_->selectMailbox(EmailTriageAgent::kInbox, stop_);
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Failed to get uidNext after IDLE event: %@", describe(e));
        // The command connection is gone while the watch may still run: every later notice
        // would end here, so reconnect as when the watch ends.
        if (endsThisRun(e, next)) return false;
        // Refused (a busy server, a mailbox lock that timed out): nothing of the notice is lost,
        // the retry selects again.
        retryWanted_ = true;
        return true;
    }
    const std::uint32_t uidValidity = client_->selectedUidValidity();
    const bool guessed = client_->selectedUidNextGuessed();
    const InboxNumbering::Seen seen = numbering_.afterSelect({uidValidity, uidNext, guessed});
    const bool renumbered = seen.renumbered;
    uidNext = seen.uidNext;
    if (notice && numbering_.mark() < uidNext)
        logLine(kMonitorLoopTag, "IDLE event received: messageCount=%d, fetching UIDs %u-%u", notice->messageCount,
                numbering_.mark(), uidNext - 1);
    else if (notice)
        logLine(kMonitorLoopTag, "IDLE event received: messageCount=%d", notice->messageCount);
    if (renumbered) {
        const std::uint32_t markBefore = numbering_.mark();
        forgetNumbering();
        if (!takeUpRenumbering(uidValidity, uidNext, markBefore, next)) return false;
    } else if (numbering_.searchPending()) {
        if (!takeUpRenumbering(uidValidity, uidNext, numbering_.mark(), next)) return false;
    }
    if (!moveWaitingForArchive(true, next)) return false;
    if (numbering_.mark() >= uidNext && putOff_.empty()) {
        logLine(kMonitorLoopTag, "No new UIDs (uidNext=%u, lastUID=%u)", uidNext, numbering_.mark());
        return true;
    }
    // A move of the batch may have made the archive folder the messages before it waited for.
    return batch(uidNext, byRetry, next) && moveWaitingForArchive(false, next);
}

bool MonitorLoop::moveWaitingForArchive(bool listAgain, Next& next) {
    const std::vector<ArchiveFolderWait> waiting = agent_.waitingForArchiveFolder(accountId_);
    if (waiting.empty()) return true;
    // Without a folder known, only a round that may look for one asks: the moves of a batch that
    // found none asked already. While the server's refusal to make one holds, nothing is asked
    // until the next ask is due (the loop's timer comes back then).
    if (!client_->archiveMailboxName() && (!listAgain || !waiting_.askNow(false))) return true;
    const std::uint32_t uidValidity = client_->selectedUidValidity();
    const auto moveFailed = [&](std::uint32_t uid, const std::exception& e) {
        logLine(kMonitorLoopTag, "Moving UID %u, which waited for an archive folder, failed: %@", uid, describe(e));
    };
    for (auto at = waiting.begin(); at != waiting.end(); ++at) {
        const ArchiveFolderWait& wait = *at;
        if (stop_.stop_requested()) {
            next = Next::end;
            return false;
        }
        const std::uint32_t uid = wait.uid;
        const ProcessingLogEntry& failed = wait.failedEntry;
        if (wait.uidValidity != 0 && uidValidity != 0 && wait.uidValidity != uidValidity) {
            logLine(kMonitorLoopTag, "UID %u no longer waits for an archive folder: the mailbox was renumbered", uid);
            follow(wait, WaitingForArchive::Outcome::gone);
            continue;
        }
        std::vector<MessageSummary> summaries;
        try {
            summaries = client_->fetchMessageSummaries(uid, uid, kBatchSize, stop_);
        } catch (const std::exception& e) {
            moveFailed(uid, e);
            if (endsThisRun(e, next)) return false;
            follow(wait, WaitingForArchive::Outcome::refusedForNow, &e);
            continue;
        }
        const bool inInbox = std::any_of(summaries.begin(), summaries.end(), [&](const MessageSummary& s) {
            // Flagged deleted by a move of its own that was refused its expunge, it is still to go.
            return s.uid == uid && (!s.hasFlag("\\Deleted") || client_->awaitsRemoval(uid)) &&
                   (!failed.messageId || (s.messageId && ProcessingLogEntry::storedMessageId(*s.messageId) == *failed.messageId));
        });
        if (!inInbox) {
            logLine(kMonitorLoopTag, "UID %u left the inbox while it waited for an archive folder", uid);
            follow(wait, WaitingForArchive::Outcome::gone);
            continue;
        }
        if (!client_->archiveMailboxName()) {
            // The round's one ask, for the first of them still in the inbox.
            try {
                ArchiveMove::findFolder(agent_, accountId_, *client_, uid, stop_);
            } catch (const std::exception& e) {
                if (endsThisRun(e, next)) return false;
                const auto* missing = dynamic_cast<const ArchiveFolderMissing*>(&e);
                const bool forGood = missing && !isPassingServerRefusal(missing->refusal());
                if (!forGood)
                    logLine(kMonitorLoopTag,
                            "Asking the server for an archive folder failed: %@ — the messages that wait for one keep waiting",
                            describe(e));
                for (; at != waiting.end(); ++at)
                    follow(*at, forGood ? WaitingForArchive::Outcome::askRefusedForGood : WaitingForArchive::Outcome::askRefusedForNow,
                           &e);
                return true;
            }
        }
        logLine(kMonitorLoopTag, "Archiving UID %u '%@', which waited for an archive folder", uid, failed.subject);
        ArchiveMove move(agent_, accountId_, *client_, stop_);
        ArchiveMove::Outcome outcome = ArchiveMove::Outcome::failed;
        try {
            outcome = move.send(uid, retoldEntry(failed, std::nullopt), failed.id);
        } catch (const std::exception& e) {
            moveFailed(uid, e);
            if (endsThisRun(e, next)) return false;
            throw;
        }
        if (outcome == ArchiveMove::Outcome::moved) {
            follow(wait, WaitingForArchive::Outcome::moved);
            // Not written: its record replaces the entry at the next settling.
            if (!move.record()) {
                unsettled_ = true;
                retryWanted_ = true;
            }
            continue;
        }
        try {
            std::rethrow_exception(move.failure());
        } catch (const std::exception& e) {
            moveFailed(uid, e);
            switch (outcome) {
                case ArchiveMove::Outcome::notKept:
                    // The data folder takes nothing now: the retry tries again.
                    follow(wait, WaitingForArchive::Outcome::notKept);
                    return true;
                case ArchiveMove::Outcome::folderMissing:
                    follow(wait, WaitingForArchive::Outcome::askRefusedForGood);
                    return true;
                case ArchiveMove::Outcome::refusedForNow:
                    // Refused for this message: the others are moved all the same.
                    follow(wait, WaitingForArchive::Outcome::refusedForNow, &e, &move);
                    continue;
                default:
                    break;
            }
            if (endsThisRun(e, next)) return false;
            follow(wait, WaitingForArchive::Outcome::refusedForGood, &e, &move);
        }
    }
    return true;
}

void MonitorLoop::follow(const ArchiveFolderWait& wait, WaitingForArchive::Outcome outcome, const std::exception* error,
                         ArchiveMove* move) {
    const WaitingForArchive::Then then = waiting_.after(wait.uid, outcome);
    if (then.recordFailed && error) {
        // Its entry says why, in place of the missing folder.
        const std::string why = localizedDescriptionOf(*error);
        logLine(kMonitorLoopTag, "UID %u, which waited for an archive folder, is recorded as failed: %@", wait.uid,
                describe(*error));
        try {
            agent_.processingLog_->replaceEntry(wait.failedEntry.id, retoldEntry(wait.failedEntry, why));
        } catch (const std::exception& logFailure) {
            logLine(kMonitorLoopTag, "Failed to log processing entry: %@", localizedDescriptionOf(logFailure));
        }
        agent_.yield(TriageEvent::triageFailed(accountId_, wait.failedEntry.subject, why));
    }
    // Only once its entry says what happened; one that says the message was copied stays while it
    // waits, so that its next move only flags and expunges it.
    if (move && then.waitEnds) move->abandon();
    if (then.waitEnds) agent_.stopWaitingForArchiveFolder(accountId_, wait.uid);
    if (then.retry) retryWanted_ = true;
}

ProcessingLogEntry MonitorLoop::retoldEntry(const ProcessingLogEntry& failed, std::optional<std::string> error) const {
    ProcessingLogEntry entry = failed;
    entry.id = UUID::random();
    entry.timestamp = agent_.now_();
    entry.errorOccurred = error.has_value();
    entry.errorMessage = std::move(error);
    return entry;
}

std::optional<double> MonitorLoop::archiveFolderAskIn() const {
    return waiting_.askIn(client_->archiveMailboxName().has_value(), [this] { return anyWaitingForArchive(); });
}

void MonitorLoop::archiveRoundEnded() {
    waiting_.roundEnded(client_->archiveMailboxName().has_value(), [this] { return anyWaitingForArchive(); });
}

bool MonitorLoop::anyWaitingForArchive() const { return !agent_.waitingForArchiveFolder(accountId_).empty(); }

void MonitorLoop::scheduleRetry(bool afterTimer) {
    if (!retryWanted_ && !loneRetryWanted_) {
        retryAttempt_ = 0;
        return;
    }
    if (retryAttempt_ == 0)
        retryAttempt_ = 1;
    else if (afterTimer)
        retryAttempt_ = std::min<std::int64_t>(retryAttempt_ + 1, 64);
}

void MonitorLoop::forgetNumbering() {
    uids_.clear();
    forgetFailures();
}

bool MonitorLoop::takeUpRenumbering(std::uint32_t uidValidity, std::uint32_t uidNext, std::uint32_t markBefore, Next& next) {
    const InboxNumbering::TakeUp up = numbering_.takeUp(uidValidity, uidNext, lastSyncDate());
    if (!up.since) {
        logLine(kMonitorLoopTag, "Mailbox UIDs were renumbered (uidValidity=%u, uidNext=%u, lastUID=%u) — starting again from uidNext",
                uidValidity, uidNext, markBefore);
        agent_.accountManager_.updateLastProcessedUID(accountId_, uidNext);
        numbering_.startedAgain(uidValidity);
        return true;
    }
    if (up.begun)
        logLine(kMonitorLoopTag,
                "Mailbox UIDs were renumbered (uidValidity=%u, uidNext=%u, lastUID=%u) — taking up what arrived after %@",
                uidValidity, uidNext, markBefore, iso8601String(*up.since));
    if (!up.search) return true;
    std::vector<std::uint32_t> found;
    try {
        found = client_->searchSince(up.searchFrom, stop_);
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Looking for the messages that arrived after %@ failed: %@", iso8601String(*up.since),
                describe(e));
        if (endsThisRun(e, next)) return false;
        retryWanted_ = true;
        return true;
    }
    const std::size_t inRange = numbering_.searched(std::move(found));
    logLine(kMonitorLoopTag, "Renumbered mailbox: %d message(s) to look at from UID %u", inRange, numbering_.mark());
    agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(numbering_.mark()));
    numbering_.finishIfDone(putOff_.first());
    return true;
}

std::optional<Date> MonitorLoop::lastSyncDate() const {
    for (const auto& account : agent_.accountManager_.accounts())
        if (account.id == accountId_) return account.lastSyncDate;
    return std::nullopt;
}

bool MonitorLoop::settlePendingMoves(std::uint32_t uidValidity, Next& next) {
    // The moves whose settling the log or the file could not take, for the retry.
    std::set<std::uint32_t> left;
    for (const PendingArchiveMove& move : agent_.pendingMoves_->forAccount(accountId_)) {
        if (stop_.stop_requested()) {
            next = Next::end;
            return false;
        }
        ProcessingLogEntry entry = move.entry;
        // The move's own failure, told once its entry is written.
        std::optional<std::string> failedWith;
        try {
            if (agent_.processingLog_->containsEntryWithId(entry.id)) {
                agent_.pendingMoves_->remove(accountId_, move.uid);  // recorded before it was forgotten
                if (move.replaces) agent_.stopWaitingForArchiveFolder(accountId_, move.uid);
                continue;
            }
            const bool renumbered = move.uidValidity != 0 && uidValidity != 0 && move.uidValidity != uidValidity;
            if (move.replaces && renumbered) {
                // It still waits (under a numbering gone: the wait is let go by the next move).
                agent_.pendingMoves_->remove(accountId_, move.uid);
                continue;
            }
            if (renumbered) {
                // The UID now names another message, or none: the move cannot be confirmed.
                logLine(kMonitorLoopTag, "Archive move of UID %u cannot be confirmed: the mailbox was renumbered", move.uid);
                entry.errorOccurred = true;
                entry.errorMessage = std::string(kUnconfirmedMoveMessage);
            } else if (move.copiedTo && agent_.holdsDecision(accountId_, uidValidity, move.uid)) {
                // Copied by a move this loop holds back with its decision: its own retry finishes it,
                // on this session as well.
                client_->rememberCopied(move.uid, *move.copiedTo);
                continue;
            } else {
                const auto summaries = client_->fetchMessageSummaries(move.uid, move.uid, kBatchSize, stop_);
                const bool inInbox = std::any_of(summaries.begin(), summaries.end(), [&](const MessageSummary& s) {
                    // Flagged deleted by a move that stopped after its copy, it is still to go.
                    return s.uid == move.uid && (!s.hasFlag("\\Deleted") || move.copiedTo);
                });
                // Copied by the move, which stopped before the message left the inbox: what is left
                // of the move only flags and expunges it.
                if (inInbox && move.copiedTo) client_->rememberCopied(move.uid, *move.copiedTo);
                if (inInbox && move.replaces) {
                    // It still waits for the archive folder, its failed entry standing; copied, its
                    // record stays until its next move has flagged and expunged it.
                    if (move.copiedTo) {
                        logLine(kMonitorLoopTag, "Archive move of UID %u, which waited for an archive folder, stopped after its copy to %@",
                                move.uid, *move.copiedTo);
                    } else {
                        logLine(kMonitorLoopTag, "Archive move of UID %u, which waited for an archive folder, did not happen", move.uid);
                        agent_.pendingMoves_->remove(accountId_, move.uid);
                    }
                    continue;
                }
                const auto givenUp = givenUpMoves_.find(move.uid);
                // A failed verdict kept with the move: its entry could not be written before.
                const bool keptVerdict = move.entry.errorOccurred;
                if (inInbox && move.copiedTo && givenUp == givenUpMoves_.end() && !keptVerdict) {
                    failedWith = finishCopiedMove(move, left);
                    if (!failedWith) continue;
                    entry.errorOccurred = true;
                    entry.errorMessage = failedWith;
                } else if (inInbox && givenUp == givenUpMoves_.end() && !keptVerdict) {
                    logLine(kMonitorLoopTag, "Archive move of UID %u did not happen — triaging it again", move.uid);
                    agent_.pendingMoves_->remove(accountId_, move.uid);
                    if (numbering_.mark() != 0) putBack(move.uid);
                    continue;
                } else if (inInbox) {
                    // Its move lost the connection twice in a row: the message's own failure.
                    const std::string why = givenUp != givenUpMoves_.end() ? givenUp->second : move.entry.errorMessage.value_or("");
                    logLine(kMonitorLoopTag, "Archive move of UID %u failed twice in a row — recording it as failed: %@",
                            move.uid, why);
                    entry.errorOccurred = true;
                    entry.errorMessage = why;
                    failedWith = why;
                } else {
                    logLine(kMonitorLoopTag, "Archive move of UID %u was done — recording it", move.uid);
                    if (keptVerdict) {
                        entry.errorOccurred = false;
                        entry.errorMessage.reset();
                    }
                }
            }
            if (move.replaces) {
                agent_.processingLog_->replaceEntry(*move.replaces, entry);
                agent_.stopWaitingForArchiveFolder(accountId_, move.uid);
            } else {
                agent_.processingLog_->addEntry(entry);
            }
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Settling the archive move of UID %u failed: %@", move.uid, describe(e));
            if (endsThisRun(e, next)) return false;
            // The log or the file could not take it: the retry tries again, and so does the next
            // start.
            left.insert(move.uid);
            if (failedWith && !move.entry.errorOccurred) keepFailedVerdict(move, entry);
            unsettled_ = true;
            retryWanted_ = true;
            continue;
        }
        if (failedWith) agent_.yield(TriageEvent::triageFailed(accountId_, entry.subject, *failedWith));
        if (entry.messageId) agent_.insertMessageId(*entry.messageId);
        try {
            agent_.pendingMoves_->remove(accountId_, move.uid);
        } catch (const std::exception& e) {
            logLine(kMonitorLoopTag, "Failed to forget the archive move of UID %u: %@", move.uid, describe(e));
        }
        const bool toldBefore = archivedUnrecorded_.erase(move.uid) > 0;
        if (entry.decision && !entry.errorOccurred && !toldBefore && agent_.onArchived_) agent_.onMainThread(agent_.onArchived_);
    }
    // Only the moves still pending can be the ones that broke.
    std::erase_if(givenUpMoves_, [&](const auto& givenUp) { return !left.contains(givenUp.first); });
    return true;
}

std::optional<std::string> MonitorLoop::finishCopiedMove(const PendingArchiveMove& move, std::set<std::uint32_t>& left) {
    logLine(kMonitorLoopTag, "Archive move of UID %u stopped after its copy to %@ — finishing it", move.uid, *move.copiedTo);
    // Its record stays for the retry (and for the next start).
    const auto leaveForRetry = [&] {
        left.insert(move.uid);
        unsettled_ = true;
        retryWanted_ = true;
        return std::nullopt;
    };
    ArchiveMove finishing(agent_, accountId_, *client_, stop_);
    const ArchiveMove::Outcome outcome = finishing.send(move.uid, move.entry, std::nullopt, lastMoveAttempt(move.uid));
    if (outcome == ArchiveMove::Outcome::moved) {
        if (!finishing.record()) {
            archivedUnrecorded_.insert(move.uid);  // told: the settling that writes it tells no more
            return leaveForRetry();
        }
        if (move.entry.messageId) agent_.insertMessageId(*move.entry.messageId);
        return std::nullopt;
    }
    std::string why;
    try {
        std::rethrow_exception(finishing.failure());
    } catch (const std::exception& e) {
        why = localizedDescriptionOf(e);
    }
    if (outcome == ArchiveMove::Outcome::refusedForNow || outcome == ArchiveMove::Outcome::notKept) {
        // Refused for the moment (counted as a move's refusals are), or the data folder took
        // nothing.
        logLine(kMonitorLoopTag, "Finishing the archive move of UID %u failed: %@ — will try again", move.uid, why);
        if (outcome == ArchiveMove::Outcome::refusedForNow) countMoveRefusal(move.uid);
        return leaveForRetry();
    }
    // The message stays in the inbox, its copy in the archive folder: its entry says why.
    logLine(kMonitorLoopTag, "Archive move of UID %u could not be finished — recording it as failed: %@", move.uid, why);
    return why;
}

void MonitorLoop::keepFailedVerdict(const PendingArchiveMove& move, const ProcessingLogEntry& failed) {
    try {
        agent_.pendingMoves_->add(PendingArchiveMove{move.accountId, move.uid, move.uidValidity, failed});
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Failed to keep the failed archive move of UID %u: %@", move.uid, describe(e));
    }
}

bool MonitorLoop::catchUp(std::uint32_t uidNext, Next& next) {
    if (numbering_.mark() == 0) {
        agent_.accountManager_.updateLastProcessedUID(accountId_, uidNext);
        numbering_.startAt(uidNext);
        return true;
    }
    if (numbering_.mark() >= uidNext && putOff_.empty()) return true;

    heldBack_.reset();
    putOff_.beginRound();
    if (numbering_.mark() < uidNext) logLine(kMonitorLoopTag, "Catching up: fetching UIDs %u-%u", numbering_.mark(), uidNext - 1);
    // The UID being triaged (0: none; UIDs start at 1).
    std::uint32_t inTriage = 0;
    try {
        const std::uint32_t from = numbering_.mark();
        Fetched fetched = fetchSummaries(from, uidNext - 1);
        if (from < uidNext)
            logLine(kMonitorLoopTag, "Catch-up: found %d email(s) in UID range %u-%u", fetched.summaries.size(), from, uidNext - 1);
        bool cut = false;
        for (const auto& summary : fetched.summaries) {
            if (stop_.stop_requested()) break;
            if (!summary.uid) continue;
            const std::uint32_t uid = *summary.uid;
            numbering_.pass(uid);
            // Its text stopped coming before: asked for by the connected rounds, after what they
            // decide, so that the catch-up (and the connection's start) does not hang on it.
            if (putOff_.hung(uid)) continue;
            if (!uids_.insert(uid).second) continue;
            if (numbering_.arrivedBeforeRenumbering(summary)) {
                numbering_.taken(summary);
                agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(numbering_.mark()));
                continue;
            }
            inTriage = uid;
            try {
                triage(summary);
            } catch (const std::exception& e) {
                if (stop_.stop_requested() || !isServerRefusal(e)) throw;
                inTriage = 0;
                if (refused(uid, PutOffMessages::Fetch::body, std::current_exception(), summary)) {
                    cut = true;
                    break;
                }
                continue;
            }
            inTriage = 0;
            numbering_.taken(summary);
            agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(numbering_.mark()));
        }
        if (fetched.stoppedAt && !cut) numbering_.advanceTo(*fetched.stoppedAt);
        if (fetched.stoppedAt || cut) retryWanted_ = true;
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Catch-up fetch failed: %@", describe(e));
        if (stop_.stop_requested() || ModelUnavailable::is(e)) {
            if (inTriage != 0) putBack(inTriage);
            if (ModelUnavailable::is(e)) modelUnavailable();
            next = Next::end;
            return false;
        }
        if (isHeldMove(e)) {
            endRound();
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
        // Whatever else broke it off, the retry takes up the rest.
        retryWanted_ = true;
    }
    if (endRound()) agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(numbering_.mark()));
    wantRetryForPutOff();
    numbering_.finishIfDone(putOff_.first());
    numbering_.storeProgressDate(putOff_.first());
    return true;
}

bool MonitorLoop::batch(std::uint32_t uidNext, bool byTimer, Next& next) {
    putOff_.beginRound();
    std::uint32_t working = numbering_.mark();
    Fetched fetched;
    try {
        fetched = fetchSummaries(numbering_.mark(), uidNext - 1);
    } catch (const std::exception& e) {
        logLine(kMonitorLoopTag, "Fetch after IDLE event failed: %@", describe(e));
        if (endsThisRun(e, next)) return false;
        agent_.yield(TriageEvent::error(accountId_, localizedDescriptionOf(e)));
        retryWanted_ = true;
        return true;
    }
    logLine(kMonitorLoopTag, "Fetched %d new message(s)", fetched.summaries.size());
    // A message whose text stopped coming before comes last: should it hang again, what came
    // after it is decided all the same.
    std::stable_partition(fetched.summaries.begin(), fetched.summaries.end(),
                          [&](const MessageSummary& summary) { return !summary.uid || !putOff_.hung(*summary.uid); });

    bool cut = false;
    bool lateAsked = false;
    for (std::size_t at = 0; !cut; ++at) {
        if (at == fetched.summaries.size()) {
            // Every other message is decided: now the summaries the link gave up before.
            if (lateAsked) break;
            lateAsked = true;
            try {
                Fetched late = fetchHungSummaries(byTimer);
                if (late.summaries.empty()) break;
                fetched.summaries.insert(fetched.summaries.end(), std::make_move_iterator(late.summaries.begin()),
                                         std::make_move_iterator(late.summaries.end()));
            } catch (const std::exception& e) {
                logLine(kMonitorLoopTag, "Fetch after IDLE event failed: %@", describe(e));
                numbering_.advanceTo(working);
                if (endsThisRun(e, next)) return false;
                retryWanted_ = true;
                break;
            }
        }
        const MessageSummary& summary = fetched.summaries[at];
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
        if (putOff_.hung(uid)) {
            // Lone, it waits for the retry's own back-off, unless a body served in this round
            // (new mail) weighed its give-up.
            if (putOff_.lone(uid) && !byTimer) continue;
            // Its last give-up counts only once the server gave another body since: one is asked
            // for when none was. A probe that lost the connection leaves the rest to the next
            // connection, which the next command finds out.
            if (putOff_.giveUpUnweighed(uid) && !askBesides(PutOffMessages::Probe{uid, PutOffMessages::Fetch::body})) break;
            if (putOff_.due(uid)) continue;  // recorded at the round's end
        }
        uids_.insert(uid);
        if (numbering_.arrivedBeforeRenumbering(summary)) {
            numbering_.taken(summary);
            agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(working));
            continue;
        }
        try {
            triage(summary);
        } catch (const std::exception& e) {
            if (!stop_.stop_requested() && isServerRefusal(e)) {
                if (refused(uid, PutOffMessages::Fetch::body, std::current_exception(), summary)) {
                    cut = true;
                    break;
                }
                continue;
            }
            logLine(kMonitorLoopTag, "Fetch after IDLE event failed: %@", describe(e));
            numbering_.advanceTo(working);
            // Without a model the loop ends as on a stop: the next start takes the message again.
            if (stop_.stop_requested() || ModelUnavailable::is(e)) {
                putBack(uid);
                if (ModelUnavailable::is(e)) modelUnavailable();
                next = Next::end;
                return false;
            }
            if (isHeldMove(e)) {
                endRound();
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
            retryWanted_ = true;
            return true;
        }
        numbering_.taken(summary);
        agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(working));
    }
    if (fetched.stoppedAt && !cut) working = std::max(working, *fetched.stoppedAt);
    if (fetched.stoppedAt || cut) retryWanted_ = true;

    trimHandledUids(uids_, working);
    agent_.trimMessageIds();
    agent_.accountManager_.markSynced(accountId_);
    numbering_.advanceTo(working);
    if (endRound()) agent_.accountManager_.updateLastProcessedUID(accountId_, storedProgress(numbering_.mark()));
    wantRetryForPutOff();
    numbering_.finishIfDone(putOff_.first());
    numbering_.storeProgressDate(putOff_.first());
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

double MonitorLoop::backOffSeconds(std::int64_t attempt, double cap) {
    return attempt >= 32 ? cap : std::min(cap, static_cast<double>(std::int64_t{1} << std::max<std::int64_t>(attempt, 0)));
}

void MonitorLoop::wantRetryForPutOff() {
    if (putOff_.empty()) return;
    if (putOff_.onlyLone())
        loneRetryWanted_ = true;
    else
        retryWanted_ = true;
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
            client_->disconnect(stop_);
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

MonitorLoop::Fetched MonitorLoop::fetchSummaries(std::uint32_t from, std::uint32_t to) {
    Fetched out;
    // Asked for on their own below, after the new UIDs.
    const std::vector<std::uint32_t> putOffBefore = putOff_.uids();

    std::uint64_t a = from;
    while (a <= to) {
        const auto first = static_cast<std::uint32_t>(a);
        if (unreadable_.contains(first)) {
            out.summaries.push_back(summaryOfUid(first));
            ++a;
            continue;
        }
        if (putOff_.contains(first)) {
            ++a;
            continue;
        }
        const bool single = narrowed_ && narrowed_->contains(first);
        std::uint64_t last = single ? a : std::min<std::uint64_t>(a + kBatchSize - 1, to);
        if (!single && narrowed_ && narrowed_->first > first) last = std::min<std::uint64_t>(last, narrowed_->first - 1);
        if (auto next = unreadable_.upper_bound(first); next != unreadable_.end() && next->first <= last) last = next->first - 1;
        if (auto next = putOff_.firstAbove(first); next && *next <= last) last = *next - 1;
        try {
            auto part = client_->fetchMessageSummaries(first, static_cast<std::uint32_t>(last), kBatchSize, stop_);
            putOff_.answered(UidRange{first, static_cast<std::uint32_t>(last)}, part);
            out.summaries.insert(out.summaries.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            if (lostFetchAt_ == first) lostFetchAt_.reset();
        } catch (const std::exception& e) {
            if (stop_.stop_requested() || isAuthError(e)) throw;
            if (isServerRefusal(e)) {
                if (last > a) {
                    // One message of the chunk may be what the server refuses: its neighbours
                    // are asked for one at a time.
                    narrowed_ = UidRange{first, static_cast<std::uint32_t>(last)};
                    continue;
                }
                logLine(kMonitorLoopTag, "The server refused the summary of UID %u: %@ — trying again later", first, describe(e));
                ++a;
                if (refused(first, PutOffMessages::Fetch::summary, std::current_exception())) {
                    // The server refuses whatever it is asked now: the rest waits for the retry.
                    if (a <= to) out.stoppedAt = static_cast<std::uint32_t>(a);
                    break;
                }
                continue;
            }
            if (last == a) {
                singleFetchFailed(first, e);  // unreadable now, or rethrown
                continue;
            }
            // Lost twice in a row, or given up twice in a row for the link: one message of the
            // chunk may be what the server stops at, so its UIDs are asked for one at a time.
            const bool connection = isConnectionError(e);
            const bool again = !connection || lostFetchAt_ == first;
            if (connection) lostFetchAt_ = again ? std::nullopt : std::optional<std::uint32_t>(first);
            if (again) narrowed_ = UidRange{first, static_cast<std::uint32_t>(last)};
            // Without a connection nothing more can be fetched now; what was settled holds for
            // the fetch after the reconnection.
            if (connection) throw;
            continue;
        }
        a = last + 1;
    }
    if (narrowed_ && a > narrowed_->last) narrowed_.reset();

    // What the server refused before, each on its own, unless it refuses everything now. A
    // summary the link gave up waits until the round has decided everything else
    // (fetchHungSummaries()).
    for (const std::uint32_t uid : putOffBefore) {
        if (putOff_.cut()) break;
        if (!putOff_.contains(uid) || putOff_.hungAt(uid) == PutOffMessages::Fetch::summary) continue;
        fetchPutOff(uid, out);
    }
    std::sort(out.summaries.begin(), out.summaries.end(),
              [](const MessageSummary& x, const MessageSummary& y) { return x.uid.value_or(0) < y.uid.value_or(0); });
    return out;
}

MonitorLoop::Fetched MonitorLoop::fetchHungSummaries(bool byTimer) {
    Fetched out;
    for (const std::uint32_t uid : putOff_.uids()) {
        if (putOff_.cut()) break;
        if (putOff_.hungAt(uid) != PutOffMessages::Fetch::summary) continue;
        if (putOff_.lone(uid) && !byTimer) continue;  // on the retry's own back-off
        // As for a text that stopped coming: its give-up counts once the server sent another
        // message since, which is asked for when none was. A probe that lost the connection
        // leaves the rest to the next connection, which the next command finds out.
        if (putOff_.giveUpUnweighed(uid) && !askBesides(PutOffMessages::Probe{uid, PutOffMessages::Fetch::summary})) break;
        if (putOff_.due(uid)) continue;  // recorded at the round's end
        fetchPutOff(uid, out);
    }
    return out;
}

void MonitorLoop::fetchPutOff(std::uint32_t uid, Fetched& out) {
    try {
        auto part = client_->fetchMessageSummaries(uid, uid, kBatchSize, stop_);
        putOff_.answered(UidRange{uid, uid}, part);
        if (lostFetchAt_ == uid) lostFetchAt_.reset();
        const bool there = std::any_of(part.begin(), part.end(), [&](const MessageSummary& s) { return s.uid == uid; });
        // Gone from the mailbox (another client moved it): nothing is left to decide.
        if (!there) putOff_.through(uid);
        out.summaries.insert(out.summaries.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    } catch (const std::exception& e) {
        if (stop_.stop_requested() || isAuthError(e)) throw;
        if (isServerRefusal(e)) {
            refused(uid, PutOffMessages::Fetch::summary, std::current_exception());
            return;
        }
        if (singleFetchFailed(uid, e)) out.summaries.push_back(summaryOfUid(uid));
    }
}

bool MonitorLoop::singleFetchFailed(std::uint32_t uid, const std::exception& error) {
    const bool connection = isConnectionError(error);
    if (connection && isLinkGiveUp(error)) {
        // Nothing (or too little) of its summary came: the link died, or the server stops
        // answering whenever it sends this message's summary. Put off, so that the next
        // connection decides the others first.
        logLine(kMonitorLoopTag, "The summary of UID %u stopped coming — it is asked for again after the other messages", uid);
        uids_.erase(uid);
        putOff_.gaveUp(uid, PutOffMessages::Fetch::summary, std::current_exception());
        throw;
    }
    const bool again = !connection || lostFetchAt_ == uid;
    if (connection) lostFetchAt_ = again ? std::nullopt : std::optional<std::uint32_t>(uid);
    if (again) {
        logLine(kMonitorLoopTag, "The summary of UID %u cannot be fetched: %@", uid, describe(error));
        unreadable_[uid] = std::current_exception();
        putOff_.through(uid);
    }
    if (connection) throw;
    return again;
}

MessageSummary MonitorLoop::summaryOfUid(std::uint32_t uid) {
    MessageSummary alone;
    alone.uid = uid;
    return alone;
}

bool MonitorLoop::refused(std::uint32_t uid, PutOffMessages::Fetch fetch, std::exception_ptr error,
                          std::optional<MessageSummary> summary) {
    uids_.erase(uid);
    return putOff_.refused(uid, fetch, std::move(error), std::move(summary));
}

bool MonitorLoop::endRound() {
    if (stop_.stop_requested()) return false;
    if (const std::optional<PutOffMessages::Probe> probe = putOff_.probe()) askBesides(*probe);
    bool recorded = false;
    for (const PutOffMessages::Due& due : putOff_.endRound()) {
        try {
            std::rethrow_exception(due.error);
        } catch (const std::exception& e) {
            const MessageSummary alone = summaryOfUid(due.uid);
            MessageTriage failed(agent_, accountId_, *client_, due.summary ? *due.summary : alone, stop_);
            if (due.givenUp && due.fetch == PutOffMessages::Fetch::summary) {
                logLine(kMonitorLoopTag,
                        "The server stopped sending the summary of UID %u %d times over %.0f minutes while it sent other "
                        "messages — recording it as failed: %@",
                        due.uid, due.refusals, due.seconds / 60, describe(e));
                failed.fail(AgentError::summaryGivenUp(accountId_, due.uid, e));
            } else if (due.givenUp) {
                logLine(kMonitorLoopTag,
                        "The server stopped sending UID %u %d times over %.0f minutes while it sent other messages — "
                        "recording it as failed: %@",
                        due.uid, due.refusals, due.seconds / 60, describe(e));
                failed.fail(AgentError::fetchGivenUp(accountId_, due.uid, e));
            } else {
                logLine(kMonitorLoopTag,
                        "The server refused UID %u %d times over %.0f minutes while it answered for other messages — "
                        "recording it as failed: %@",
                        due.uid, due.refusals, due.seconds / 60, describe(e));
                failed.fail(e);
            }
        }
        uids_.insert(due.uid);
        recorded = true;
    }
    return recorded;
}

bool MonitorLoop::askBesides(const PutOffMessages::Probe& probe) {
    const std::uint32_t uid = probe.uid;
    // Up to kBatchSize UIDs below it, and above it, short of a UID whose summary the link gave up
    // (which would silence the probe too).
    std::vector<UidRange> windows;
    {
        std::uint32_t low = uid > kBatchSize ? uid - kBatchSize : 1;
        std::uint32_t high = uid + std::min(kBatchSize, std::numeric_limits<std::uint32_t>::max() - uid);
        for (const std::uint32_t other : putOff_.uids()) {
            if (putOff_.hungAt(other) != PutOffMessages::Fetch::summary) continue;
            if (other < uid) low = std::max(low, other + 1);
            if (other > uid) high = std::min(high, other - 1);
        }
        if (uid > 1 && low < uid) windows.push_back(UidRange{low, uid - 1});
        if (high > uid) windows.push_back(UidRange{uid + 1, high});
    }
    try {
        if (probe.fetch == PutOffMessages::Fetch::summary && putOff_.hungAt(uid) == PutOffMessages::Fetch::summary) {
            // Its summary stopped coming: other messages' summaries show the server sends them.
            for (const UidRange& window : windows) {
                const auto summaries = client_->fetchMessageSummaries(window.first, window.last, kBatchSize, stop_);
                putOff_.answered(window, summaries);
                if (!summaries.empty()) return true;
            }
            return true;
        }
        if (probe.fetch == PutOffMessages::Fetch::summary) {
            const std::uint32_t neighbour = uid > 1 ? uid - 1 : uid + 1;
            const auto summaries = client_->fetchMessageSummaries(neighbour, neighbour, kBatchSize, stop_);
            putOff_.answered(UidRange{neighbour, neighbour}, summaries);
            return true;
        }
        // The smallest message there (the nearest of those alike) that is not put off itself: the
        // probe costs the server's allowance and this process's memory what that message weighs.
        const auto serveSmallest = [&](const std::vector<MessageSummary>& summaries) {
            const MessageSummary* chosen = nullptr;
            const auto weight = [uid](const MessageSummary& summary) {
                const std::uint32_t other = *summary.uid;
                return std::pair(summary.size.value_or(std::numeric_limits<std::uint32_t>::max()),
                                 other < uid ? uid - other : other - uid);
            };
            for (const MessageSummary& summary : summaries) {
                if (!summary.uid || *summary.uid == uid || putOff_.contains(*summary.uid) ||
                    unreadable_.contains(*summary.uid) || summary.hasFlag("\\Deleted"))
                    continue;
                if (!chosen || weight(summary) < weight(*chosen)) chosen = &summary;
            }
            if (!chosen) return false;
            client_->fetchRawMessage(*chosen->uid, stop_, chosen->size);
            putOff_.served(*chosen->uid);
            return true;
        };
        for (const UidRange& window : windows) {
            const auto summaries = client_->fetchMessageSummaries(window.first, window.last, kBatchSize, stop_);
            putOff_.answered(window, summaries);
            if (serveSmallest(summaries)) return true;
        }
        // No other message within those UIDs (an inbox whose mail mostly went to the archive):
        // the messages before it by position, however far their UIDs, else the one after it (a
        // position past the last message is refused, and the count is not known here).
        const MessageSummary* refusedSummary = putOff_.summaryOf(uid);
        const std::uint32_t position = refusedSummary ? refusedSummary->sequenceNumber : 0;
        if (position == 0) return true;
        if (position > 1 &&
            serveSmallest(client_->fetchSizesAt(position > kBatchSize ? position - kBatchSize : 1, position - 1, stop_)))
            return true;
        if (position < std::numeric_limits<std::uint32_t>::max())
            serveSmallest(client_->fetchSizesAt(position + 1, position + 1, stop_));
    } catch (const std::exception& e) {
        // Refused as well (or the connection is gone, which the next command finds out).
        return !stop_.stop_requested() && !isConnectionError(e) && !isAuthError(e);
    }
    return true;
}

std::uint32_t MonitorLoop::storedProgress(std::uint32_t mark) const {
    const std::optional<std::uint32_t> first = putOff_.first();
    return first ? std::min(mark, *first) : mark;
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
    MessageTriage triage(agent_, accountId_, *client_, summary, stop_, interruptedTriage_ == uid, lastMoveAttempt(uid));
    try {
        triage.run();
    } catch (const std::exception& e) {
        noteTriage(triage, uid);
        // Its text stopped coming (nothing else of the triage before it reads from the server):
        // the link died, or the server stops answering whenever it sends this message. Put off,
        // so that the next connection decides what came after it first.
        if (!triage.fetchedRaw() && isLinkGiveUp(e) && !stop_.stop_requested()) {
            logLine(kMonitorLoopTag, "The text of UID %u stopped coming — it is fetched again after the other messages", uid);
            uids_.erase(uid);
            putOff_.gaveUp(uid, PutOffMessages::Fetch::body, std::current_exception(), summary);
        }
        throw;
    } catch (...) {
        noteTriage(triage, uid);
        throw;
    }
    noteTriage(triage, uid);
    putOff_.through(uid);
    moveRefusals_.erase(uid);
    if (interruptedTriage_ == uid) interruptedTriage_.reset();
}

void MonitorLoop::noteTriage(const MessageTriage& triage, std::uint32_t uid) {
    if (triage.fetchedRaw()) {
        putOff_.served(uid);
        putOff_.through(uid);
    }
    if (triage.leftMovePending()) {
        unsettled_ = true;
        retryWanted_ = true;
        if (triage.toldArchived()) archivedUnrecorded_.insert(uid);
    }
}

void MonitorLoop::triageInterrupted(std::uint32_t uid, const std::exception& error) {
    // A link gone dead or too slow says nothing of the message by itself, and a loss of its own
    // before still counts. A message whose text it gave up is put off (triage()), and the mark
    // stays past it; one given up at its move is taken again.
    if (isLinkGiveUp(error)) {
        if (!putOff_.hung(uid)) putBack(uid);
        return;
    }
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
    putOff_.clear();
    moveRefusals_.clear();
    waiting_.forget();
}

void MonitorLoop::holdBack(std::uint32_t uid, const std::exception& error) {
    // Still in the inbox, undecided: the retry takes it again, and what followed it.
    putBack(uid);
    retryWanted_ = true;
    if (isMoveRefusedForNow(error)) countMoveRefusal(uid);
    const std::string message = localizedDescriptionOf(error);
    if (heldBack_ == message) return;
    heldBack_ = message;
    agent_.yield(TriageEvent::error(accountId_, message));
}

bool MonitorLoop::lastMoveAttempt(std::uint32_t uid) const {
    auto it = moveRefusals_.find(uid);
    return it != moveRefusals_.end() && it->second.nextFails(agent_.sleeper_.now());
}

void MonitorLoop::countMoveRefusal(std::uint32_t uid) { moveRefusals_[uid].add(agent_.sleeper_.now()); }

void MonitorLoop::putBack(std::uint32_t uid) {
    uids_.erase(uid);
    numbering_.putBack(uid);
}

void MonitorLoop::end() {
    // The client comes back only while the map still held this loop's own entry; otherwise
    // whoever took it out closes it.
    if (auto client = agent_.endMonitor(accountId_, generation_)) client->disconnect();
}

}  // namespace vt
