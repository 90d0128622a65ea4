#include "triage/MessageTriage.h"

#include "mail/MailServerError.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/Text.h"
#include "records/AnalyticsManager.h"
#include "records/EvalDatasetCollector.h"
#include "records/PendingArchiveMoves.h"
#include "records/ProcessingLogManager.h"
#include "triage/AgentError.h"
#include "triage/ArchiveFolderMissing.h"
#include "triage/ArchiveMove.h"
#include "triage/text/EmailText.h"
#include "triage/EmailTriageAgent.h"
#include "triage/ErrorClassification.h"
#include "triage/text/HeaderSignals.h"
#include "triage/text/HtmlText.h"
#include "triage/IMAPClient.h"
#include "triage/ModelUnavailable.h"

namespace vt {

namespace {

constexpr std::string_view kMessageTriageTag = "Vellumtide IMAP";
constexpr std::string_view kRecipientSeparator = ", ";

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// A header as the log lines and events name the message: cut as its stored entry cuts it, so that
// a megabyte of Subject costs no megabyte-long log line.
std::string shownHeader(std::string_view value) {
    return text::cutToBytes(value, ProcessingLogEntry::kMaxFieldBytes, ProcessingLogEntry::kTruncationMarker);
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto at = text.find(separator, start);
        auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (at == std::string_view::npos) break;
        start = at + separator.size();
    }
    return parts;
}

}  // namespace

MessageTriage::MessageTriage(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client,
                             const MessageSummary& summary, std::stop_token stop, bool lastAttempt,
                             bool lastMoveAttempt)
    : agent_(agent), accountId_(accountId), client_(client), summary_(summary), stop_(std::move(stop)),
      lastAttempt_(lastAttempt), lastMoveAttempt_(lastMoveAttempt) {}

void MessageTriage::fail(const std::exception& error) {
    recipients_ = joined(summary_.to, kRecipientSeparator);
    subject_ = shownHeader(summary_.subject.value_or(""));
    sender_ = shownHeader(summary_.from.value_or(""));
    if (!summary_.uid) return;
    uid_ = *summary_.uid;
    recordFailure(error, Stage::rawFetch);
}

std::string MessageTriage::decodeRawMessage(std::string_view bytes) {
    if (text::isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void MessageTriage::run() {
    recipients_ = joined(summary_.to, kRecipientSeparator);
    subject_ = shownHeader(summary_.subject.value_or(""));
    sender_ = shownHeader(summary_.from.value_or(""));
    if (!summary_.uid) return;
    uid_ = *summary_.uid;
    // Another client deleted it and it waits for that client's expunge: it is not the inbox's
    // any more, and moving it would take it away from the expunge. (Unless the flag is that of
    // its own archive move, refused its expunge: then the move is still to finish.)
    if (summary_.hasFlag("\\Deleted") && !client_.awaitsRemoval(uid_)) {
        logLine(kMessageTriageTag, "Skipping UID %u — flagged deleted", uid_);
        return;
    }

    if (const auto& messageId = summary_.messageId) {
        if (agent_.containsMessageId(*messageId)) {
            logLine(kMessageTriageTag, "Skipping UID %u — Message-ID '%@' already processed this session", uid_,
                    shownHeader(*messageId));
            return;
        }
        if (agent_.processingLog_->containsEntry(*messageId)) {
            logLine(kMessageTriageTag, "Skipping UID %u — Message-ID '%@' found in processing log (prior session)", uid_,
                    shownHeader(*messageId));
            agent_.insertMessageId(*messageId);
            return;
        }
        agent_.insertMessageId(*messageId);
    }

    std::string raw;
    try {
        raw = client_.fetchRawMessage(uid_, stop_, summary_.size);
    } catch (const std::exception& e) {
        handleFailure(e, Stage::rawFetch);
        return;
    }
    rawFetched_ = true;
    // Valid UTF-8 is its own text: the message is held once, not twice.
    const bool rawIsText = text::isValidUTF8(raw);
    if (rawIsText)
        rawText_ = std::move(raw);
    else
        rawText_ = decodeRawMessage(raw);
    // Decided before, and left in the inbox because its archive move could not be recorded.
    const std::optional<TriageDecision> kept =
        agent_.takeHeldDecision(accountId_, client_.selectedUidValidity(), uid_, summary_.messageId);

    if (summary_.from && !summary_.from->empty())
        sender_ = shownHeader(*summary_.from);
    else
        sender_ = shownHeader(headerValue("From", rawText_).value_or("unknown"));
    if (summary_.subject && !summary_.subject->empty())
        subject_ = shownHeader(*summary_.subject);
    else
        subject_ = shownHeader(headerValue("Subject", rawText_).value_or("(No Subject)"));
    if (!kept) agent_.yield(TriageEvent::processing(accountId_, subject_));

    // The MIME layer reads the message's own bytes, so each part is decoded once, in its declared
    // charset; the raw text (read as UTF-8 or ISO 8859-1 as a whole) serves the headers.
    parsedBody_ = plainBodyText(rawIsText ? std::string_view(rawText_) : std::string_view(raw));
    raw = std::string();
    logLine(kMessageTriageTag, "Parsed email '%@' (%d chars raw, %d chars parsed)", subject_, text::characterCount(rawText_),
            text::characterCount(parsedBody_));

    const HeaderSignals signals = detectHeaderSignals(rawText_);
    const std::optional<std::string> signalLine = signalsLine(signals);
    if (signalLine) logLine(kMessageTriageTag, "%@", *signalLine);

    if (kept) {
        logLine(kMessageTriageTag, "Taking up the decision made before for UID %u '%@'", uid_, subject_);
        decision_ = kept;
        moveAndRecord();
        return;
    }

    if (signals.isOneTimeCode) {
        logLine(kMessageTriageTag, "OTP/verification code detected — keeping without LLM");
        agent_.yield(TriageEvent::decided(accountId_, subject_, false, std::string(kGateReasoning)));
        trackProcessed(false);
        TriageDecision gate;
        gate.reasoning = std::string(kGateReasoning);
        gate.decisionSource = std::string(kGateSource);
        addEntry(makeEntry(text::prefix(parsedBody_, kStoredBodyCharacters), false, gate, std::nullopt,
                           std::string(kGateSource)));
        return;
    }

    const std::string body = signalLine ? *signalLine + "\n\n" + parsedBody_ : parsedBody_;
    PromptInputs prompt;
    try {
        prompt = agent_.loadPreferences_ ? agent_.loadPreferences_() : PromptInputs{};
        const std::string subjectForModel = normalizedSubject(subject_);
        auto decisionMaker = agent_.decisionMaker();
        if (!decisionMaker) throw Error("No decision maker is installed", "EmailTriageAgent.noDecisionMaker");
        decision_ = decisionMaker->decide(subjectForModel, sender_, recipients_, body, prompt.userPreferences,
                                          prompt.systemInstructions, stop_);
    } catch (const std::exception& e) {
        handleFailure(e, Stage::decision);
        return;
    }

    agent_.evalCollector_.collect(subject_, sender_, recipients_, parsedBody_, rawText_, decision_->shouldArchive,
                                  prompt.userPreferences);

    agent_.yield(TriageEvent::decided(accountId_, subject_, decision_->shouldArchive, decision_->reasoning));
    moveAndRecord();
}

void MessageTriage::moveAndRecord() {
    const ProcessingLogEntry entry = makeEntry(text::prefix(parsedBody_, kStoredBodyCharacters),
                                               decision_->shouldArchive, decision_, std::nullopt,
                                               decision_->decisionSource);
    if (decision_->shouldArchive) {
        // From here until its entry is written the move is kept durably: whatever ends this triage
        // in between, the next IDLE start of the account settles it from what the server shows.
        move_.emplace(agent_, accountId_, client_, stop_);
        logLine(kMessageTriageTag, "Archiving UID %u '%@'", uid_, subject_);
        ArchiveMove::Outcome outcome = ArchiveMove::Outcome::failed;
        try {
            outcome = move_->send(uid_, entry, std::nullopt, lastMoveAttempt_);
        } catch (const std::exception& e) {
            handleFailure(e, Stage::move);
            return;
        }
        if (outcome != ArchiveMove::Outcome::moved) {
            try {
                std::rethrow_exception(move_->failure());
            } catch (const std::exception& e) {
                moveFailed(outcome, e);
            }
            return;
        }
        logLine(kMessageTriageTag, "Archived UID %u successfully", uid_);
        archivedTold_ = true;
    }

    trackProcessed(decision_->shouldArchive);
    // An entry that could not be written stays pending, so the next start writes it.
    if (move_)
        move_->record();
    else
        addEntry(entry);
}

void MessageTriage::holdDecision() {
    if (summary_.messageId) agent_.forgetMessageId(*summary_.messageId);
    agent_.holdDecision(accountId_,
                        EmailTriageAgent::HeldDecision{client_.selectedUidValidity(), uid_, summary_.messageId, *decision_});
}

void MessageTriage::moveFailed(ArchiveMove::Outcome outcome, const std::exception& error) {
    switch (outcome) {
        case ArchiveMove::Outcome::notKept:
            // Taken again once the record can be written. The move was not sent: unrecorded, the
            // message could end up archived with no entry.
            holdDecision();
            throw AgentError::moveNotRecorded(accountId_, uid_, subject_, error);
        case ArchiveMove::Outcome::refusedForNow:
            // A move the server refused for the moment (a mailbox locked by another process, a
            // server in trouble) moved nothing: the message stays in the inbox with its decision
            // kept, and the monitor loop sends the move again after a pause.
            logLine(kMessageTriageTag, "The server refused the archive move of UID %u '%@' for now: %@ — will try again", uid_,
                    subject_, describe(error));
            holdDecision();
            throw AgentError::moveRefusedForNow(accountId_, uid_, subject_, error);
        case ArchiveMove::Outcome::folderMissing:
            if (const auto* missing = dynamic_cast<const ArchiveFolderMissing*>(&error)) {
                waitForArchiveFolder(*missing);
                return;
            }
            handleFailure(error, Stage::move);
            return;
        default:
            handleFailure(error, Stage::move);
    }
}

void MessageTriage::waitForArchiveFolder(const ArchiveFolderMissing& missing) {
    // The decision stands: the message waits in the inbox for an archive folder, and its monitor
    // moves it there once the account has one, in place of the failed entry. The wait is on disk
    // before the entry: a process that ends in between leaves a wait whose entry is written anew,
    // never an entry that nothing comes back for.
    const ProcessingLogEntry failed = failedEntry(localizedDescriptionOf(missing), Stage::move);
    try {
        agent_.waitForArchiveFolder(
            ArchiveFolderWait{accountId_, uid_, client_.selectedUidValidity(), failed, missing.refusalText()});
    } catch (const std::exception& e) {
        // Taken again, with this decision, once the data folder takes it.
        logLine(kMessageTriageTag, "Failed to keep UID %u waiting for an archive folder: %@ — leaving it in the inbox", uid_,
                localizedDescriptionOf(e));
        holdDecision();
        throw AgentError::moveNotRecorded(accountId_, uid_, subject_, e);
    }
    recordFailure(missing, Stage::move, failed);
    logLine(kMessageTriageTag, "UID %u '%@' stays in the inbox until the account has an archive folder", uid_, subject_);
    agent_.noteArchiveFolder(accountId_, missing.refusalText());
}

void MessageTriage::handleFailure(const std::exception& error, Stage stage) {
    const std::string description = describe(error);
    // A triage cut short because its monitor was stopped is no verdict on the message: like a
    // dropped connection it leaves no trace, so the next start triages it.
    // In both cases a move that was sent stays pending: the server may have done it.
    if (stop_.stop_requested()) {
        logLine(kMessageTriageTag, "Triage of '%@' stopped: %@ — will retry when monitoring starts again", subject_, description);
        if (summary_.messageId) agent_.forgetMessageId(*summary_.messageId);
        throw;
    }
    // No model to decide with is no verdict either: the message waits for the model.
    if (stage == Stage::decision && ModelUnavailable::is(error)) {
        logLine(kMessageTriageTag, "No AI model to decide '%@': %@ — will triage it once a model is in place", subject_, description);
        if (summary_.messageId) agent_.forgetMessageId(*summary_.messageId);
        throw;
    }
    // The server refused the command, which says nothing of the message yet: the monitor loop
    // fetches it again after a pause, and fails it only when the server refuses it alone, again
    // and again, while it gives other messages' bodies (PutOffMessages).
    if (stage == Stage::rawFetch && isServerRefusal(error)) {
        logLine(kMessageTriageTag, "Fetching '%@' was refused by the server: %@ — will try again", subject_, description);
        if (summary_.messageId) agent_.forgetMessageId(*summary_.messageId);
        throw;
    }
    const TriageFailure failure = classifyTriageFailure(error, stage);
    // A move is left to its pending record, however often it loses the connection; and a link
    // that went dead or too slow is never the message's failure, however large it is.
    const bool givenUp =
        failure == TriageFailure::connection && lastAttempt_ && stage == Stage::rawFetch && !isLinkGiveUp(error);
    if (failure == TriageFailure::connection && !givenUp) {
        logLine(kMessageTriageTag, "Connection error during triage for '%@': %@ — will retry after reconnect", subject_, description);
        if (summary_.messageId) agent_.forgetMessageId(*summary_.messageId);
        throw;
    }

    // The server answered the move: it was refused, and the failed entry records that.
    if (failure == TriageFailure::authentication) {
        logLine(kMessageTriageTag, "Auth error during triage for '%@': %@", subject_, description);
        agent_.yield(TriageEvent::authError(accountId_, localizedDescriptionOf(error)));
        addEntry(failedEntry(localizedDescriptionOf(error), stage));
        if (move_) move_->abandon();
        throw;
    }

    recordFailure(error, stage);
    // The connection is gone all the same: the monitor loop reconnects, and goes on after it.
    if (givenUp) throw;
}

void MessageTriage::recordFailure(const std::exception& error, Stage stage, std::optional<ProcessingLogEntry> entry) {
    const std::string description = describe(error);
    const std::string message = localizedDescriptionOf(error);
    agent_.analytics_.trackError(triageErrorCategory(description), stop_);
    agent_.yield(TriageEvent::triageFailed(accountId_, subject_, message));
    logLine(kMessageTriageTag, "Triage error for '%@': %@", subject_, description);
    addEntry(entry ? *entry : failedEntry(message, stage));
    if (move_) move_->abandon();
}

ProcessingLogEntry MessageTriage::failedEntry(const std::string& message, Stage stage) const {
    const bool archiveWasDecided = stage == Stage::move;
    std::optional<TriageDecision> decided = archiveWasDecided ? decision_ : std::nullopt;
    std::optional<std::string> source = decided ? decided->decisionSource : std::nullopt;
    std::string body = stage == Stage::rawFetch ? std::string() : text::prefix(parsedBody_, kStoredBodyCharacters);
    return makeEntry(std::move(body), archiveWasDecided, decided, message, std::move(source));
}

ProcessingLogEntry MessageTriage::makeEntry(std::string body, bool decision, const std::optional<TriageDecision>& decided,
                                            std::optional<std::string> errorMessage,
                                            std::optional<std::string> source) const {
    const bool failed = errorMessage.has_value();
    return ProcessingLogEntry::make(
        UUID::random(), agent_.now_(), summary_.date, sender_, EmailRecipients{split(recipients_, kRecipientSeparator), {}, {}},
        subject_, std::move(body), decision, decided ? std::optional<std::string>(decided->reasoning) : std::nullopt,
        failed, std::move(errorMessage), summary_.messageId, std::move(source),
        decided ? decided->confidence : std::nullopt, decided ? decided->customCategory : std::nullopt);
}

bool MessageTriage::addEntry(const ProcessingLogEntry& entry) {
    try {
        agent_.processingLog_->addEntry(entry);
        return true;
    } catch (const std::exception& e) {
        logLine(kMessageTriageTag, "Failed to log processing entry: %@", localizedDescriptionOf(e));
        return false;
    }
}

void MessageTriage::trackProcessed(bool archived) {
    agent_.analytics_.track("email_processed", AnyCodableValue::Map{{"archived", AnyCodableValue(archived)}}, stop_);
    agent_.analytics_.trackFirstEmailProcessed(stop_);
}

}  // namespace vt
