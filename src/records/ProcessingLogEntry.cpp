#include "records/ProcessingLogEntry.h"

#include <utility>

namespace vt {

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
    return e;
}

}  // namespace vt
