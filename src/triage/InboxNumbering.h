#pragma once

#include "mail/MessageSummary.h"
#include "platform/Dates.h"
#include "platform/Uuid.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt {

class Defaults;

// The numbering of one account's INBOX as its monitor loop knows it, and the rules that follow a
// renumbering. It asks the server nothing: the loop tells what a SELECT (or an IDLE start) showed
// and what a search found, and asks where to go on from.
//
// - The mark is the lowest UID not yet taken into account: every UID below it was decided, left as
//   it was, or is put off (the put-off messages are the loop's: the account's stored progress
//   stays below the first of them). A run starts it at the account's last processed UID; 0 means
//   none yet, and the first start sets it to the next UID (nothing in the inbox is new). It moves
//   past each message taken, to where a fetch the server cut stopped, and back to a message that
//   is to be taken again.
// - The known UIDVALIDITY is that of a renumbering under way, else the stored one (defaults key
//   uidValidityKey()). A selection that gives a UIDVALIDITY shows a renumbering when one is known
//   and it is another. Where none is known, or none is given, only a next UID tells: one the
//   server reported below the mark is a renumbering; one guessed from the messages present (the
//   server gave none) never is, as it falls whenever the newest messages leave. An IDLE start
//   without a mark (the account's first) sees no renumbering.
// - Under the same numbering a guessed next UID below the mark is taken as the mark: nothing below
//   it is new.
// - An IDLE start that shows no renumbering, with none under way, stores the UIDVALIDITY it gives
//   when that is not the stored one (the first kept for the account, or one its first start found).
// - A renumbering seen drops whatever of an earlier one was under way, and is taken up from the
//   progress date. Without one, the mark goes to the next UID as on a first start, and the new
//   UIDVALIDITY is stored. With one, the renumbered range is every UID below the next UID at the
//   time, the mark goes to that next UID (what arrives from then on is new under any numbering),
//   and the loop searches the mailbox from the progress date less kSearchMarginSeconds (SEARCH
//   SINCE counts whole days by the server's calendar). A search the server refuses is asked for
//   again, from the same date, at every later round and start until one answers. The
//   UIDs it finds in the range bring the mark back to the first of them; the mark covers those
//   above already.
// - In the renumbered range, a message dated (INTERNALDATE) before the second of the progress
//   date the renumbering was taken up from, or without a date, arrived before it: it is left as it
//   is, only taken into account. INTERNALDATE has whole seconds, so one dated in that very second
//   may have arrived after the newest message taken into account: it is decided, unless the
//   processing log holds its Message-ID (the triage passes over it then, as over that newest one);
//   one without a Message-ID is decided, even were it that newest one.
// - A renumbering is finished once it was searched, the mark passed its range, and no put-off
//   message is left below the range's end: then the new UIDVALIDITY is stored. Until then every
//   start sees the renumbering again and takes it up from the progress date.
// - The loop stores the account's progress (its mark, below the first put-off UID) before it lets
//   this store a new UIDVALIDITY or a progress date: a run that stops between the two sees the
//   renumbering again, never an old progress under a new numbering. It stores it past a message
//   that arrived before a renumbering as past one decided: the last of a range may all be such,
//   and a progress left below them would have the next start take them for new mail.
// - The progress date is the newest INTERNALDATE of the messages taken into account, never later
//   than this machine's clock (a message dated ahead of it, by an import tool or a server clock
//   ahead, would have a later search start after the mail that arrived meanwhile), kept in whole
//   seconds since 1970 under progressDateKey(); read at a run's start (at most the clock's time
//   then), or, where none is kept, the account's last sync. A date taken is stored at the end of a
//   catch-up or batch, only when no message is put off (one put off may be older than what came
//   after it: the date waits until it is through) and no renumbering is under way (a later start
//   takes it up from the stored date, as this run did), and only when newer than the stored one. A
//   write the defaults refuse is logged and that date dropped: the next one taken is stored instead.
//   A message that arrived before a renumbering counts for none: taken up from the last sync, the
//   newest of those would become the progress date, and a later renumbering would decide it as
//   one of that very second.
//
// Not thread-safe: one object per monitor loop, used on its thread.
class InboxNumbering {
public:
    static constexpr double kSearchMarginSeconds = 86400;

    // What a SELECT, or an IDLE start, showed of the mailbox.
    struct Selection {
        std::uint32_t uidValidity = 0;  // 0: the server gave none
        std::uint32_t uidNext = 0;
        bool uidNextGuessed = false;    // guessed from the messages present: the server gave none
    };
    // What the loop goes on with after a selection.
    struct Seen {
        bool renumbered = false;
        std::uint32_t uidNext = 0;  // the next UID to work with
    };
    // How a renumbering is taken up now.
    struct TakeUp {
        // The progress date it is taken up from; nullopt: there is none, and the mark went to the
        // next UID (the loop stores that progress, then calls startedAgain()).
        std::optional<Date> since;
        // First seen under this UIDVALIDITY: the range was set and the mark went to its end.
        bool begun = false;
        // The loop searches the mailbox from searchFrom and tells searched() what it found.
        bool search = false;
        Date searchFrom;
    };

    // The defaults keys under which the account's INBOX UIDVALIDITY, and its progress date (whole
    // seconds since 1970), are kept.
    static std::string uidValidityKey(const UUID& accountId);
    static std::string progressDateKey(const UUID& accountId);

    // `now`: this machine's clock.
    InboxNumbering(Defaults& defaults, const UUID& accountId, std::function<Date()> now);

    // A run starts: the mark at the account's last processed UID (none: 0), the progress date as
    // stored.
    void start(std::optional<std::uint32_t> lastProcessedUID);

    std::uint32_t mark() const { return mark_; }
    // The first start of the account (no mark): the mark goes to `uidNext`.
    void startAt(std::uint32_t uidNext);
    // `uid` was taken into account (or passed by): the mark goes past it.
    void pass(std::uint32_t uid);
    // Nothing below `uid` is left to take: the mark goes up to it.
    void advanceTo(std::uint32_t uid);
    // `uid` is to be taken again: the mark goes back to it.
    void putBack(std::uint32_t uid);

    // An IDLE start's selection: whether it shows a renumbering (then what was under way is
    // dropped), and the next UID to work with; otherwise its UIDVALIDITY is stored as the rules say.
    Seen atStart(const Selection& selection);
    // A connected round's SELECT: as atStart(), but it stores nothing and a missing mark decides
    // nothing.
    Seen afterSelect(const Selection& selection);
    // Whether a renumbering taken up still waits for its search.
    bool searchPending() const { return renumbering_ && !renumbering_->searched; }

    // A renumbering seen, or one whose search is pending: takes it up with the mailbox's
    // `uidValidity` and `uidNext` (the one to work with), from the progress date (progressDate()).
    TakeUp takeUp(std::uint32_t uidValidity, std::uint32_t uidNext, std::optional<Date> lastSync);
    // After a takeUp() without a progress date, once the loop stored the mark as the account's
    // progress: the UIDVALIDITY is stored.
    void startedAgain(std::uint32_t uidValidity);
    // What the search of the renumbered mailbox found (UIDs ascending): returns how many are in
    // the range; the mark goes back to the first of them. The loop stores its progress, then calls
    // finishIfDone().
    std::size_t searched(std::vector<std::uint32_t> found);
    // After the search, a catch-up or a batch (and the account's progress stored): a renumbering
    // that is done is finished, its UIDVALIDITY stored. `firstPutOff`: the loop's first put-off UID.
    void finishIfDone(std::optional<std::uint32_t> firstPutOff);
    // Whether `summary` is of the renumbered range and dated before the second of the progress date
    // the renumbering was taken up from, or not dated: left as it is.
    bool arrivedBeforeRenumbering(const MessageSummary& summary) const;

    // The progress date: the stored one, else `lastSync`.
    std::optional<Date> progressDate(std::optional<Date> lastSync) const;
    // A message taken into account: its INTERNALDATE, at most the clock's time, may become the
    // progress date, unless it arrived before a renumbering.
    void taken(const MessageSummary& summary);
    // At the end of a catch-up or batch (and the account's progress stored): the newest date taken
    // is stored, unless a message is put off (`firstPutOff`) or it is not newer.
    void storeProgressDate(std::optional<std::uint32_t> firstPutOff);

private:
    // A renumbered INBOX being taken up: the messages below `until` (its next UID when the
    // renumbering was seen) are decided only when dated in the second of `after` or later.
    struct Renumbering {
        Date after;
        std::uint32_t until = 0;
        std::uint32_t uidValidity = 0;
        bool searched = false;
    };

    bool renumbered(const Selection& selection) const;
    std::uint32_t nextUidOf(const Selection& selection, bool renumbered) const;
    void storeUidValidity(std::uint32_t uidValidity);

    Defaults& defaults_;
    const UUID accountId_;
    const std::function<Date()> now_;
    std::uint32_t mark_ = 0;
    std::optional<Renumbering> renumbering_;
    std::optional<Date> progressDate_;  // as stored
    std::optional<Date> newestTaken_;   // not stored yet
};

}  // namespace vt
