#pragma once

#include "decision/LlamaPromptMode.h"

#include <string_view>

namespace vt {

// The fixed texts of the llama decision maker, per mode. The rules quote the phrases of the
// triage engine's "Signals:" line (see signalsLine in src/triage): the two must stay in step.
struct LlamaPromptTexts {
    std::string_view systemPromptOpening;  // followed by the user's rules
    std::string_view rulesBlock;           // follows the user's rules
    std::string_view grammar;              // GBNF, start rule "root"
    int maxTokens;
    float temperature;

    static const LlamaPromptTexts& forMode(LlamaPromptMode mode);
};

}  // namespace vt
