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
// - A UID whose body the link gave up (nothing of it came for the read time-out, or too little:
//   the connection is gone) is put off as well, and is hung: the loop asks for its body after
//   every other message, so a server that stops answering whenever it sends one message holds back
//   none of the others. From the client's side that server looks just like a link that died in the
//   middle of the message, so the give-up counts only once the server served another message's
//   body after it (on a later connection: the link evidently works); a give-up followed by another
//   one, with no body served between them, says nothing of the message and is dropped. A hung UID
//   whose body is served is through, its count forgotten.
// - A UID whose summary, asked for alone, the link gave up is put off and hung in the same way: the
//   loop asks for its summary after every other message (and never before the others of its
//   round are decided). Its give-up counts once the server served another message's summary (an
//   answer that held another message) or body after it, and is dropped as above when a second
//   one comes with nothing served between them. A summary of it that comes ends its hang; its
//   count lasts until it has been through its triage.
// - A hung UID whose give-up was dropped, and not counted since, is lone: nothing shows that the
//   server serves other messages (there are none to serve, or the link stays dead), so asking for
//   it again says nothing and costs what the server sends of it each time; the loop asks for it on
//   a back-off of its own. Anything served that weighs its give-up ends that.
// - A UID whose refusals and give-ups counted kRefusalsBeforeFailure times, the last at least
//   kRefusedForSeconds after the first, is due to be recorded as failed, once, with the server's
//   words of the refusal (or the give-up) that made it due; it is no longer put off.
//
// Not thread-safe: one object per monitor loop, used on its thread.
class PutOffMessages {
public:
    static constexpr int kRefusalsBeforeFailure = 3;
    static constexpr double kRefusedForSeconds = 600;

    // The refusals for the moment counted for one message, and the rule that makes them its
    // failure: kRefusalsBeforeFailure of them, the last at least kRefusedForSeconds after the
    // first. The monitor loop's other counts (a decided message's archive move, a message waiting
    // for an archive folder) go by it too.
    struct RefusalCount {
        int count = 0;
        double first = 0;  // when the first was counted, on the caller's clock
        // Counts one at `now`: whether the count makes them the message's failure.
        bool add(double now);
        // Whether one more at `now` would.
        bool nextFails(double now) const;
    };

    // What the server refused of a message.
    enum class Fetch { summary, body };

    // A message to record as failed now.
    struct Due {
        std::uint32_t uid = 0;
        std::exception_ptr error;               // the refusal, or the link's give-up, that made it due
        std::optional<MessageSummary> summary;  // the last the server gave of it, if any
        int refusals = 0;                       // the refusals and give-ups counted
        double seconds = 0;                     // from the first counted to the last
        bool givenUp = false;                   // made due by a give-up
        Fetch fetch = Fetch::summary;           // what was refused or given up last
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
    // The server answered a summary fetch of `range` (whatever it held), with `held` the summaries
    // it gave: one of a hung UID ends its hang of the summary, and any weighs the give-ups of the
    // summaries of the other hung messages.
    void answered(UidRange range, const std::vector<MessageSummary>& held = {});
    // The server gave the body of `uid`: the give-ups of the other hung messages count.
    void served(std::uint32_t uid);
    // The server refused the summary or body of `uid`, with `error`: put off (a hung UID is hung no
    // more once the server refuses its body, or what the link gave up). `summary`: what the server
    // gave of it before (a refused body's). Returns whether this refusal cuts the round.
    bool refused(std::uint32_t uid, Fetch fetch, std::exception_ptr error,
                 std::optional<MessageSummary> summary = std::nullopt);
    // The link gave up the fetch of the summary or body of `uid` (`error`; `summary`: what the
    // server gave of it before, a body's): put off and hung, its give-up waiting for something
    // else served to be weighed. Cuts nothing: the connection is gone anyway.
    void gaveUp(std::uint32_t uid, Fetch fetch, std::exception_ptr error,
                std::optional<MessageSummary> summary = std::nullopt);
    // Whether the summary or body of the put-off `uid` was last given up by the link: asked for
    // after the other messages.
    bool hung(std::uint32_t uid) const { return hungAt(uid).has_value(); }
    // What of the put-off `uid` the link gave up last, while it is hung.
    std::optional<Fetch> hungAt(std::uint32_t uid) const;
    // Whether the hung `uid` is lone: its give-up was dropped for want of anything else served,
    // and nothing served since.
    bool lone(std::uint32_t uid) const;
    // Whether there are put-off messages and every one of them is lone.
    bool onlyLone() const;
    // Whether the last give-up of the hung `uid` still waits for something else served (another
    // message's body; for a summary, its summary as well): before it is asked for again, the loop
    // asks for that, or the give-up says nothing.
    bool giveUpUnweighed(std::uint32_t uid) const;
    // Whether `uid` is due by a give-up: not to be fetched again, but recorded at the round's end.
    bool due(std::uint32_t uid) const;
    // Whether the round was cut.
    bool cut() const { return round_.cut; }
    // What the loop could ask the server for so that a refusal of this round counts; none when
    // every refusal can be weighed already, or when the round was cut (the server refuses
    // whatever it is asked now).
    std::optional<Probe> probe() const;
    // Counts the round's refusals and returns the messages now due (by those or by a give-up
    // weighed meanwhile), which are no longer put off.
    std::vector<Due> endRound();

    // `uid` went through its triage (its body was served, or it needed none), or is gone from the
    // mailbox: no longer put off, and its count is forgotten.
    void through(std::uint32_t uid);
    // The mailbox was renumbered: every UID means something else now.
    void clear();

private:
    struct Message {
        RefusalCount refused;
        std::optional<MessageSummary> summary;
        std::optional<Fetch> hung;
        std::exception_ptr unweighedGiveUp;  // the last give-up, until something else is served
        int dropped = 0;                     // give-ups dropped since one was counted
        std::optional<Due> due;              // made due by a give-up, until the round's end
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
    // Counts a refusal or give-up (`error`, of `fetch`) of `message` now; the message when that
    // makes it due.
    std::optional<Due> count(std::uint32_t uid, Message& message, std::exception_ptr error, bool givenUp, Fetch fetch);
    // Counts the waiting give-up of the hung `message` (something else was served).
    void weigh(std::uint32_t uid, Message& message);
    // The server answered for what of `message` hung: it is hung no more, its give-ups forgotten.
    static void endHang(Message& message);
    static bool isLone(const Message& message);

    std::function<double()> now_;
    std::map<std::uint32_t, Message> messages_;
    Round round_;
};

}  // namespace vt
