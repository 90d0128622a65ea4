#pragma once

#include "platform/Uuid.h"
#include "records/PendingArchiveMoves.h"
#include "records/ProcessingLogEntry.h"
#include "triage/ArchiveFolderMissing.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>

namespace vt {

class EmailTriageAgent;
class IMAPClient;

// The one road of an INBOX message of one account to the account's archive folder: the move of a
// message just decided (MessageTriage) and the move of one that waited for an archive folder
// (MonitorLoop) take it, with one set of rules for what the server answers.
//
// - The folder comes first (findFolder()): the one the connection knows, else the one the server
//   lists or makes. While the account's server refused to make one and the next ask is not due
//   (ArchiveFolderAsks), nothing is sent: folderMissing, with the refusal remembered. A CREATE
//   refused for good is remembered (folderMissing); the folder list or the CREATE refused for the
//   moment is refusedForNow, unless it is the last attempt (failed). An ask sends no move and keeps
//   no record: nothing is left for a later settling to take for a move.
// - Then, just before the MOVE (or the COPY) is sent, the move is kept durably
//   (PendingArchiveMoves) with the entry the log is to hold once it is done, and the entry that one
//   stands in for. A move that cannot be kept is not sent (notKept): the message could end up
//   archived with no entry.
// - Done (moved): whether the message stays in the inbox flagged deleted is noted
//   (EmailTriageAgent::noteArchivedStayInInbox: no failure) and the shell told (onArchived); the
//   record stays until record() has written the entry.
// - A failure of the connection, or of a call stopped through the stop token, propagates; once the
//   move was sent, with the record kept: the server may have done the move, and the account's next
//   IDLE start settles it from what the server shows.
// - The server's refusal for the moment (isPassingServerRefusal) of the MOVE, or of the COPY, the
//   flag or the expunge that stand in for it: refusedForNow, its record forgotten, unless it is
//   the last attempt. Refused after the COPY, the message is in the archive folder and still in
//   the inbox (flagged deleted, perhaps): the session's next move of it only flags and expunges
//   it (IMAPClient::awaitsRemoval), so it is not copied twice; and the record stays, saying where
//   the message was copied (PendingArchiveMove::copiedTo), so that after a quit or a lost link the
//   next settling finishes the move the same way (IMAPClient::rememberCopied). So does a
//   connection lost after the COPY. A record so kept goes with the entry that says what became
//   of the message (record(), abandon()).
// - Anything else (authentication included, and a refusal for the moment at the last attempt):
//   failed, with the record kept until the caller has written what the message's entry is to say
//   and calls abandon(): a process that ends in between leaves a record that the next settling
//   finds undone, so that the message is not left without an entry.
//
// One object per move, used once, on the caller's thread.
class ArchiveMove {
public:
    enum class Outcome { moved, notKept, refusedForNow, folderMissing, failed };

    ArchiveMove(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::stop_token stop);

    // Keeps and sends the move of `uid` (INBOX selected on `client`), to be recorded as `entry`,
    // in place of the entry `replaces` when given. `lastAttempt`: the server refused this move
    // for the moment so often before that a refusal now is the message's failure.
    Outcome send(std::uint32_t uid, const ProcessingLogEntry& entry, std::optional<UUID> replaces = std::nullopt,
                 bool lastAttempt = false);
    // Why an outcome other than `moved` came.
    const std::exception_ptr& failure() const { return failure_; }
    // After `moved`: writes the entry into the log (in place of the one it replaces) and forgets
    // the record. false when the log could not take it (logged): the record stays, and a later
    // settling writes the entry once.
    bool record();
    // After folderMissing or failed, once the message's entry says so: forgets the record.
    void abandon();
    // Whether the move's record is kept (the move sent and not yet recorded).
    bool kept() const { return kept_; }

    // The account's archive folder on `client`, by the asks' rules: the one it knows, else found or
    // made (IMAPClient::findOrMakeArchiveMailbox). While the server's refusal to make one is
    // remembered and the next ask is not due, nothing is sent and that refusal is thrown. A CREATE
    // refused for good is remembered and told as the account's archive problem; a folder known,
    // found or made forgets the refusal and clears the problem. Throws what the ask throws
    // (`uid`: the message it is for, for the log).
    static void findFolder(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::uint32_t uid,
                           std::stop_token stop);
    // The move alone, on a connection with no record kept (EmailTriageAgent::archiveEmail), by the
    // same rules for the folder (findFolder()), and the same note of archived messages that stay in
    // the inbox. Throws what the move throws, the remembered ArchiveFolderMissing included.
    static void toArchive(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::uint32_t uid,
                          std::stop_token stop);

private:
    void forget();
    // After a failed move: whether the session copied the message, noted in the record when so.
    bool keepCopy();

    EmailTriageAgent& agent_;
    const UUID accountId_;
    IMAPClient& client_;
    const std::stop_token stop_;

    // The move as it is kept: the message, the entry to write once it is done, the entry that one
    // stands in for, and where the message was copied.
    PendingArchiveMove record_;
    std::exception_ptr failure_;
    bool kept_ = false;
};

}  // namespace vt
