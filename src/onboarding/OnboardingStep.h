#pragma once

#include "records/AnalyticsOnboardingStep.h"

#include <array>
#include <optional>
#include <string_view>

namespace vt {

// The wizard's screens in the order they can follow one another, with their stored raw values.
enum class OnboardingStep {
    welcome = 0,
    modelDownload = 1,
    accountConnection = 2,
    customizePrompt = 3,
    inboxCleanup = 4,
    completion = 5,
};

inline constexpr std::array<OnboardingStep, 6> kAllOnboardingSteps{
    OnboardingStep::welcome,         OnboardingStep::modelDownload, OnboardingStep::accountConnection,
    OnboardingStep::customizePrompt, OnboardingStep::inboxCleanup,  OnboardingStep::completion,
};

constexpr int rawValue(OnboardingStep step) { return static_cast<int>(step); }
// nullopt for any integer that names no step.
std::optional<OnboardingStep> onboardingStepFromRawValue(int raw);
// The case name, as the skip log line prints it: "welcome", "modelDownload", ..., "completion".
std::string_view caseName(OnboardingStep step);
// The step as the analytics events name it; the trial shares the rules screen's name.
AnalyticsOnboardingStep analyticsStep(OnboardingStep step);

}  // namespace vt
