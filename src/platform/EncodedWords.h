#pragma once

#include <string>
#include <string_view>

namespace vt {

// Decodes RFC 2047 encoded words ("=?UTF-8?B?...?=", "=?iso-8859-1?Q?...?=") in a header value
// into UTF-8; white space between two adjacent encoded words is dropped. Words whose charset is
// unknown or whose payload cannot be decoded are kept as written. Shared by the IMAP library
// (envelope fields) and the text extractor.
std::string decodeEncodedWords(std::string_view value);

}  // namespace vt
