/*
 * Cuts each of the three fields to its own limit, so that a very long recipient list takes no room
 * from subject or sender.
 */
#include "decision/PromptHeaderFields.h"

#include "platform/Text.h"

namespace vt {

PromptHeaderFields PromptHeaderFields::of(std::string_view subject, std::string_view sender, std::string_view recipients) {
    return PromptHeaderFields{text::cutToBytes(subject, kSubjectBytes, kTruncationMarker),
                              text::cutToBytes(sender, kSenderBytes, kTruncationMarker),
                              text::cutToBytes(recipients, kRecipientsBytes, kTruncationMarker)};
}

}  // namespace vt
