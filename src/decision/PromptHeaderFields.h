#pragma once

#include "records/ProcessingLogEntry.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// The header fields of a message as a decision maker's prompt shows them, each cut to a fixed
// number of UTF-8 bytes (its start kept, cut at a character boundary, kTruncationMarker at the
// end). A token is at least one byte, so the headers take at most kSubjectBytes + kSenderBytes +
// kRecipientsBytes tokens whatever the message holds (a megabyte of Subject, thousands of
// recipients), and the body ladder always reaches a prompt that fits the context.
struct PromptHeaderFields {
    static constexpr std::size_t kSubjectBytes = 600;
    static constexpr std::size_t kSenderBytes = 300;
    static constexpr std::size_t kRecipientsBytes = 1000;
    // The log's, so that a cut text reads alike in the prompt and in the log.
    static constexpr std::string_view kTruncationMarker = ProcessingLogEntry::kTruncationMarker;

    std::string subject;
    std::string sender;
    std::string recipients;

    static PromptHeaderFields of(std::string_view subject, std::string_view sender, std::string_view recipients);
};

}  // namespace vt
