#pragma once

#include "platform/Uuid.h"
#include "triage/PutOffMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace vt {

class ArchiveFolderAsks;

// The wait of one account's messages for an archive folder, and its rules, as the account's
// monitor loop goes round. A message decided for the archive while the account had no archive
// folder (the server refused to make one) stays in INBOX with its failed entry in the log and its
// wait on disk (ArchiveFolderWait, beside the pending moves) until it can be moved there. This asks
// the server nothing: the loop tells it what a round came to, for the round's ask and for each
// waiting message, and learns what follows.
//
// The ask for a folder:
// - A round looks at the waiting messages while the connection knows a folder, or while the
//   account's next ask for one is due (ArchiveFolderAsks). Then it asks for one (the folder list
//   again, then CREATE: ArchiveMove::findFolder()) once, for the first of them still in INBOX; the
//   ask's outcome stands for that one and every one after it. A connection that knows a folder
//   asks nothing.
// - Whatever ends a round in which the folder is still missing (the CREATE refused, for good or for
//   the moment, the folder list refused, INBOX's SELECT or a summary refused, the data folder full,
//   the connection lost, a round that broke off before it could ask), an ask that was due is put
//   off on the asks' pause, which doubles from a minute to an hour (roundEnded()). No round leaves
//   the ask due behind it: the loop's folder timer never asks for a pause of 0 s.
//
// What follows from an outcome (after()), for each waiting message:
//
//   outcome                                         its wait  its entry                 the retry
//   the round's ask: CREATE refused for good        stays     as it is                  -
//   the round's ask: refused for the moment         stays     as it is                  only without a
//     (folder list, CREATE), a refusal counted                                          refusal remembered
//   the connection or the login lost (the loop      stays     as it is                  -
//     reconnects; nothing counted)
//   moved                                           ends      archived (its move's      -
//                                                             record replaces it)
//   gone from INBOX, or renumbered                  ends      as it is                  -
//   its move's record not kept (the data folder)    stays     as it is                  comes back
//   its summary, MOVE, COPY, flag or expunge        stays     as it is                  comes back
//     refused for the moment, a refusal counted
//   ... the kRefusalsBeforeFailure-th refusal       ends      failed, in the server's   -
//     counted, kRefusedForSeconds or more after               words
//     the first
//   its move refused for good                       ends      failed, in the server's   -
//                                                             words
//
// A move's record is kept only from just before its MOVE (or COPY) is sent (ArchiveMove), and goes
// with an outcome other than moved once its entry says what happened (a record that says its
// message was copied, PendingArchiveMove::copiedTo, stays while the message waits): an ask that
// ends without a move leaves no record, so no later settling takes a message that left the inbox
// meanwhile for one it moved. A refusal counted for a message lasts until its wait ends; a
// renumbering forgets them all.
//
// Not thread-safe: one object per monitor loop, used on its thread.
class WaitingForArchive {
public:
    static constexpr int kRefusalsBeforeFailure = PutOffMessages::kRefusalsBeforeFailure;
    static constexpr double kRefusedForSeconds = PutOffMessages::kRefusedForSeconds;

    enum class Outcome {
        askRefusedForGood,  // the round's ask: the server refused to make the folder
        askRefusedForNow,   // the round's ask: the folder list or the CREATE refused for the moment
        lost,               // the connection or the login failed (or the loop was stopped)
        moved,
        gone,               // no longer in INBOX as it was decided, or the inbox was renumbered
        notKept,            // the data folder took no record of the move: nothing was sent
        refusedForNow,      // its summary, or a command of its move, refused for the moment
        refusedForGood,     // its move refused for good
    };
    // What follows for a waiting message.
    struct Then {
        bool waitEnds = false;
        bool recordFailed = false;  // its entry is told anew as failed, with the failure's words
        bool retry = false;         // the loop's retry comes back for it
        bool operator==(const Then&) const = default;
    };

    // `asks`: the agent's, which outlive this; `now`: seconds on the agent's monotonic clock.
    WaitingForArchive(ArchiveFolderAsks& asks, const UUID& accountId, std::function<double()> now);

    // Whether a round whose connection knows a folder (`folderKnown`) or not asks for one now.
    bool askNow(bool folderKnown) const;
    // What follows for the waiting `uid` from `outcome`: that of the round's ask, or its own.
    Then after(std::uint32_t uid, Outcome outcome);
    // A round ended, however, its connection knowing a folder or not, while messages wait
    // (`waiting`, asked only when it matters) or not: an ask that is due is put off.
    void roundEnded(bool folderKnown, const std::function<bool()>& waiting);
    // The seconds until the loop is to come back to ask for the folder (0 once due); nullopt when
    // the connection knows a folder, nothing waits, or no refusal is remembered.
    std::optional<double> askIn(bool folderKnown, const std::function<bool()>& waiting) const;
    // The inbox was renumbered: the refusals counted mean nothing any more.
    void forget() { refusals_.clear(); }

private:
    ArchiveFolderAsks& asks_;
    const UUID accountId_;
    const std::function<double()> now_;
    std::map<std::uint32_t, PutOffMessages::RefusalCount> refusals_;
};

}  // namespace vt
