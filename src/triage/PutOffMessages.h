#pragma once

#include "mail/MessageSummary.h"
#include "mail/UidRange.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vt {

// The messages of one account's INBOX whose fetch the server refused, put off to later rounds of
// the monitor loop, and the rules that weigh those refusals. A round is one catch-up or batch: the
// loop tells what the server answered and refused in it, and at its end learns which messages are
// to be recorded as failed.
//
// - A refused UID is put off: the account's stored progress stays below it, and every later round
//   asks for it again (its summary, then its body) until it has been through its triage, is gone
//   from the mailbox, or is recorded as failed.
// - Two refusals in a row of UIDs that were not put off before, with nothing answered between them,
//   cut the round: the server refuses whatever it is asked now, and the rest waits for the retry.
//   A refusal of a UID put off before says nothing of the server now and never cuts a round, so
//   new mail is decided while the put-off messages wait.
// - A refusal counts for its UID only when the server answered for another message in the same
//   round: for a refused summary, a fetch of other UIDs answered or another body served; for a
//   refused body, another message's body served (a server that refuses every body fails no
//   message). The refusals that cut a round never count. A UID's count lasts until it has been
//   through its triage: an answer to its summary alone does not clear it.
// - A UID whose refusals counted kRefusalsBeforeFailure times, the last at least kRefusedForSeconds
//   after the first, is due to be recorded as failed, once, with the server's words of the refusal
//   that made it due; it is no longer put off.
//
// Not thread-safe: one object per monitor loop, used on its thread.
class PutOffMessages {
public:
    static constexpr int kRefusalsBeforeFailure = 3;
    static constexpr double kRefusedForSeconds = 600;

    // What the server refused of a message.
    enum class Fetch { summary, body };

    // A message to record as failed now.
    struct Due {
        std::uint32_t uid = 0;
        std::exception_ptr error;               // the refusal that made it due
        std::optional<MessageSummary> summary;  // the last the server gave of it, if any
        int refusals = 0;
        double seconds = 0;                     // from the first counted refusal to the last
    };

    // What the round still lacks for its refusals to count, which the loop may ask the server for
    // before it ends the round: the summary of a UID other than `uid`, or the body of another
    // message than `uid` (a body answers for a refused summary as well).
    struct Probe {
        std::uint32_t uid = 0;
        Fetch fetch = Fetch::summary;
        bool operator==(const Probe&) const = default;
    };

    // `now`: seconds on the loop's monotonic clock (the back-off's).
    explicit PutOffMessages(std::function<double()> now);

    bool empty() const { return messages_.empty(); }
    bool contains(std::uint32_t uid) const { return messages_.contains(uid); }
    // The put-off UIDs, ascending.
    std::vector<std::uint32_t> uids() const;
    std::optional<std::uint32_t> first() const;
    // The first put-off UID above `uid`.
    std::optional<std::uint32_t> firstAbove(std::uint32_t uid) const;
    // The last summary the server gave of the put-off `uid`, if any.
    const MessageSummary* summaryOf(std::uint32_t uid) const;
    // The refusals counted for `uid` so far (0 when it is not put off).
    int refusals(std::uint32_t uid) const;

    // A catch-up or batch begins; what an earlier round left unended is dropped.
    void beginRound();
    // The server answered a summary fetch of `range` (whatever it held).
    void answered(UidRange range);
    // The server gave the body of `uid`.
    void served(std::uint32_t uid);
    // The server refused the summary or body of `uid`, with `error`: put off. `summary`: what the
    // server gave of it before (a refused body's). Returns whether this refusal cuts the round.
    bool refused(std::uint32_t uid, Fetch fetch, std::exception_ptr error,
                 std::optional<MessageSummary> summary = std::nullopt);
    // Whether the round was cut.
    bool cut() const { return round_.cut; }
    // What the loop could ask the server for so that a refusal of this round counts; none when
    // every refusal can be weighed already, or when the round was cut (the server refuses
    // whatever it is asked now).
    std::optional<Probe> probe() const;
    // Counts the round's refusals and returns the messages now due, which are no longer put off.
    std::vector<Due> endRound();

    // `uid` went through its triage (its body was served, or it needed none), or is gone from the
    // mailbox: no longer put off, and its count is forgotten.
    void through(std::uint32_t uid);
    // The mailbox was renumbered: every UID means something else now.
    void clear();

private:
    struct Message {
        int refusals = 0;
        double first = 0;
        std::optional<MessageSummary> summary;
    };
    struct Refusal {
        Fetch fetch = Fetch::summary;
        std::exception_ptr error;
    };
    struct Round {
        std::map<std::uint32_t, Refusal> refused;
        std::vector<UidRange> answered;
        std::set<std::uint32_t> served;
        // Refusals of UIDs not put off before, since the last answer; those that cut the round.
        std::vector<std::uint32_t> streak;
        std::set<std::uint32_t> cutBy;
        bool cut = false;
    };

    // Whether the round holds an answer for another message than `uid` that weighs a refusal of
    // `fetch`.
    bool answeredBesides(std::uint32_t uid, Fetch fetch) const;

    std::function<double()> now_;
    std::map<std::uint32_t, Message> messages_;
    Round round_;
};

}  // namespace vt
