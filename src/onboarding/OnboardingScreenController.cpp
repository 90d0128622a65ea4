/*
 * Gives the wizard's screens their common base: the link to the coordinator, a one-time appear
 * hook and an advance tied to the screen's own step.
 */
#include "onboarding/OnboardingScreenController.h"

#include <stdexcept>

namespace vt {

OnboardingScreenController::OnboardingScreenController(OnboardingStep step, QObject* parent)
    : QObject(parent), step_(step) {}

void OnboardingScreenController::setCoordinator(OnboardingCoordinator* coordinator) {
    if (coordinator_ == coordinator) return;
    // Otherwise the old coordinator's signals would still reach this screen after the switch.
    if (coordinator_) disconnect(coordinator_, nullptr, this, nullptr);
    coordinator_ = coordinator;
    // Runs before the signal, so listeners find the subclass already set up for the new
    // coordinator.
    if (coordinator_) onCoordinator(*coordinator_);
    emit coordinatorChanged();
}

void OnboardingScreenController::appear() {
    if (appeared_) return;
    // Set before the hook, so a call to appear() from inside onAppear() does nothing.
    appeared_ = true;
    onAppear();
}

OnboardingCoordinator& OnboardingScreenController::wizard() const {
    if (!coordinator_) throw std::logic_error("onboarding screen: no coordinator was given");
    return *coordinator_;
}

AppServices& OnboardingScreenController::services() const { return wizard().services(); }

// Passing the screen's own step makes a late call harmless: false comes back once the wizard shows
// another step.
bool OnboardingScreenController::advanceFromHere() { return wizard().advanceFrom(step_); }

}  // namespace vt
