/*
 * Translates onboarding steps to their event texts and back by scanning one small table, so the
 * two directions cannot disagree.
 */
#include "records/AnalyticsOnboardingStep.h"

#include <array>
#include <utility>

namespace vt {

namespace {
// The model step keeps the event name the analytics service has always received for it.
constexpr std::array<std::pair<AnalyticsOnboardingStep, std::string_view>, 6> kOnboardingStepRawValues{{
    {AnalyticsOnboardingStep::welcome, "welcome"},
    {AnalyticsOnboardingStep::modelDownload, "apple_intelligence_setup"},
    {AnalyticsOnboardingStep::accountConnection, "account_connection"},
    {AnalyticsOnboardingStep::customizePrompt, "customize_prompt"},
    {AnalyticsOnboardingStep::completion, "completion"},
    {AnalyticsOnboardingStep::firstEmailProcessed, "first_email_processed"},
}};
}  // namespace

std::string_view rawValue(AnalyticsOnboardingStep step) {
    for (const auto& [s, raw] : kOnboardingStepRawValues)
        if (s == step) return raw;
    // Reached only for a value without a row in the table. A step added to the enumeration alone
    // would therefore be reported as "welcome".
    return "welcome";
}

// The match is exact and case-sensitive: "apple_intelligence_setup" gives modelDownload, while
// "modelDownload" gives nullopt.
std::optional<AnalyticsOnboardingStep> analyticsOnboardingStepFromRawValue(std::string_view raw) {
    for (const auto& [s, r] : kOnboardingStepRawValues)
        if (r == raw) return s;
    return std::nullopt;
}

}  // namespace vt
