#include "triage/ArchiveMove.h"

#include "mail/MailServerError.h"
#include "platform/Log.h"
#include "records/PendingArchiveMoves.h"
#include "records/ProcessingLogManager.h"
#include "triage/ArchiveFolderAsks.h"
#include "triage/ArchiveFolderMissing.h"
#include "triage/EmailTriageAgent.h"
#include "triage/ErrorClassification.h"
#include "triage/IMAPClient.h"

namespace vt {

namespace {

constexpr std::string_view kArchiveMoveTag = "Vellumtide IMAP";

// A refusal of one of the commands that move the message: the MOVE, or the COPY, the flag and the
// expunge that stand in for it (after a COPY, the session sends only the rest next time).
bool isMoveCommandFailure(const std::exception& error) {
    const auto* mail = dynamic_cast<const MailServerError*>(&error);
    if (!mail) return false;
    using Kind = MailServerError::Kind;
    const Kind kind = mail->kind();
    return kind == Kind::moveFailed || kind == Kind::copyFailed || kind == Kind::storeFailed || kind == Kind::expungeFailed;
}

// The server's refusal behind a failed ask for the folder: the refused CREATE, or the failure itself.
const std::exception& askRefusalBehind(const std::exception& error) {
    if (const auto* missing = dynamic_cast<const ArchiveFolderMissing*>(&error)) return missing->refusal();
    return error;
}

}  // namespace

ArchiveMove::ArchiveMove(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::stop_token stop)
    : agent_(agent), accountId_(accountId), client_(client), stop_(std::move(stop)) {}

void ArchiveMove::findFolder(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::uint32_t uid,
                             std::stop_token stop) {
    if (!client.archiveMailboxName()) {
        if (std::optional<ArchiveFolderMissing> refused = agent.archiveFolderAsks_.inForce(accountId)) {
            logLine(kArchiveMoveTag, "No archive folder for UID %u (the server is asked again in %.0fs): %@", uid,
                    agent.archiveFolderAsks_.dueIn(accountId).value_or(0), refused->refusalText());
            agent.noteArchiveFolder(accountId, refused->refusalText());
            throw *refused;
        }
        try {
            client.findOrMakeArchiveMailbox(stop);
        } catch (const ArchiveFolderMissing& missing) {
            // Refused for the moment (a busy server): asked again as the caller's rules say.
            if (!isPassingServerRefusal(missing.refusal())) {
                agent.archiveFolderAsks_.refused(accountId, missing);
                agent.noteArchiveFolder(accountId, missing.refusalText());
            }
            throw;
        }
    }
    agent.archiveFolderAsks_.forget(accountId);
    agent.noteArchiveFolder(accountId, std::nullopt);
}

void ArchiveMove::toArchive(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::uint32_t uid,
                            std::stop_token stop) {
    findFolder(agent, accountId, client, uid, stop);
    const MailServerSession::MoveResult moved = client.moveToArchive(uid, stop);
    agent.noteArchivedStayInInbox(accountId, moved == MailServerSession::MoveResult::staysFlaggedDeleted);
}

ArchiveMove::Outcome ArchiveMove::send(std::uint32_t uid, const ProcessingLogEntry& entry, std::optional<UUID> replaces,
                                       bool lastAttempt) {
    record_ = PendingArchiveMove{accountId_, uid, 0, entry, std::move(replaces)};
    // The folder first: asking for it moves nothing, so nothing is kept for it.
    try {
        findFolder(agent_, accountId_, client_, uid, stop_);
    } catch (const std::exception& e) {
        if (stop_.stop_requested() || isConnectionError(e)) throw;
        failure_ = std::current_exception();
        const auto* missing = dynamic_cast<const ArchiveFolderMissing*>(&e);
        const bool forNow = isPassingServerRefusal(askRefusalBehind(e));
        if (missing && !forNow) return Outcome::folderMissing;
        return forNow && !lastAttempt ? Outcome::refusedForNow : Outcome::failed;
    }
    // Copied by an earlier move of it (this session's, or one the settling told it of): the record
    // says so from the start.
    record_.uidValidity = client_.selectedUidValidity();
    record_.copiedTo = client_.copiedTo(uid);
    try {
        agent_.pendingMoves_->add(record_);
    } catch (const std::exception& e) {
        logLine(kArchiveMoveTag, "Failed to keep the archive move of UID %u: %@ — leaving it in the inbox", uid,
                localizedDescriptionOf(e));
        failure_ = std::current_exception();
        return Outcome::notKept;
    }
    kept_ = true;
    MailServerSession::MoveResult moved = MailServerSession::MoveResult::removed;
    try {
        moved = client_.moveToArchive(uid, stop_);
    } catch (const std::exception& e) {
        // The server may have done it: the record stays for the settling. Copied before the rest
        // failed, it says where, so that what is left of the move never copies it again.
        const bool copied = keepCopy();
        if (stop_.stop_requested() || isConnectionError(e)) throw;
        failure_ = std::current_exception();
        if (!lastAttempt && isPassingServerRefusal(e) && isMoveCommandFailure(e)) {
            if (!copied) forget();
            return Outcome::refusedForNow;
        }
        return Outcome::failed;
    }
    agent_.noteArchivedStayInInbox(accountId_, moved == MailServerSession::MoveResult::staysFlaggedDeleted);
    if (agent_.onArchived_) agent_.onMainThread(agent_.onArchived_);
    return Outcome::moved;
}

bool ArchiveMove::record() {
    try {
        if (record_.replaces)
            agent_.processingLog_->replaceEntry(*record_.replaces, record_.entry);
        else
            agent_.processingLog_->addEntry(record_.entry);
    } catch (const std::exception& e) {
        logLine(kArchiveMoveTag, "Failed to log processing entry: %@", localizedDescriptionOf(e));
        return false;
    }
    forget();
    return true;
}

void ArchiveMove::abandon() { forget(); }

bool ArchiveMove::keepCopy() {
    std::optional<std::string> copiedTo = client_.copiedTo(record_.uid);
    if (!copiedTo) return false;
    if (record_.copiedTo == copiedTo) return true;
    record_.copiedTo = std::move(copiedTo);
    try {
        agent_.pendingMoves_->add(record_);
    } catch (const std::exception& e) {
        // The record as it was stays: what is left of the move may copy the message again.
        logLine(kArchiveMoveTag, "Failed to note that UID %u was copied to %@: %@", record_.uid, *record_.copiedTo,
                localizedDescriptionOf(e));
    }
    return true;
}

void ArchiveMove::forget() {
    if (!kept_) return;
    try {
        agent_.pendingMoves_->remove(accountId_, record_.uid);
        kept_ = false;
    } catch (const std::exception& e) {
        // Its entry is in the log (or its failure is), so the next settling drops it without
        // writing it again.
        logLine(kArchiveMoveTag, "Failed to forget the archive move of UID %u: %@", record_.uid, localizedDescriptionOf(e));
    }
}

}  // namespace vt
