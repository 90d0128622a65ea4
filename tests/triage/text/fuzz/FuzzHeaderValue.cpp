// Input: a header name, a NUL, then a raw message (without a NUL in the first 64 bytes the name is
// "Subject" and the whole input is the message). Values are always UTF-8 and, once trimmed, have
// no white space at either end before their encoded words are decoded.
#include "platform/EncodedWords.h"
#include "platform/Text.h"
#include "triage/text/EmailText.h"
#include "triage/text/HeaderSignals.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view name = "Subject";
    if (const auto nul = input.substr(0, 64).find('\0'); nul != std::string_view::npos) {
        name = input.substr(0, nul);
        input.remove_prefix(nul + 1);
    }
    const auto value = vt::headerValue(name, input);
    if (value) {
        if (!vt::text::isValidUTF8(*value)) __builtin_trap();
        const std::string normalized = vt::normalizedSubject(*value);
        if (!vt::text::isValidUTF8(normalized)) __builtin_trap();
    }
    const std::string decoded = vt::decodeEncodedWords(input);
    // Text outside encoded words is kept byte for byte, so input without "=?" comes back as is.
    if (input.find("=?") == std::string_view::npos && decoded != input) __builtin_trap();
    return 0;
}
