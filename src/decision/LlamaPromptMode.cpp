/*
 * Converts modes to and from their names; matching is exact and case-sensitive, so "OneShot" or an
 * empty string gives nullopt.
 */
#include "decision/LlamaPromptMode.h"

namespace vt {

std::string_view rawValue(LlamaPromptMode mode) {
    return mode == LlamaPromptMode::oneShot ? "oneShot" : "pipeline";
}

std::optional<LlamaPromptMode> llamaPromptModeFromRawValue(std::string_view raw) {
    if (raw == "oneShot") return LlamaPromptMode::oneShot;
    if (raw == "pipeline") return LlamaPromptMode::pipeline;
    return std::nullopt;
}

}  // namespace vt
