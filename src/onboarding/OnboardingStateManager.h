#pragma once

#include <string_view>

namespace vt {

class Defaults;

// Posted (no object) in NotificationCenter::defaultCenter() each time the user completes the
// wizard, after the completed flag is written; the application delegate starts the mail agent on
// it. One name for the poster and the observer.
inline constexpr std::string_view kOnboardingDidCompleteNotification = "vellumtide.onboardingDidComplete";

// The wizard's one persisted fact: whether onboarding was completed, under
// "vellumtide.onboarding.hasCompleted" in the shared suite. Each holder makes its own instance
// (the application delegate keeps one, every coordinator keeps one); they share only the file.
// Plain C++ (the application's logic reads it at launch); any thread.
class OnboardingStateManager {
public:
    static constexpr std::string_view kHasCompletedKey = "vellumtide.onboarding.hasCompleted";
    static constexpr std::string_view kCurrentStepKey = "vellumtide.onboarding.currentStep";

    // `defaults` is the store to use; null means the shared suite (the standard defaults, with a
    // warning, when it cannot be opened), resolved on first use.
    explicit OnboardingStateManager(Defaults* defaults = nullptr);

    Defaults& defaults();
    // Reads the flag afresh (false when absent) and logs
    // "[Vellumtide] Reading hasCompletedOnboarding: true|false".
    bool hasCompletedOnboarding();
    // Writes the flag and logs "[Vellumtide] Onboarding completed: true|false".
    void setHasCompletedOnboarding(bool completed);
    // Removes both keys and logs "[Vellumtide] Onboarding state reset".
    void resetOnboardingState();

private:
    Defaults* defaults_;
};

}  // namespace vt
