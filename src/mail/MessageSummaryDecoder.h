#pragma once

#include "mail/ImapResponse.h"
#include "mail/MessageSummary.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

// The items of a FETCH response as (name, value) pairs, names upper-cased ("UID", "BODY[]").
// Empty when the response is not a well-formed FETCH.
std::vector<std::pair<std::string, ImapValue>> fetchAttributes(const ImapResponse& response);

// One attribute by name (case-insensitive), or nullptr.
const ImapValue* findAttribute(const std::vector<std::pair<std::string, ImapValue>>& attributes, std::string_view name);

// Builds the summary of one message from its FETCH items (UID, FLAGS, INTERNALDATE, ENVELOPE,
// BODYSTRUCTURE; any of them may be missing). Malformed items are left out, never guessed.
MessageSummary decodeMessageSummary(std::uint32_t sequenceNumber,
                                    const std::vector<std::pair<std::string, ImapValue>>& attributes);

// "17-Jul-1996 02:44:25 -0700" (INTERNALDATE), nullopt when it does not read.
std::optional<Date> parseInternalDate(std::string_view text);

}  // namespace vt
