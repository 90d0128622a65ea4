// Any bytes as a raw message: extraction never crashes, always answers, and answers in UTF-8.
#include "platform/Text.h"
#include "triage/text/EmailText.h"
#include "triage/text/HeaderSignals.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const std::string body = vt::extractBodyText(message);
    const std::string text = vt::plainBodyText(message);
    const auto line = vt::signalsLine(vt::detectHeaderSignals(message));
    if (!vt::text::isValidUTF8(body) || !vt::text::isValidUTF8(text)) __builtin_trap();
    if (line && !line->starts_with("Signals: ")) __builtin_trap();
    return 0;
}
