#pragma once

#include "platform/Uuid.h"
#include "triage/IMAPClient.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace vt {

class EmailTriageAgent;
class MonitoringState;

// The monitor of one account (the body of the thread EmailTriageAgent::startMonitoring starts):
// IDLE on INBOX, a catch-up from the account's last processed UID after every IDLE start, a
// batch of new UIDs after every new-mail notice, reconnection after 2 s and then min(2^n, 60) s
// without a limit, and a stop for good on an authentication failure. It ends when its stop token
// is requested, on that failure, or when the decision maker has no model (the message in hand is
// left for the next start), and never throws.
class MonitorLoop {
public:
    static constexpr std::uint32_t kBatchSize = 10;
    static constexpr std::size_t kUidSetLimit = 500;
    static constexpr std::uint32_t kUidSetKeep = 200;
    static constexpr double kMaxBackoffSeconds = 60;
    static constexpr std::string_view kClosedReason = "Server closed connection";
    // The error of the entry of an archive move whose outcome the server can no longer show.
    static constexpr std::string_view kUnconfirmedMoveMessage =
        "The archive move could not be confirmed: the mailbox was renumbered";

    MonitorLoop(EmailTriageAgent& agent, const UUID& accountId, std::shared_ptr<IMAPClient> client,
                std::uint64_t generation, std::stop_token stop);

    void run() noexcept;

    // The defaults key under which the account's INBOX UIDVALIDITY is kept.
    static std::string uidValidityKey(const UUID& accountId);

    // After a batch: a set of more than kUidSetLimit handled UIDs keeps only those at or above
    // `next` − kUidSetKeep (`next` is above every UID in the set).
    static void trimHandledUids(std::set<std::uint32_t>& uids, std::uint32_t next);

private:
    enum class Next { startIdle, end };

    void loop();
    // Steps after a successful IDLE start; returns how the connection cycle went on.
    Next connectedCycle(const IMAPClient::IdleStart& idle);
    // Resets the mark when the server renumbered the mailbox's UIDs.
    void checkRenumbering(std::uint32_t uidValidity, std::uint32_t uidNext);
    // Settles the account's archive moves that were sent but never recorded: a move the server
    // did gets its entry, once; a message still in INBOX goes back to the catch-up, unless its
    // triage lost the connection twice in a row (its move was what broke): then its entry records
    // the move as failed, with the second loss's text, and the loop goes past it. false when a
    // failure went to `failure` (or the loop was stopped); what is left stays for the next start.
    bool settlePendingMoves(std::uint32_t uidValidity, Next& next);
    // The summaries of [from, to] in chunks of kBatchSize. A chunk the server or the parser
    // refuses is fetched again one UID at a time, and so, after the reconnection, is a chunk that
    // lost the connection twice in a row. A UID whose own fetch is refused, or loses the
    // connection twice in a row, becomes unreadable: it comes back as a summary of its UID alone
    // and is recorded as failed when its turn comes (triage()), never fetched again. Failures of
    // the connection, the login and the stop propagate.
    std::vector<MessageSummary> fetchSummaries(std::uint32_t from, std::uint32_t to);
    // processEmail, or the failed entry of an unreadable message; a message whose fetch lost the
    // connection the time before gets its last attempt.
    void triage(const MessageSummary& summary);
    // After a connection failure in the triage of `uid`: the first time it goes back to be taken
    // again; the second time in a row its last attempt recorded it (or, when its archive move was
    // what broke, the settling of that move will), and the loop goes past it.
    void triageInterrupted(std::uint32_t uid, const std::exception& error);
    // false: the catch-up failed in a way that goes to `failure` (already handled there).
    bool catchUp(std::uint32_t uidNext, Next& next);
    // One batch after a new-mail notice; false when it ended in `failure`.
    bool batch(std::uint32_t uidNext, Next& next);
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
    // min(2^attempt, 60) seconds.
    static double backOffSeconds(std::int64_t attempt);
    Next authenticationStop(const std::exception& error);
    // A message whose triage was interrupted goes back: catch-up takes it again.
    void putBack(std::uint32_t uid);
    // `uid` was left in the inbox because its archive move could not be recorded (`error`): it
    // goes back, and the failure is told and kept for the connected status (heldBack_).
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

    std::uint32_t lastUID_ = 0;
    std::set<std::uint32_t> uids_;
    std::int64_t attempt_ = 0;
    double delay_ = 0;
    // What failed in a row: the first UID of the summary fetch that last lost the connection, the
    // UIDs to fetch one at a time, the UIDs whose summary cannot be had (with why), and the UID
    // whose triage last lost the connection.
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
    std::shared_ptr<MonitoringState> state_;
};

}  // namespace vt
