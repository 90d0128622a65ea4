#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Mailbox names travel in IMAP's modified UTF-7 (RFC 3501 section 5.1.3): "Entw&APw-rfe" is
// "Entwürfe". These convert between that form and UTF-8.
std::string encodeModifiedUtf7(std::string_view utf8);
// nullopt when `wire` is not valid modified UTF-7 (callers then show the name as sent).
std::optional<std::string> decodeModifiedUtf7(std::string_view wire);

}  // namespace vt
