/*
 * Collects a prompt as a list of segments, with both public append methods going through one
 * private append that keeps the list free of empty and adjacent same-kind segments.
 */
#include "decision/LlamaPrompt.h"

namespace vt {

LlamaPrompt LlamaPrompt::plainText(std::string_view text) {
    LlamaPrompt p;
    p.appendText(text);
    return p;
}

LlamaPrompt& LlamaPrompt::appendMarkup(std::string_view markup) {
    append(markup, true);
    return *this;
}

LlamaPrompt& LlamaPrompt::appendText(std::string_view text) {
    append(text, false);
    return *this;
}

void LlamaPrompt::append(std::string_view content, bool isMarkup) {
    if (content.empty()) return;
    // Appending text "a", then text "b", gives one segment "ab"; markup in between would give
    // three, in call order.
    if (!segments_.empty() && segments_.back().isMarkup == isMarkup) {
        segments_.back().content.append(content);
    } else {
        segments_.push_back(Segment{std::string(content), isMarkup});
    }
}

std::string LlamaPrompt::string() const {
    std::string out;
    for (const auto& s : segments_) out += s.content;
    return out;
}

}  // namespace vt
