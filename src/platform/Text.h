#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text helpers over ICU. Every string is UTF-8; "characters" are user-perceived characters
// (extended grapheme clusters: "e" + combining acute is one, CR LF is one, a flag emoji is one).
// Input that is not valid UTF-8 is first read as sanitizeUTF8 reads it; results are valid UTF-8.
// Safe to call from any thread.
namespace vt::text {

std::size_t characterCount(std::string_view s);
// The first `n` characters (all of `s` when it has fewer).
std::string prefix(std::string_view s, std::size_t n);
// `s` without its first `n` characters.
std::string dropFirst(std::string_view s, std::size_t n);
// The last `n` characters.
std::string suffix(std::string_view s, std::size_t n);

// The longest start of `s` of at most `maxBytes` bytes that ends on a character boundary; when
// even the first character is longer (a letter under thousands of combining marks), the longest
// start that ends between two code points. Reads only the start of a long text.
std::string prefixWithinBytes(std::string_view s, std::size_t maxBytes);
// `s` when it has at most `maxBytes` bytes; otherwise prefixWithinBytes(s, maxBytes minus the
// marker's size) followed by `marker`. The result never has more than `maxBytes` bytes (given a
// marker shorter than that), so cutting it again leaves it as it is.
std::string cutToBytes(std::string_view s, std::size_t maxBytes, std::string_view marker);

// Trims at both ends: white space only (Unicode White_Space minus line breaks: space, tab, NBSP, …).
std::string trimWhitespace(std::string_view s);
// Trims white space and line breaks (LF, CR, VT, FF, NEL, LS, PS).
std::string trimWhitespaceAndNewlines(std::string_view s);

// Lower case under the root locale (no Turkish dotless i, etc.).
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);

// Canonical equivalence (NFC of both sides compared): "é" precomposed equals "e" + U+0301.
// Containment, prefix and suffix compare whole characters: a match must begin and end on
// character boundaries of the searched text, so "e" is no prefix of "é" and "\n" is not found
// in "\r\n". An empty needle is always found.
std::string nfc(std::string_view s);
bool canonicallyEqual(std::string_view a, std::string_view b);
bool canonicalContains(std::string_view haystack, std::string_view needle);
bool canonicalHasPrefix(std::string_view s, std::string_view prefix);
bool canonicalHasSuffix(std::string_view s, std::string_view suffix);
// Case-insensitive (root-locale full case folding) and canonical: "Straße" contains "STRASSE".
bool caseInsensitiveContains(std::string_view haystack, std::string_view needle);

bool isValidUTF8(std::string_view bytes);

// Decodes `bytes` in the charset named `charset` (IANA names and their aliases, case-insensitive:
// "utf-8", "latin1", "windows-1252", "koi8-r", "Shift_JIS", "gb2312", …). nullopt when the
// charset is unknown or the bytes hold a sequence the charset leaves undefined or illegal (no
// replacement characters are invented). Windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D
// undefined. The bytes are kept as they are: a byte-order mark is not removed from UTF-8.
std::optional<std::string> decode(std::string_view bytes, std::string_view charset);

// The decoding order for bytes of unknown charset: UTF-8, then Windows-1252 (which leaves 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D undefined), then ISO 8859-1. nullopt when none of them fits.
std::optional<std::string> decodeWithFallbacks(std::string_view bytes);

// The preferred IANA name (the MIME name where there is one) that ICU knows for a charset name
// or alias: "latin1" -> "ISO-8859-1", "cp1252" -> "windows-1252", "utf8" -> "UTF-8"; nullopt when
// unknown ("x-unknown"). decode accepts exactly the names this function knows.
std::optional<std::string> ianaCharsetName(std::string_view charset);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one for each maximal ill-formed subpart
// (the Unicode recommended practice: "\xE2\x82" is one U+FFFD, "\xC0\xAF" two).
std::string sanitizeUTF8(std::string_view bytes);

}  // namespace vt::text
