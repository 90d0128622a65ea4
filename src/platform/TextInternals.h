#pragma once

// Pieces the Text*.cpp files share (UTF-8 checks, ICU failures, character boundaries); not for
// use outside them: the interface is platform/Text.h.

#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vt::text::detail {

[[noreturn]] void icuFailure(const char* what, UErrorCode status);

inline bool isAscii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    return true;
}

// Offset of the first ill-formed UTF-8 sequence, npos when there is none.
std::size_t firstInvalidOffset(std::string_view s);

// `s` itself when it is valid UTF-8, else its sanitized copy kept in `storage`.
std::string_view validView(std::string_view s, std::string& storage);

// Whether valid text holds `needle` starting and ending on character boundaries.
bool containsAtBoundaries(std::string_view validText, std::string_view needle);
// Whether `offset` (0 and the end included) is a character boundary of valid text.
bool isCharacterBoundary(std::string_view validText, std::size_t offset);

}  // namespace vt::text::detail
