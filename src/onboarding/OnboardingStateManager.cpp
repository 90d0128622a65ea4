/*
 * Keeps the onboarding flag in a Defaults store that is looked up on first use. The three flag
 * methods all reach the store through defaults(), so the first call settles which store this
 * instance goes on using.
 */
#include "onboarding/OnboardingStateManager.h"

#include "platform/Defaults.h"
#include "platform/Log.h"

namespace vt {

namespace {
constexpr std::string_view kOnboardingStateManagerTag = "Vellumtide";
}

OnboardingStateManager::OnboardingStateManager(Defaults* defaults) : defaults_(defaults) {}

// A store handed to the constructor skips both the lookup and the warning, even when it is the
// standard one.
Defaults& OnboardingStateManager::defaults() {
    if (!defaults_) {
        defaults_ = &Defaults::shared();
        if (defaults_ == &Defaults::standard())
            logLine(kOnboardingStateManagerTag, "WARNING: Failed to create App Group UserDefaults for onboarding, using standard defaults");
    }
    return *defaults_;
}

bool OnboardingStateManager::hasCompletedOnboarding() {
    // Defaults reads the file again when another instance or process changed it.
    bool completed = defaults().boolForKey(kHasCompletedKey);
    logLine(kOnboardingStateManagerTag, "Reading hasCompletedOnboarding: %@", completed);
    return completed;
}

void OnboardingStateManager::setHasCompletedOnboarding(bool completed) {
    defaults().setBool(kHasCompletedKey, completed);
    logLine(kOnboardingStateManagerTag, "Onboarding completed: %@", completed);
}

void OnboardingStateManager::resetOnboardingState() {
    // With the key gone, the flag reads as false again.
    defaults().remove(kHasCompletedKey);
    defaults().remove(kCurrentStepKey);
    logLine(kOnboardingStateManagerTag, "Onboarding state reset");
}

}  // namespace vt
