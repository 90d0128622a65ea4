#pragma once

#include <optional>
#include <string_view>

namespace vt {

// An onboarding step as the analytics events name it, sent as its raw text.
enum class AnalyticsOnboardingStep {
    welcome,
    modelDownload,
    accountConnection,
    customizePrompt,
    completion,
    firstEmailProcessed,
};

// "welcome", "apple_intelligence_setup", "account_connection", "customize_prompt", "completion",
// "first_email_processed".
std::string_view rawValue(AnalyticsOnboardingStep step);
// nullopt for a text that is none of the raw texts.
std::optional<AnalyticsOnboardingStep> analyticsOnboardingStepFromRawValue(std::string_view raw);

}  // namespace vt
