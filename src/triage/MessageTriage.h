#pragma once

#include "mail/MessageSummary.h"
#include "platform/Uuid.h"
#include "records/ProcessingLogEntry.h"
#include "triage/ArchiveMove.h"
#include "triage/ErrorClassification.h"
#include "triage/TriageDecision.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vt {

class ArchiveFolderMissing;
class EmailTriageAgent;
class IMAPClient;

// The triage of one new INBOX message of one account, from the Message-ID check to the log entry
// (EmailTriageAgent::processEmail). One object per message, used once, on the monitor's thread.
class MessageTriage {
public:
    static constexpr std::string_view kGateReasoning = "Verification code / OTP detected in headers — always kept";
    static constexpr std::string_view kGateSource = "signal_gate";
    static constexpr std::size_t kStoredBodyCharacters = 50000;

    // `lastAttempt`: the fetch of this message lost the connection the time before, so a second
    // such loss is the message's own failure: it is recorded like any other (and still passed on,
    // since the connection is gone), and the monitor loop goes past it. A connection given up for
    // its link (isLinkGiveUp) is no such loss.
    // `lastMoveAttempt`: the server refused this message's archive move for the moment often and
    // long enough before that a refusal now is the message's failure, recorded like any other.
    MessageTriage(EmailTriageAgent& agent, const UUID& accountId, IMAPClient& client, const MessageSummary& summary,
                  std::stop_token stop, bool lastAttempt = false, bool lastMoveAttempt = false);

    // Rethrows what leaves the message to be triaged again (EmailTriageAgent::processEmail), and
    // AgentError::moveNotRecorded and AgentError::moveRefusedForNow; before those it keeps the
    // decision with the agent, so that the next attempt at the message takes it up instead of
    // asking the model again (and tells nothing of it a second time).
    void run();
    // After run() returned: its archive move was sent (and made, unless the server failed it) but
    // the log could not take its entry, so the move stays pending until it can.
    bool leftMovePending() const { return move_ && move_->kept(); }
    // Whether the server gave the raw message (whatever came after).
    bool fetchedRaw() const { return rawFetched_; }
    // Whether the archive move was made and the shell told (onArchived).
    bool toldArchived() const { return archivedTold_; }
    // Records the message of `summary` (its UID alone known) as failed with `error`, without
    // reading it: for a message whose summary the server cannot give.
    void fail(const std::exception& error);

    // The raw bytes as text: UTF-8 when they are valid UTF-8, else ISO 8859-1 (every byte valid).
    static std::string decodeRawMessage(std::string_view bytes);

private:
    // Where the triage failed, as the failure classification knows the steps.
    using Stage = TriageStep;

    // From the decision on: the move of an ARCHIVE decision, the analytics and the entry.
    void moveAndRecord();
    // A move that did not happen (`outcome`, for `error`): rethrows what leaves the message to be
    // taken again, with its decision kept, and records the others.
    void moveFailed(ArchiveMove::Outcome outcome, const std::exception& error);
    // Sorts a failure of `stage`; called inside the catch block, it rethrows the failures the
    // monitor loop handles and records the others.
    void handleFailure(const std::exception& error, Stage stage);
    // The failure of this message itself: analytics, the error event, the log line, the entry
    // (failedEntry() unless given), and the move's record forgotten.
    void recordFailure(const std::exception& error, Stage stage, std::optional<ProcessingLogEntry> entry = std::nullopt);
    // A move that found no archive folder, the server refusing to make one: the message waits for
    // one (kept on disk, then its failed entry written), or, when the wait cannot be kept, it is
    // held as a move that could not be recorded (AgentError::moveNotRecorded, rethrown).
    void waitForArchiveFolder(const ArchiveFolderMissing& missing);
    // Not handled after all: the decision is held for the monitor, which takes the message again
    // with it (its Message-ID forgotten meanwhile).
    void holdDecision();
    // The entry of a failure at `stage`, from the working values.
    ProcessingLogEntry failedEntry(const std::string& message, Stage stage) const;
    ProcessingLogEntry makeEntry(std::string body, bool decision, const std::optional<TriageDecision>& decided,
                                 std::optional<std::string> errorMessage, std::optional<std::string> source) const;
    // false when the log could not take it (logged).
    bool addEntry(const ProcessingLogEntry& entry);
    void trackProcessed(bool archived);

    EmailTriageAgent& agent_;
    const UUID accountId_;
    IMAPClient& client_;
    const MessageSummary& summary_;
    const std::stop_token stop_;
    const bool lastAttempt_;
    const bool lastMoveAttempt_;

    // Working values; the failure handling uses what they hold when the failure happens.
    std::uint32_t uid_ = 0;
    std::string recipients_;
    std::string subject_;
    std::string sender_;
    std::string rawText_;
    std::string parsedBody_;
    std::optional<TriageDecision> decision_;
    // The archive move of an ARCHIVE decision, from its record kept to its entry written.
    std::optional<ArchiveMove> move_;
    bool rawFetched_ = false;
    bool archivedTold_ = false;
};

}  // namespace vt
