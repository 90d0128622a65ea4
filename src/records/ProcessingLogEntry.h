#pragma once

#include "platform/Dates.h"
#include "platform/Uuid.h"
#include "records/EmailRecipients.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// One message the triage engine handled, as the processing log keeps it. Identified by `id`
// (list views key their rows on it); equal to another entry when all fifteen fields are equal,
// dates compared exactly. Entries are values: the log only adds and drops whole entries.
//
// Build entries with ProcessingLogEntry::make(), which sets `dateSent` to `timestamp` when the
// message gave no sending date, or one outside the years the file holds (isStorableDate), and
// bounds every text (bound()).
//
// What a message brings is stored bounded, so that the log stays small whatever arrives (a
// megabyte of Subject, thousands of recipients): each text keeps its start, cut at a character
// boundary, and ends in kTruncationMarker when it was cut; a recipient list keeps its first
// recipients and then holds kTruncationMarker as its last element. The bounds count UTF-8 bytes.
struct ProcessingLogEntry {
    // sender, subject, messageId, decisionSource, customCategory and each recipient.
    static constexpr std::size_t kMaxFieldBytes = 1000;
    // Each of the to, cc and bcc lists, all its elements together.
    static constexpr std::size_t kMaxRecipientListBytes = 4000;
    // reasoning and errorMessage.
    static constexpr std::size_t kMaxNoteBytes = 4000;
    // body (the triage stores its first 50,000 characters, which ordinary text keeps whole).
    static constexpr std::size_t kMaxBodyBytes = 200000;
    static constexpr std::string_view kTruncationMarker = "\u2026 [truncated]";

    UUID id;
    // When the entry was made: pruning by age and the tray's 24-hour count go by this field.
    Date timestamp;
    // When the message was sent; `timestamp` when the message gave no date (or none storable).
    Date dateSent;
    std::string sender;
    EmailRecipients recipients;
    std::string subject;
    std::string body;
    // True: the decision was to archive (the message was moved, unless errorOccurred is true,
    // in which case the move failed). False: the message stays in the inbox.
    bool decision = false;
    std::optional<std::string> reasoning;
    // True when triage of this message failed; errorMessage then holds the failure's text.
    bool errorOccurred = false;
    std::optional<std::string> errorMessage;
    // The Message-ID header value: the key for recognising a message handled before.
    std::optional<std::string> messageId;
    // "signal_gate", "llama_pipeline", "llama_oneshot", … as reported with the decision.
    std::optional<std::string> decisionSource;
    std::optional<std::int64_t> confidence;
    std::optional<std::string> customCategory;

    bool operator==(const ProcessingLogEntry&) const = default;

    // Cuts every text to its bound (above); an entry within them stays as it is, so bounding a
    // bounded entry changes nothing.
    void bound();
    // The Message-ID as a stored entry holds it (cut like the field): what a look-up compares.
    static std::string storedMessageId(std::string_view messageId);

    static ProcessingLogEntry make(UUID id, Date timestamp, std::optional<Date> dateSent, std::string sender,
                                   EmailRecipients recipients, std::string subject, std::string body, bool decision,
                                   std::optional<std::string> reasoning, bool errorOccurred,
                                   std::optional<std::string> errorMessage, std::optional<std::string> messageId,
                                   std::optional<std::string> decisionSource, std::optional<std::int64_t> confidence,
                                   std::optional<std::string> customCategory);
};

}  // namespace vt
