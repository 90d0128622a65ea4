/*
 * Builds log entries and cuts their texts, so that whatever a message brings is held to fixed byte
 * limits. make() fills an entry field by field and ends with bound(), which sends single texts
 * through boundText() and the three recipient lists through boundRecipientList().
 * storedMessageId() applies the same cut to a bare Message-ID, so that a look-up key and a stored
 * field can be compared byte for byte.
 */
#include "records/ProcessingLogEntry.h"

#include "platform/Text.h"

#include <utility>
#include <vector>

namespace vt {

namespace {

void boundText(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return;
    text = text::cutToBytes(text, maxBytes, ProcessingLogEntry::kTruncationMarker);
}

// An absent text stays absent and an empty one stays empty, so the two remain distinct in the
// stored entry.
void boundText(std::optional<std::string>& text, std::size_t maxBytes) {
    if (text) boundText(*text, maxBytes);
}

// Each recipient is cut before it is counted, so one huge address cannot push out the others by
// its full length. The sum runs on past the limit because only the full total tells whether a
// marker is needed.
void boundRecipientList(std::vector<std::string>& list) {
    constexpr std::size_t kMarkerBytes = ProcessingLogEntry::kTruncationMarker.size();
    std::size_t total = 0;
    std::size_t fitting = 0;  // how many fit beside the marker
    for (std::size_t i = 0; i < list.size(); ++i) {
        boundText(list[i], ProcessingLogEntry::kMaxFieldBytes);
        total += list[i].size();
        if (total + kMarkerBytes <= ProcessingLogEntry::kMaxRecipientListBytes) fitting = i + 1;
    }
    // Five recipients of 1000 bytes total 5000: three fit beside the 15-byte marker (3015), so
    // three and the marker remain. Four total exactly 4000 and return here whole, although
    // `fitting` is only 3.
    if (total <= ProcessingLogEntry::kMaxRecipientListBytes) return;
    list.resize(fitting);
    list.emplace_back(ProcessingLogEntry::kTruncationMarker);
}

}  // namespace

void ProcessingLogEntry::bound() {
    boundText(sender, kMaxFieldBytes);
    boundRecipientList(recipients.to);
    boundRecipientList(recipients.cc);
    boundRecipientList(recipients.bcc);
    boundText(subject, kMaxFieldBytes);
    boundText(body, kMaxBodyBytes);
    boundText(reasoning, kMaxNoteBytes);
    boundText(errorMessage, kMaxNoteBytes);
    boundText(messageId, kMaxFieldBytes);
    boundText(decisionSource, kMaxFieldBytes);
    boundText(customCategory, kMaxFieldBytes);
}

std::string ProcessingLogEntry::storedMessageId(std::string_view messageId) {
    std::string stored(messageId);
    boundText(stored, kMaxFieldBytes);
    return stored;
}

ProcessingLogEntry ProcessingLogEntry::make(UUID id, Date timestamp, std::optional<Date> dateSent, std::string sender,
                                            EmailRecipients recipients, std::string subject, std::string body,
                                            bool decision, std::optional<std::string> reasoning, bool errorOccurred,
                                            std::optional<std::string> errorMessage,
                                            std::optional<std::string> messageId,
                                            std::optional<std::string> decisionSource,
                                            std::optional<std::int64_t> confidence,
                                            std::optional<std::string> customCategory) {
    ProcessingLogEntry e;
    e.id = id;
    e.timestamp = timestamp;
    // A sending date the file cannot hold (years outside 0001–9999 in UTC) counts as none given.
    e.dateSent = dateSent && isStorableDate(*dateSent) ? *dateSent : timestamp;
    e.sender = std::move(sender);
    e.recipients = std::move(recipients);
    e.subject = std::move(subject);
    e.body = std::move(body);
    e.decision = decision;
    e.reasoning = std::move(reasoning);
    e.errorOccurred = errorOccurred;
    e.errorMessage = std::move(errorMessage);
    e.messageId = std::move(messageId);
    e.decisionSource = std::move(decisionSource);
    e.confidence = confidence;
    e.customCategory = std::move(customCategory);
    // Must come after the last text is moved in, since it cuts the fields in place.
    e.bound();
    return e;
}

}  // namespace vt
