/*
 * Builds the surroundings an onboarding test runs in and the helpers that drive and check it. The
 * harness constructor fills the gaps in the given parts, wires them with a manual clock and a
 * fresh onboarding state into one services object, and coordinators are then made over that
 * object. walkTo moves such a coordinator forward through its own advance(), while stepRules holds
 * the expected outcome of single advances as data. Stored accounts have to be in the shared
 * defaults before a harness is made.
 */
#include "WizardHarness.h"

#include "accounts/AccountManager.h"
#include "onboarding/OnboardingStateManager.h"
#include "platform/Defaults.h"

#include <QCoreApplication>

#include <gtest/gtest.h>


namespace vt::test {

void settle(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    // The predicate ends the wait; the doubled span is only an upper limit, so the default 50 ms
    // runs under a 100 ms timeout.
    processEventsUntil([&] { return std::chrono::steady_clock::now() >= until; }, span * 2);
}

WizardHarness::WizardHarness(Parts parts) {
    // The main thread's stand-in needs the application object.
    qtApplication();
    mainThread_ = std::make_unique<QtMainThread>();
    // Each missing part is made, kept in its own member and written back into `parts`, so the
    // wiring below needs no second case. A part the test supplied stays the test's property and
    // must outlive the harness.
    if (!parts.accounts) {
        ownAccounts_ = std::make_unique<AccountManager>();
        parts.accounts = ownAccounts_.get();
    }
    if (!parts.models) {
        ownModels_ = std::make_unique<ModelDownloadManager>();
        parts.models = ownModels_.get();
    }
    if (!parts.analytics) {
        ownAnalytics_ = std::make_unique<AnalyticsManager>(AnalyticsManager::Options{});
        parts.analytics = ownAnalytics_.get();
    }
    stateManager_ = std::make_unique<OnboardingStateManager>();
    // Every harness is a first run, also when several run in one process.
    stateManager_->resetOnboardingState();
    TestAppServices::Parts services;
    services.mainThread = mainThread_.get();
    services.scheduler = &clock_;
    services.accountManager = parts.accounts;
    // The agent is the one part with no default: it stays null unless the test gives one.
    services.triageAgent = parts.agent;
    services.modelManager = parts.models;
    services.analytics = parts.analytics;
    services.onboardingStateManager = stateManager_.get();
    services_ = std::make_unique<TestAppServices>(services);
    app_ = std::make_unique<AppHandle>(*services_);
}

WizardHarness::~WizardHarness() {
    // The handle was built on the services, so it goes first. The parts are members and outlive
    // this body, so the events processed below still find them alive.
    app_.reset();
    services_.reset();
    // Work already posted to the main thread refers to nothing of ours after this.
    processPendingEvents();
}

std::unique_ptr<OnboardingCoordinator> WizardHarness::makeCoordinator() {
    return std::make_unique<OnboardingCoordinator>(*services_);
}

void WizardHarness::walkTo(OnboardingCoordinator& coordinator, OnboardingStep step) {
    // welcome -> modelDownload -> accountConnection -> customizePrompt -> inboxCleanup -> completion
    coordinator.setModelDownloaded(false);
    // With either fact true a step would be skipped: a present model takes welcome straight to
    // accountConnection, and the walk would never meet modelDownload.
    coordinator.setHasConnectedAccounts(false);
    while (coordinator.currentStep() != step) {
        const OnboardingStep before = coordinator.currentStep();
        coordinator.advance();
        // The walk only goes forward. Asked for welcome from inboxCleanup, it reaches completion,
        // where advance() no longer changes the step, and fails here instead of looping forever.
        if (coordinator.currentStep() == before) {
            ADD_FAILURE() << "cannot walk to step " << rawValue(step);
            return;
        }
    }
}

void storeAccountList(const std::vector<EmailAccount>& accounts) {
    nlohmann::json list = nlohmann::json::array();
    for (const EmailAccount& account : accounts) list.push_back(nlohmann::json(account.toJSON()));
    Defaults::shared().set(AccountManager::kAccountsKey, list);
}

std::size_t linesWith(const LogCapture& log, std::string_view fragment) {
    std::size_t n = 0;
    // A line counts once however often it holds the fragment, and an empty fragment matches every
    // line.
    for (const std::string& line : log.lines())
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

EmailAccount makeAccount(std::string email, bool enabled, AuthType authType) {
    EmailAccount account;
    account.id = UUID::random();
    account.email = std::move(email);
    account.imapHost = "imap.example.test";
    account.isEnabled = enabled;
    account.authType = authType;
    return account;
}

const std::vector<StepRule>& stepRules() {
    using Step = OnboardingStep;
    // Welcome and modelDownload list all four fact combinations because their next step depends on
    // them; later steps list only both false and both true. The event usually names the step being
    // entered, but leaving customizePrompt reports customize_prompt itself.
    static const std::vector<StepRule> rules = {
        {Step::welcome, false, false, Step::modelDownload, "apple_intelligence_setup"},
        {Step::welcome, false, true, Step::modelDownload, "apple_intelligence_setup"},
        {Step::welcome, true, false, Step::accountConnection, "account_connection"},
        {Step::welcome, true, true, Step::customizePrompt, "customize_prompt"},
        {Step::modelDownload, false, false, Step::accountConnection, "account_connection"},
        {Step::modelDownload, true, false, Step::accountConnection, "account_connection"},
        {Step::modelDownload, false, true, Step::customizePrompt, "customize_prompt"},
        {Step::modelDownload, true, true, Step::customizePrompt, "customize_prompt"},
        {Step::accountConnection, false, false, Step::customizePrompt, "customize_prompt"},
        {Step::accountConnection, true, true, Step::customizePrompt, "customize_prompt"},
        {Step::customizePrompt, false, false, Step::inboxCleanup, "customize_prompt"},
        {Step::customizePrompt, true, true, Step::inboxCleanup, "customize_prompt"},
        {Step::inboxCleanup, false, false, Step::completion, "completion"},
        {Step::inboxCleanup, true, true, Step::completion, "completion"},
        {Step::completion, false, false, Step::completion, nullptr},
        {Step::completion, true, true, Step::completion, nullptr},
    };
    return rules;
}

std::string describe(const StepRule& rule) {
    // The facts print as 0 or 1, as in "model=0 account=1". The event is left out, as it may be
    // null.
    return std::string(caseName(rule.from)) + " model=" + std::to_string(rule.model) +
           " account=" + std::to_string(rule.account);
}

}  // namespace vt::test
