// Trimming white space and line breaks.
#include "platform/Text.h"
#include "platform/TextInternals.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vt::text {

using namespace detail;

namespace {

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isTrimmed(UChar32 c, bool newlinesToo) {
    if (c == ' ' || c == '\t') return true;
    // Must come before the white space test: line breaks have the White_Space property too, so
    // U+2028 would otherwise be trimmed even when newlinesToo is false.
    if (isLineBreak(c)) return newlinesToo;
    return c >= 0x80 && u_isUWhiteSpace(c);
}

// Works on valid UTF-8, so both loops step over whole code points.
std::string trim(std::string_view input, bool newlinesToo) {
    std::string storage;
    std::string_view s = validView(input, storage);
    auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t at = begin;
        UChar32 c;
        U8_NEXT(p, at, n, c);
        if (!isTrimmed(c, newlinesToo)) break;
        // Moves only past a trimmed character, so begin stays at the start of the first one to
        // keep.
        begin = at;
    }
    std::int32_t end = n;
    // Stopping at begin makes text of nothing but white space come out empty.
    while (end > begin) {
        std::int32_t at = end;
        UChar32 c;
        U8_PREV(p, begin, at, c);
        if (!isTrimmed(c, newlinesToo)) break;
        end = at;
    }
    return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

std::string trimWhitespace(std::string_view s) { return trim(s, false); }

std::string trimWhitespaceAndNewlines(std::string_view s) { return trim(s, true); }

}  // namespace vt::text
