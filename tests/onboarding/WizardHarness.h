#pragma once

#include "app/QtMainThread.h"
#include "app/QtTestLoop.h"
#include "app/TestAppServices.h"
#include "app/ui/AppHandle.h"
#include "decision/ModelDownloadManager.h"
#include "fixtures/TestSupport.h"
#include "onboarding/OnboardingCoordinator.h"
#include "platform/Scheduler.h"
#include "records/AnalyticsManager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

// Runs the Qt event loop until `done` holds (results posted from workers arrive this way).
inline bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return processEventsUntil(done, timeout);
}
// Runs the event loop for a moment, so that work posted meanwhile (a status the screen should
// ignore) has had its turn.
void settle(std::chrono::milliseconds span = std::chrono::milliseconds(50));

// The wizard's surroundings over real services: the manual clock, the Qt main thread, the
// application's task owner, an account store, the model manager and analytics. What a test
// gives in Parts is used; the rest is made here (the account store over the shared defaults,
// where accounts() reads what the test stored before the harness was made; a model manager with
// default options; analytics that were never initialised, so they send nothing).
class WizardHarness {
public:
    struct Parts {
        AccountManager* accounts = nullptr;
        EmailTriageAgent* agent = nullptr;
        AnalyticsManager* analytics = nullptr;
        ModelDownloadManager* models = nullptr;
    };

    WizardHarness() : WizardHarness(Parts{}) {}
    explicit WizardHarness(Parts parts);
    ~WizardHarness();

    ManualScheduler& clock() { return clock_; }
    TestAppServices& services() { return *services_; }
    AppHandle& app() { return *app_; }
    ModelDownloadManager& models() { return services_->modelManager(); }
    AccountManager& accounts() { return services_->accountManager(); }

    // A coordinator of this wizard (appear() not yet called).
    std::unique_ptr<OnboardingCoordinator> makeCoordinator();
    // A screen controller of `coordinator` that has appeared.
    template <class Screen>
    std::unique_ptr<Screen> show(OnboardingCoordinator& coordinator) {
        auto screen = std::make_unique<Screen>();
        screen->setCoordinator(&coordinator);
        screen->appear();
        return screen;
    }

    // Walks a coordinator from the welcome screen to `step` (the steering facts are set on the
    // way as that road needs them; set them again before the next advance as a test requires).
    static void walkTo(OnboardingCoordinator& coordinator, OnboardingStep step);

private:
    ManualScheduler clock_;
    std::unique_ptr<QtMainThread> mainThread_;
    std::unique_ptr<AccountManager> ownAccounts_;
    std::unique_ptr<ModelDownloadManager> ownModels_;
    std::unique_ptr<AnalyticsManager> ownAnalytics_;
    std::unique_ptr<OnboardingStateManager> stateManager_;
    std::unique_ptr<TestAppServices> services_;  // stops its tasks before the parts go
    std::unique_ptr<AppHandle> app_;
};

// Stores accounts in the shared defaults the way the account store writes them (no secrets), for
// tests that only need the list.
void storeAccountList(const std::vector<EmailAccount>& accounts);
// The captured lines that contain `fragment`.
std::size_t linesWith(const LogCapture& log, std::string_view fragment);

EmailAccount makeAccount(std::string email, bool enabled = true, AuthType authType = AuthType::password);

// The step rules as a table: from a step, with the model present or not and an account present
// or not, the step advance() leads to and the step value its "onboarding_step_completed" event
// carries (none on the last screen, where advance() completes instead).
struct StepRule {
    OnboardingStep from;
    bool model;
    bool account;
    OnboardingStep next;
    const char* event;
};
const std::vector<StepRule>& stepRules();
std::string describe(const StepRule& rule);

}  // namespace vt::test
