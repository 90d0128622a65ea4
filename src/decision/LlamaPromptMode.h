#pragma once

#include <optional>
#include <string_view>

namespace vt {

// Which prompt, grammar and answer shape the llama decision maker uses. Every builder in the
// application uses `pipeline`; `oneShot` is the shorter variant with a two-field answer.
enum class LlamaPromptMode { oneShot, pipeline };

std::string_view rawValue(LlamaPromptMode mode);  // "oneShot", "pipeline"
std::optional<LlamaPromptMode> llamaPromptModeFromRawValue(std::string_view raw);

}  // namespace vt
