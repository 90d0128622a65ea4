#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Code-point scanning for the extraction code's hand-written matchers. UTF-8 in; a byte that does
// not start a valid sequence reads as one code point of its own (negative) and matches no class.
namespace vt::textscan {

inline constexpr std::size_t npos = std::string_view::npos;

// ASCII letters only: tag names, header names and MIME types fold this way.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The code point at `i` (negative for a bad byte) and the index just past it.
inline UChar32 next(std::string_view s, std::size_t& i) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(at);
    return c;
}

// The code point that ends just before `i`, and the index where it begins.
inline UChar32 previous(std::string_view s, std::size_t& i) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
    i = static_cast<std::size_t>(at);
    return c;
}

// LF, VT, FF, CR, NEL, LS, PS: the line terminators of the regular-expression engine.
inline bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode White_Space: spaces and line breaks alike.
inline bool isWhiteSpace(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(c);
}

// White space that is not a line break.
inline bool isSpace(UChar32 c) { return isWhiteSpace(c) && !isLineBreak(c); }

// `bytes` without a UTF-8 sequence that their end cuts short (the end of a window of a longer
// text); bytes that are no UTF-8 are left as they are.
inline std::string_view withoutCutSequence(std::string_view bytes) {
    std::size_t end = bytes.size();
    std::size_t back = 0;
    while (back < 3 && end > back && (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (end > back) {
        const auto lead = static_cast<unsigned char>(bytes[end - 1 - back]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead >= 0xC2 && lead <= 0xF4 && length > back + 1) end -= back + 1;
    }
    return bytes.substr(0, end);
}

inline bool isBlank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (!isWhiteSpace(next(s, i))) return false;
    return true;
}

inline bool isASCII(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace vt::textscan
