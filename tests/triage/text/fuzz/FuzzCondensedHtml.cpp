// Any bytes as an HTML document: wherever the condensed copy is confirmed, it gives exactly the
// visible text of gumbo's parse of the whole document.
#include "triage/text/HtmlText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const auto condensed = vt::condensedDocumentVisibleText(html);
    if (condensed && *condensed != vt::wholeDocumentVisibleText(html)) __builtin_trap();
    return 0;
}
