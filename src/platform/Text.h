#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text helpers over ICU. Every string is UTF-8; "characters" are user-perceived characters
// (extended grapheme clusters: "e" + combining acute is one, CR LF is one, a flag emoji is one).
// Input that is not valid UTF-8 is read with each bad byte as U+FFFD.
namespace vt::text {

std::size_t characterCount(std::string_view s);
// The first `n` characters (all of `s` when it has fewer).
std::string prefix(std::string_view s, std::size_t n);
// `s` without its first `n` characters.
std::string dropFirst(std::string_view s, std::size_t n);
// The last `n` characters.
std::string suffix(std::string_view s, std::size_t n);

// Trims at both ends: white space only (Unicode White_Space minus line breaks: space, tab, NBSP, …).
std::string trimWhitespace(std::string_view s);
// Trims white space and line breaks (LF, CR, VT, FF, NEL, LS, PS).
std::string trimWhitespaceAndNewlines(std::string_view s);

// Lower case under the root locale (no Turkish dotless i, etc.).
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);

// Canonical equivalence (NFC of both sides compared): "é" precomposed equals "e" + U+0301.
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
// charset is unknown or the bytes hold a sequence the charset leaves undefined (no replacement
// characters are invented).
std::optional<std::string> decode(std::string_view bytes, std::string_view charset);

// The decoding order for bytes of unknown charset: UTF-8, then Windows-1252 (which leaves 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D undefined), then ISO 8859-1. nullopt when none of them fits.
std::optional<std::string> decodeWithFallbacks(std::string_view bytes);

// The canonical IANA name ICU knows for a charset name or alias ("latin1" -> "ISO-8859-1"),
// nullopt when unknown.
std::optional<std::string> ianaCharsetName(std::string_view charset);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string sanitizeUTF8(std::string_view bytes);

}  // namespace vt::text
