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

// A failed archive move that left the archive folder as it was: the MOVE or the COPY failed, not
// the flagging or expunging after a COPY; or there was no archive folder to move to.
bool leftArchiveFolderAsItWas(const std::exception& error) {
    if (dynamic_cast<const ArchiveFolderMissing*>(&error)) return true;
    const auto* mail = dynamic_cast<const MailServerError*>(&error);
    return mail && (mail->kind() == MailServerError::Kind::moveFailed || mail->kind() == MailServerError::Kind::copyFailed);
}

// The server's refusal behind a failed move: the refused CREATE of a missing archive folder, or
// the failure itself.
const std::exception& moveRefusalBehind(const std::exception& error) {
    if (const auto* missing = dynamic_cast<const ArchiveFolderMissing*>(&error)) return missing->refusal();
    return error;
}

}  // namespace

ArchiveMove::ArchiveMove(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::stop_token stop)
    : agent_(agent), accountId_(accountId), client_(client), stop_(std::move(stop)) {}

std::optional<ArchiveFolderMissing> ArchiveMove::refusalInForce(EmailTriageAgent& agent, const UUID& accountId,
                                                                 const IMAPClient& client, std::uint32_t uid) {
    if (client.archiveMailboxName()) return std::nullopt;
    std::optional<ArchiveFolderMissing> refused = agent.archiveFolderAsks_.inForce(accountId);
    if (!refused) return std::nullopt;
    logLine(kArchiveMoveTag, "No archive folder for UID %u (the server is asked again in %.0fs): %@", uid,
            agent.archiveFolderAsks_.dueIn(accountId).value_or(0), refused->refusalText());
    agent.noteArchiveFolder(accountId, refused->refusalText());
    return refused;
}

void ArchiveMove::toArchive(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, std::uint32_t uid,
                            std::stop_token stop) {
    if (std::optional<ArchiveFolderMissing> refused = refusalInForce(agent, accountId, client, uid)) throw *refused;
    MailServerSession::MoveResult moved = MailServerSession::MoveResult::removed;
    try {
        moved = client.moveToArchive(uid, stop);
    } catch (const ArchiveFolderMissing& missing) {
        // Refused for the moment (a busy server): asked again with the move's own retry.
        if (!isPassingServerRefusal(missing.refusal())) {
            agent.archiveFolderAsks_.refused(accountId, missing);
            agent.noteArchiveFolder(accountId, missing.refusalText());
        }
        throw;
    }
    agent.archiveFolderAsks_.forget(accountId);
    agent.noteArchiveFolder(accountId, std::nullopt);
    agent.noteArchivedStayInInbox(accountId, moved == MailServerSession::MoveResult::staysFlaggedDeleted);
}

ArchiveMove::Outcome ArchiveMove::send(std::uint32_t uid, const ProcessingLogEntry& entry, std::optional<UUID> replaces,
                                       bool lastAttempt) {
    uid_ = uid;
    entry_ = entry;
    replaces_ = std::move(replaces);
    // Nothing is sent: there is nothing to keep.
    if (std::optional<ArchiveFolderMissing> refused = refusalInForce(agent_, accountId_, client_, uid)) {
        failure_ = std::make_exception_ptr(*refused);
        return Outcome::folderMissing;
    }
    try {
        agent_.pendingMoves_->add(PendingArchiveMove{accountId_, uid, client_.selectedUidValidity(), entry, replaces_});
    } catch (const std::exception& e) {
        logLine(kArchiveMoveTag, "Failed to keep the archive move of UID %u: %@ — leaving it in the inbox", uid,
                localizedDescriptionOf(e));
        failure_ = std::current_exception();
        return Outcome::notKept;
    }
    kept_ = true;
    try {
        toArchive(agent_, accountId_, client_, uid, stop_);
    } catch (const std::exception& e) {
        // The server may have done it: the record stays for the settling.
        if (stop_.stop_requested() || isConnectionError(e)) throw;
        failure_ = std::current_exception();
        if (!lastAttempt && isPassingServerRefusal(moveRefusalBehind(e)) && leftArchiveFolderAsItWas(e)) {
            forget();
            return Outcome::refusedForNow;
        }
        if (dynamic_cast<const ArchiveFolderMissing*>(&e)) return Outcome::folderMissing;
        return Outcome::failed;
    }
    if (agent_.onArchived_) agent_.onMainThread(agent_.onArchived_);
    return Outcome::moved;
}

bool ArchiveMove::record() {
    try {
        if (replaces_)
            agent_.processingLog_->replaceEntry(*replaces_, entry_);
        else
            agent_.processingLog_->addEntry(entry_);
    } catch (const std::exception& e) {
        logLine(kArchiveMoveTag, "Failed to log processing entry: %@", localizedDescriptionOf(e));
        return false;
    }
    forget();
    return true;
}

void ArchiveMove::abandon() { forget(); }

void ArchiveMove::forget() {
    if (!kept_) return;
    try {
        agent_.pendingMoves_->remove(accountId_, uid_);
        kept_ = false;
    } catch (const std::exception& e) {
        // Its entry is in the log (or its failure is), so the next settling drops it without
        // writing it again.
        logLine(kArchiveMoveTag, "Failed to forget the archive move of UID %u: %@", uid_, localizedDescriptionOf(e));
    }
}

}  // namespace vt
