/*
 * Maps error categories to their event texts and back through one table.
 */
#include "records/ErrorCategory.h"

#include <array>
#include <utility>

namespace vt {

namespace {
// The row count is part of the type: a seventh row does not compile until the 6 is raised.
constexpr std::array<std::pair<ErrorCategory, std::string_view>, 6> kErrorCategoryRawValues{{
    {ErrorCategory::tokenLimit, "token_limit"},
    {ErrorCategory::timeout, "timeout"},
    {ErrorCategory::llmFailure, "llm_failure"},
    {ErrorCategory::parsingError, "parsing_error"},
    {ErrorCategory::networkError, "network_error"},
    {ErrorCategory::unknown, "unknown"},
}};
}  // namespace

std::string_view rawValue(ErrorCategory category) {
    for (const auto& [c, raw] : kErrorCategoryRawValues)
        if (c == category) return raw;
    // A value without a row shares its text with ErrorCategory::unknown.
    return "unknown";
}

// An unrecognised text gives nullopt, not ErrorCategory::unknown; only "unknown" itself gives that
// category.
std::optional<ErrorCategory> errorCategoryFromRawValue(std::string_view raw) {
    for (const auto& [c, r] : kErrorCategoryRawValues)
        if (r == raw) return c;
    return std::nullopt;
}

}  // namespace vt
