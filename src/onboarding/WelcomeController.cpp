/*
 * Drives the welcome screen from two coordinator facts: whether an account is connected and
 * whether the model is downloaded. The state, sentence and button label are not stored but worked
 * out on each read, and setupChanged tells QML to read them again. The staged reveal runs apart
 * from this, on timers set when the screen appears.
 */
#include "onboarding/WelcomeController.h"

#include "app/AppServices.h"

namespace vt {

// The account is tested first, so a downloaded model without an account still gives 0;
// isFirstRun() tells the two kinds of 0 apart.
int welcomeSetupState(bool hasConnectedAccounts, bool isModelDownloaded) {
    if (!hasConnectedAccounts) return 0;
    return isModelDownloaded ? 2 : 1;
}

WelcomeController::WelcomeController(QObject* parent) : OnboardingScreenController(OnboardingStep::welcome, parent) {}

void WelcomeController::onCoordinator(OnboardingCoordinator& coordinator) {
    connect(&coordinator, &OnboardingCoordinator::hasConnectedAccountsChanged, this, &WelcomeController::setupChanged);
    connect(&coordinator, &OnboardingCoordinator::isModelDownloadedChanged, this, &WelcomeController::setupChanged);
    // Either fact may already be true when the coordinator is set, and no change signal would
    // follow for it.
    emit setupChanged();
}

void WelcomeController::onAppear() {
    Scheduler& scheduler = services().scheduler();
    // All six timers are set at once, due 0.25, 0.5 and so on up to 1.5 s from now, and each
    // captures its own stage number.
    for (int stage = 1; stage <= kStages; ++stage) {
        reveal_.push_back(scheduler.after(stage * kStageInterval, [this, stage] {
            visibleStep_ = stage;
            emit visibleStepChanged();
        }));
    }
}

int WelcomeController::setupState() const {
    if (!coordinator()) return 0;
    return welcomeSetupState(coordinator()->hasConnectedAccounts(), coordinator()->isModelDownloaded());
}

// Nothing is set up yet: the button leads to the model download first, so the texts say so.
bool WelcomeController::isFirstRun() const { return setupState() == 0 && !(coordinator() && coordinator()->isModelDownloaded()); }

QString WelcomeController::sentence() const {
    switch (setupState()) {
    case 1: return QStringLiteral("Your email account is connected. Next, download the local AI model to start analyzing emails.");
    case 2: return QStringLiteral("Everything is set up. Let's customize what emails Vellumtide should archive for you.");
    default:
        if (isFirstRun())
            return QStringLiteral("To get started, first download the local AI model, then connect the email inbox you want to use Vellumtide with.");
        return QStringLiteral("To get started, first connect the email inbox you want to use Vellumtide with.");
    }
}

QString WelcomeController::buttonLabel() const {
    switch (setupState()) {
    case 1: return QStringLiteral("Download AI model");
    case 2: return QStringLiteral("Customize your prompt");
    default: return isFirstRun() ? QStringLiteral("Download AI model") : QStringLiteral("Connect email account");
    }
}

void WelcomeController::proceed() { advanceFromHere(); }

}  // namespace vt
