#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The kind of a triage failure, sent with "error_occurred" as its raw text.
enum class ErrorCategory { tokenLimit, timeout, llmFailure, parsingError, networkError, unknown };

// "token_limit", "timeout", "llm_failure", "parsing_error", "network_error", "unknown".
std::string_view rawValue(ErrorCategory category);
// nullopt for a text that is none of the raw texts.
std::optional<ErrorCategory> errorCategoryFromRawValue(std::string_view raw);

}  // namespace vt
