#pragma once

#include "mail/UidRange.h"
#include "platform/Channel.h"
#include "platform/Dates.h"
#include "platform/Uuid.h"
#include "triage/IMAPClient.h"
#include "triage/InboxNumbering.h"
#include "triage/PutOffMessages.h"
#include "triage/WaitingForArchive.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vt {

class ArchiveMove;
class EmailTriageAgent;
class MessageTriage;
class MonitoringState;
struct ArchiveFolderWait;
struct PendingArchiveMove;
struct ProcessingLogEntry;

// The monitor of one account (the body of the thread EmailTriageAgent::startMonitoring starts):
// IDLE on INBOX, a catch-up from the account's last processed UID after every IDLE start, a
// batch of new UIDs after every new-mail notice, reconnection after 2 s and then min(2^n, 60) s
// without a limit, and a stop for good on an authentication failure. It ends when its stop token
// is requested, on that failure, or when the decision maker has no model (the message in hand is
// left for the next start), and never throws.
//
// What a connected round leaves undone that a later one can do is tried again on the back-off's
// own timer (2, 4, … 60 s on the agent's sleeper), or at the next notice, whichever comes first:
// a SELECT or a fetch the server refused (a busy server: the refusal is the command's, and the
// messages are decided once it answers; a message it refuses every time waits without holding
// back new mail, and is recorded as failed as PutOffMessages rules), a message whose text or
// summary the link gave up (asked for after every other message, and never by the catch-up, so
// that a server that stops answering whenever it sends that one holds back nothing; recorded as
// failed by the same rules), a message held back because its archive move could not be recorded,
// an archive move whose log entry could not be written. A chunk of summaries that lost the
// connection twice in a row, or was given up twice in a row for the link, is asked for one UID at
// a time. While the retry has nothing to do but ask again for messages the link gave up with
// nothing else served between two give-ups (lone: PutOffMessages), its back-off goes on to
// kMaxLoneRetrySeconds, and a notice does not ask for them (unless the mail it brings is served
// first): a message the server never finishes on an otherwise quiet inbox costs one attempt an
// hour, not one a minute.
//
// Where the loop goes on from, and what a renumbered INBOX (a new UIDVALIDITY) leaves to take up,
// InboxNumbering rules: the loop searches the renumbered inbox for what arrived after the newest
// message it took into account, and decides those messages that the log does not hold, none older,
// none twice.
class MonitorLoop {
public:
    static constexpr std::uint32_t kBatchSize = 10;
    static constexpr std::size_t kUidSetLimit = 500;
    static constexpr std::uint32_t kUidSetKeep = 200;
    static constexpr double kMaxBackoffSeconds = 60;
    // The longest wait of the retry while its only business is lone hung messages.
    static constexpr double kMaxLoneRetrySeconds = 3600;
    static constexpr std::string_view kClosedReason = "Server closed connection";
    // The error of the entry of an archive move whose outcome the server can no longer show.
    static constexpr std::string_view kUnconfirmedMoveMessage =
        "The archive move could not be confirmed: the mailbox was renumbered";
    // A UID whose fetch the server refuses alone (while it answers for other messages in the same
    // round: PutOffMessages), or stops answering on in its text or its summary (while it sends
    // other messages after), or whose archive move it refuses for the moment, is recorded as failed
    // once it was refused so at least this many times, the last at least kRefusedForSeconds after
    // the first.
    static constexpr int kRefusalsBeforeFailure = PutOffMessages::kRefusalsBeforeFailure;
    static constexpr double kRefusedForSeconds = PutOffMessages::kRefusedForSeconds;

    MonitorLoop(EmailTriageAgent& agent, const UUID& accountId, std::shared_ptr<IMAPClient> client,
                std::uint64_t generation, std::stop_token stop);

    void run() noexcept;

    // The defaults keys of the account's INBOX UIDVALIDITY and progress date (InboxNumbering).
    static std::string uidValidityKey(const UUID& accountId) { return InboxNumbering::uidValidityKey(accountId); }
    static std::string progressDateKey(const UUID& accountId) { return InboxNumbering::progressDateKey(accountId); }

    // After a batch: a set of more than kUidSetLimit handled UIDs keeps only those at or above
    // `next` − kUidSetKeep (`next` is above every UID in the set).
    static void trimHandledUids(std::set<std::uint32_t>& uids, std::uint32_t next);

private:
    enum class Next { startIdle, end };
    // How a wait for the next notice ended.
    enum class Wake { notice, timer, closed, stopped };

    // The summaries of one fetch: ascending UIDs, and where the server's refusals stopped it
    // ([stoppedAt, to] was not asked for).
    struct Fetched {
        std::vector<MessageSummary> summaries;
        std::optional<std::uint32_t> stoppedAt;
    };

    void loop();
    // Steps after a successful IDLE start; returns how the connection cycle went on.
    Next connectedCycle(const IMAPClient::IdleStart& idle);
    // The next notice (`notice` set), or, with `retryIn`, the end of that many seconds on the
    // agent's sleeper; `closed` when the stream ended.
    Wake awaitNotice(Channel<NewEmailEvent>& events, std::optional<double> retryIn, std::optional<NewEmailEvent>& notice);
    // After a notice (`notice`), the retry's timer (`byRetry`: lone hung messages are asked for
    // too) or the archive folder's: what is left of the archive moves, SELECT, the new and the
    // put-off UIDs. false when it ended in `failure` (or the loop was stopped).
    bool connectedRound(const std::optional<NewEmailEvent>& notice, bool byRetry, Next& next);
    // The account's messages that wait for an archive folder (ArchiveFolderWait, kept on disk), by
    // the wait's rules (WaitingForArchive): once its archive folder is known (or, with `listAgain`,
    // when the ask for one is due: the round's one ask, for the first of them still in INBOX, found
    // or made one), each still in INBOX under the UIDVALIDITY it was decided under is moved there
    // (ArchiveMove) and its failed entry replaced by the archived one; one gone from the inbox, or
    // renumbered, waits no more. Each is tried on its own. false when a failure went to `failure`.
    bool moveWaitingForArchive(bool listAgain, Next& next);
    // What follows from `outcome` for the waiting message (WaitingForArchive::after()): its entry
    // told anew as failed with `error`'s words, the record of its `move` forgotten, its wait ended,
    // the retry wanted.
    void follow(const ArchiveFolderWait& wait, WaitingForArchive::Outcome outcome, const std::exception* error = nullptr,
                ArchiveMove* move = nullptr);
    // The entry of a message that waited, told anew: archived now (no `error`), or failed with `error`.
    ProcessingLogEntry retoldEntry(const ProcessingLogEntry& failed, std::optional<std::string> error) const;
    // A round ended, however: a due ask for the archive folder that messages wait for is put off.
    void archiveRoundEnded();
    // Whether any of the account's messages waits for an archive folder (read from disk).
    bool anyWaitingForArchive() const;
    // After a connected round or the catch-up: whether and when the next retry comes.
    void scheduleRetry(bool afterTimer);
    // The seconds until the server, which refused to make the archive folder that messages wait
    // for, is to be asked again; nullopt when nothing waits for that (WaitingForArchive::askIn()).
    std::optional<double> archiveFolderAskIn() const;
    // At the end of a catch-up or batch: the put-off messages want the retry (loneRetryWanted_
    // when all of them are lone).
    void wantRetryForPutOff();

    // A renumbering seen: the handled UIDs and what failed under the old numbering are forgotten.
    void forgetNumbering();
    // Takes up a renumbering seen, or one whose search is pending (InboxNumbering::takeUp): searches
    // the renumbered mailbox, and stores the account's progress before the numbering stores the new
    // UIDVALIDITY. `markBefore`: the mark before the renumbering was seen, for the log. A search the
    // server refuses is tried again later (what arrives meanwhile is decided). false when a failure
    // went to `failure`.
    bool takeUpRenumbering(std::uint32_t uidValidity, std::uint32_t uidNext, std::uint32_t markBefore, Next& next);
    // The account's last sync, which stands for the progress date while none is kept.
    std::optional<Date> lastSyncDate() const;

    // Settles the account's archive moves that were sent but never recorded: a move the server
    // did gets its entry, once; a message still in INBOX goes back to the catch-up, unless its
    // triage lost the connection twice in a row (its move was what broke): then its entry records
    // the move as failed, with the second loss's text, and the loop goes past it. A settling the
    // log cannot take stays pending (a failed verdict kept with the move), to be tried again by
    // the retry. false when a failure went to `failure` (or the loop was stopped).
    bool settlePendingMoves(std::uint32_t uidValidity, Next& next);
    // Finishes a pending move that stopped after its copy (PendingArchiveMove::copiedTo), with the
    // message still in the inbox: it is flagged and expunged, not copied again, and its entry
    // written. nullopt once it is done, or left for the retry (its uid put in `left`); otherwise
    // the failure's words, for its entry.
    std::optional<std::string> finishCopiedMove(const PendingArchiveMove& move, std::set<std::uint32_t>& left);
    // The failed verdict of a given-up move whose entry the log could not take, kept in its
    // pending record so that no later start takes the message for one never moved.
    void keepFailedVerdict(const PendingArchiveMove& move, const ProcessingLogEntry& failed);

    // The summaries of [from, to] in chunks of kBatchSize, and of the UIDs put off before, one at
    // a time (but for those whose summary the link gave up: fetchHungSummaries()). A chunk the
    // server or the parser refuses is fetched again one UID at a time, and so, after the
    // reconnection, is a chunk that lost the connection, or was given up for its link
    // (isLinkGiveUp), twice in a row. A UID whose own fetch the parser refuses, or loses the
    // connection twice in a row, becomes unreadable: it comes back as a summary of its UID alone
    // and is recorded as failed when its turn comes (triage()). A UID whose own fetch is given up
    // for its link is put off, hung (PutOffMessages::gaveUp), and the give-up propagates. A UID
    // whose own fetch the server refuses is put off (refused()); a refusal that cuts the round
    // stops the fetch. A put-off UID the server no longer has is forgotten. Failures of the
    // connection, the login and the stop propagate.
    Fetched fetchSummaries(std::uint32_t from, std::uint32_t to);
    // For a connected round, once it decided everything else: the summaries of the UIDs whose
    // summary the link gave up, one at a time, ascending; a lone one only by the retry's timer
    // (`byTimer`). An unweighed give-up first has another message's summary asked for
    // (askBesides()); a UID due by a give-up is left to the round's end. As fetchSummaries() for
    // each UID's failures.
    Fetched fetchHungSummaries(bool byTimer);
    // The summary of the put-off `uid` alone, into `out`; as fetchSummaries() for its failures.
    void fetchPutOff(std::uint32_t uid, Fetched& out);
    // A fetch of `uid` alone failed otherwise than by the server's refusal (called in the catch
    // block): given up for the link, it is put off, hung; lost the second time in a row, or refused
    // by the parser, it becomes unreadable (true). Rethrows the connection's failures.
    bool singleFetchFailed(std::uint32_t uid, const std::exception& error);
    static MessageSummary summaryOfUid(std::uint32_t uid);
    // The server refused the summary of `uid`, or with `summary` its raw message: put off. Returns
    // whether the refusal cuts the round.
    bool refused(std::uint32_t uid, PutOffMessages::Fetch fetch, std::exception_ptr error,
                 std::optional<MessageSummary> summary = std::nullopt);
    // The end of a catch-up or batch: what the round lacks for its refusals to be weighed is asked
    // for (askBesides()), and each put-off message that is due is recorded as failed, once, with
    // the server's words. Returns whether it recorded one (the progress may move on).
    bool endRound();
    // Asks the server for another message than the probe's UID: a neighbour's summary; for a UID
    // whose summary the link gave up, the summaries of the kBatchSize UIDs below it, else above
    // it, until one holds a message; or the body of the nearest message among the kBatchSize UIDs
    // below it (else above it) that is neither put off nor flagged deleted. Those UIDs stop short
    // of any whose summary the link gave up. A refusal, or a failure of the connection (which the
    // next command finds out), leaves the round as it was. false when the connection failed (or
    // the loop was stopped).
    bool askBesides(const PutOffMessages::Probe& probe);
    // The stored progress for a mark: below the first put-off UID.
    std::uint32_t storedProgress(std::uint32_t mark) const;

    // processEmail, or the failed entry of an unreadable message; a message whose fetch lost the
    // connection the time before gets its last attempt. A message whose text the link gives up is
    // put off, hung (PutOffMessages::gaveUp), and asked for after the other messages.
    void triage(const MessageSummary& summary);
    // What a triage showed: whether the server answered its raw fetch, whether its move is left
    // for the settling (and whether the shell was told of the move already).
    void noteTriage(const MessageTriage& triage, std::uint32_t uid);
    // After a connection failure in the triage of `uid`: the first time it goes back to be taken
    // again; the second time in a row its last attempt recorded it (or, when its archive move was
    // what broke, the settling of that move will), and the loop goes past it. A connection given
    // up for its link (isLinkGiveUp) counts for nothing here: a message whose text it gave up is
    // put off (triage()), one whose move it gave up goes back.
    void triageInterrupted(std::uint32_t uid, const std::exception& error);
    // false: the catch-up failed in a way that goes to `failure` (already handled there).
    bool catchUp(std::uint32_t uidNext, Next& next);
    // One batch after a new-mail notice or (`byTimer`) the retry timer; false when it ended in
    // `failure`. A message the link gave up before comes after the others; a lone one only by the
    // timer.
    bool batch(std::uint32_t uidNext, bool byTimer, Next& next);
    // A failure of the connection cycle: authentication ends the loop, anything else backs off.
    Next failure(const std::exception& error);
    // Whether `error` ends this run of the connection cycle (the loop was stopped, or the login
    // or the connection failed: `next` then says what follows); false for a failure of one step.
    bool endsThisRun(const std::exception& error, Next& next);
    // Backs off and reconnects; a token refresh that fails without refusing the grant, and stored
    // credentials that cannot be read while the session's token runs out, back off again (the
    // attempt counted) rather than letting the old session log in with that token.
    Next backOffAndReconnect();
    // Whether the client's session logged in with an access token that expires within the
    // refresh margin or already has.
    bool sessionTokenRunsOut() const;
    // Keeps the server's words of a login it refused for now (isPassingLoginRefusal), for the
    // reconnecting status; another failure clears them.
    void noteLoginFailure(const std::exception& error);
    // min(2^attempt, cap) seconds.
    static double backOffSeconds(std::int64_t attempt, double cap = kMaxBackoffSeconds);
    Next authenticationStop(const std::exception& error);
    // A message whose triage was interrupted goes back: catch-up takes it again.
    void putBack(std::uint32_t uid);
    // Whether the server refused the archive move of `uid` for the moment so often and so long
    // that a refusal now is the message's failure; countMoveRefusal() counts one.
    bool lastMoveAttempt(std::uint32_t uid) const;
    void countMoveRefusal(std::uint32_t uid);
    // `uid` was left in the inbox because its archive move could not be recorded or the server
    // refused it for the moment (`error`): it goes back, to be tried again on the retry timer, and
    // the failure is told (once for as long as it lasts) and kept for the connected status
    // (heldBack_). A refusal is counted: the move refused kRefusalsBeforeFailure times over
    // kRefusedForSeconds is recorded as failed at the next refusal.
    void holdBack(std::uint32_t uid, const std::exception& error);
    // The decision maker found no model file: this loop ends, and whoever starts the accounts
    // once a model is in place is told (EmailTriageAgent::Options::onModelUnavailable).
    void modelUnavailable();
    // The numbering changed: what failed under the old one means nothing any more.
    void forgetFailures();
    void end();

    EmailTriageAgent& agent_;
    const UUID accountId_;
    const std::shared_ptr<IMAPClient> client_;
    const std::uint64_t generation_;
    const std::stop_token stop_;

    // The mark (the lowest UID not yet taken into account), the renumbering under way, the
    // progress date.
    InboxNumbering numbering_;
    std::set<std::uint32_t> uids_;
    std::int64_t attempt_ = 0;
    double delay_ = 0;
    // What failed in a row: the first UID of the summary fetch that last lost the connection (or,
    // a chunk, was given up for the link), the UIDs to fetch one at a time, the UIDs whose summary
    // cannot be had (with why), and the UID whose triage last lost the connection.
    std::optional<std::uint32_t> lostFetchAt_;
    std::optional<UidRange> narrowed_;
    std::map<std::uint32_t, std::exception_ptr> unreadable_;
    std::optional<std::uint32_t> interruptedTriage_;
    // The UIDs whose triage lost the connection twice in a row, with the second loss's text: a
    // pending archive move of one of them that did not happen is recorded as failed.
    std::map<std::uint32_t, std::string> givenUpMoves_;
    // The failure that left a message of the last catch-up or batch in the inbox (its archive
    // move could not be recorded), shown with the connected status until a batch goes through.
    std::optional<std::string> heldBack_;
    // The last login the server refused for now, as the user reads it, until a login succeeds.
    std::optional<std::string> loginRefusal_;
    // The UIDs the server refused to fetch, or whose fetch the link gave up, below the mark or not:
    // fetched again, one at a time, by later rounds; the account's stored progress stays below the
    // first of them.
    PutOffMessages putOff_;
    // The UIDs whose archive move the server refused for the moment (after their triage), on the
    // agent's sleeper clock.
    std::map<std::uint32_t, PutOffMessages::RefusalCount> moveRefusals_;
    // The account's messages that wait for an archive folder: the refusals counted, the asks.
    WaitingForArchive waiting_;
    // Whether the round under way left something for the retry (only lone hung messages:
    // loneRetryWanted_); the retry's own back-off.
    bool retryWanted_ = false;
    bool loneRetryWanted_ = false;
    std::int64_t retryAttempt_ = 0;
    // An archive move was made (or settled) whose entry the log could not take; the UIDs whose
    // triage in this run made the move and told the shell already.
    bool unsettled_ = false;
    std::set<std::uint32_t> archivedUnrecorded_;
    std::shared_ptr<MonitoringState> state_;
};

}  // namespace vt
