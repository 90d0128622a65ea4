/*
 * Translates wizard steps into their case names and analytics steps, and stored integers back into
 * steps. Neither switch has a default, so a compiler that warns about unhandled enumerators can
 * point out a new step.
 */
#include "onboarding/OnboardingStep.h"

namespace vt {

std::optional<OnboardingStep> onboardingStepFromRawValue(int raw) {
    // Searching the list instead of casting keeps stray integers out of the enum: 5 gives
    // completion, 6 and -1 give nullopt. A step missing from the list would not be found.
    for (OnboardingStep step : kAllOnboardingSteps)
        if (rawValue(step) == raw) return step;
    return std::nullopt;
}

std::string_view caseName(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome: return "welcome";
    case OnboardingStep::modelDownload: return "modelDownload";
    case OnboardingStep::accountConnection: return "accountConnection";
    case OnboardingStep::customizePrompt: return "customizePrompt";
    case OnboardingStep::inboxCleanup: return "inboxCleanup";
    case OnboardingStep::completion: return "completion";
    }
    return "welcome";
}

AnalyticsOnboardingStep analyticsStep(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome: return AnalyticsOnboardingStep::welcome;
    case OnboardingStep::modelDownload: return AnalyticsOnboardingStep::modelDownload;
    case OnboardingStep::accountConnection: return AnalyticsOnboardingStep::accountConnection;
    case OnboardingStep::customizePrompt:
    case OnboardingStep::inboxCleanup: return AnalyticsOnboardingStep::customizePrompt;
    case OnboardingStep::completion: return AnalyticsOnboardingStep::completion;
    }
    return AnalyticsOnboardingStep::welcome;
}

}  // namespace vt
