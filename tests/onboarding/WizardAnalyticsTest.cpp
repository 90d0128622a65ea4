/*
 * Drives the onboarding coordinator step by step and checks the analytics events that reach a
 * local service, each flattened to a line of text. Every test builds a fixture, walks the wizard
 * to a step, does one thing there, then waits for sending to finish and compares the received
 * lines with a list. The service keeps its requests until they are cleared, so a test that wants
 * one action's events first waits for the earlier ones and then clears them. Whole lists are
 * compared, so an extra or repeated event fails a test as a missing one does.
 */
#include "WizardHarness.h"

#include "onboarding/OnboardingStateManager.h"
#include "records/AnalyticsService.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

using nlohmann::json;
using test::WizardHarness;
using Step = OnboardingStep;

// The wizard's events as the local analytics service receives them.
struct AnalyticsFixture {
    // Declared before analytics, which takes the address of its defaults: members are built in
    // this order and destroyed in reverse.
    test::AnalyticsService service;
    AnalyticsManager analytics{{&service.defaults()}};
    std::unique_ptr<WizardHarness> harness;

    // Analytics is initialized before the harness gets it, because events tracked before that are
    // dropped.
    AnalyticsFixture() {
        analytics.initialize("wizard-client", std::string("sec_00000000000000000000"));
        WizardHarness::Parts parts;
        parts.analytics = &analytics;
        harness = std::make_unique<WizardHarness>(parts);
    }
    // The harness was handed a pointer to analytics, so it goes while analytics still exists.
    ~AnalyticsFixture() { harness.reset(); }

    // Every event sent so far (each one has been delivered once no sending work runs), as
    // "name" or "name property=value", in the order they arrived.
    std::vector<std::string> arrivals() {
        // A timeout marks the test as failed but does not stop it; the lines built below are then
        // those that arrived in time. Reading does not clear the service, so a second call sees
        // the same events again.
        EXPECT_TRUE(test::processUntil([&] { return harness->services().tasks().running() == 0; }));
        std::vector<std::string> out;
        for (const json& body : service.bodies()) {
            const json& payload = body["payload"];
            std::string line = payload["name"];
            for (const char* key : {"step", "last_step", "duration_seconds"}) {
                // The contains() checks come first because operator[] on a const json requires the
                // key to exist. An event with no properties becomes its bare name.
                if (payload.contains("properties") && payload["properties"].contains(key)) {
                    const json& value = payload["properties"][key];
                    // dump() would put quotes around a string, so strings are taken by value. A
                    // number keeps its JSON form: the integer 75 gives "duration_seconds=75",
                    // while 75.0 would give "75.0" and not match.
                    line += std::string(" ") + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
                }
            }
            out.push_back(line);
        }
        return out;
    }
    // The same, sorted: events sent from different tasks travel on threads of their own, in no
    // set order.
    std::vector<std::string> events() {
        std::vector<std::string> out = arrivals();
        std::sort(out.begin(), out.end());
        return out;
    }
};

// "onboarding_started" and the welcome step are sent one after the other from one task.
bool startedBeforeWelcome(const std::vector<std::string>& arrivals) {
    const auto started = std::find(arrivals.begin(), arrivals.end(), "onboarding_started");
    const auto welcome = std::find(arrivals.begin(), arrivals.end(), "onboarding_step_completed step=welcome");
    // Both end checks are needed: with the welcome event missing, its iterator is end(), and a
    // found start event would still compare as earlier.
    return started != arrivals.end() && welcome != arrivals.end() && started < welcome;
}

TEST(WizardAnalytics, EachAdvanceSendsTheStepItEnteredOrCompletes) {
    AnalyticsFixture f;
    for (const test::StepRule& row : test::stepRules()) {
        SCOPED_TRACE(test::describe(row));
        // A row whose advance finishes the wizard leaves the completed flag stored, so each row
        // starts from a reset state.
        OnboardingStateManager().resetOnboardingState();
        auto coordinator = f.harness->makeCoordinator();
        WizardHarness::walkTo(*coordinator, row.from);
        f.events();  // the walk's own events have arrived
        // Clearing comes after the wait, or a late event from the walk would land in this row's
        // list. It also sweeps out whatever the previous row's coordinator sent when it was
        // destroyed.
        f.service.server().clearRequests();
        coordinator->setModelDownloaded(row.model);
        coordinator->setHasConnectedAccounts(row.account);
        coordinator->advance();
        // A row without an event name is the advance that finishes the wizard; its duration is 0
        // because this test does not move the harness clock.
        const std::vector<std::string> expected = {
            row.event ? std::string("onboarding_step_completed step=") + row.event
                      : std::string("onboarding_completed duration_seconds=0")};
        EXPECT_EQ(f.events(), expected);
    }
}

TEST(WizardAnalytics, ClosingTheWindowBeforeCompletionReportsTheLastStepOnce) {
    struct Row {
        Step step;
        std::vector<std::string> events;
    };
    // Each list is in sorted order, duplicates included. The inboxCleanup step reports itself as
    // customize_prompt, so walking there gives that step event twice and the same last_step. The
    // completion row stops on that screen without finishing, so it still counts as skipped.
    const Row rows[] = {
        {Step::welcome,
         {"onboarding_skipped last_step=welcome", "onboarding_started", "onboarding_step_completed step=welcome"}},
        {Step::modelDownload,
         {"onboarding_skipped last_step=apple_intelligence_setup", "onboarding_started",
          "onboarding_step_completed step=apple_intelligence_setup", "onboarding_step_completed step=welcome"}},
        {Step::accountConnection,
         {"onboarding_skipped last_step=account_connection", "onboarding_started",
          "onboarding_step_completed step=account_connection", "onboarding_step_completed step=apple_intelligence_setup",
          "onboarding_step_completed step=welcome"}},
        {Step::customizePrompt,
         {"onboarding_skipped last_step=customize_prompt", "onboarding_started",
          "onboarding_step_completed step=account_connection", "onboarding_step_completed step=apple_intelligence_setup",
          "onboarding_step_completed step=customize_prompt", "onboarding_step_completed step=welcome"}},
        {Step::inboxCleanup,
         {"onboarding_skipped last_step=customize_prompt", "onboarding_started",
          "onboarding_step_completed step=account_connection", "onboarding_step_completed step=apple_intelligence_setup",
          "onboarding_step_completed step=customize_prompt", "onboarding_step_completed step=customize_prompt",
          "onboarding_step_completed step=welcome"}},
        {Step::completion,
         {"onboarding_skipped last_step=completion", "onboarding_started",
          "onboarding_step_completed step=account_connection", "onboarding_step_completed step=apple_intelligence_setup",
          "onboarding_step_completed step=completion", "onboarding_step_completed step=customize_prompt",
          "onboarding_step_completed step=customize_prompt", "onboarding_step_completed step=welcome"}},
    };
    AnalyticsFixture f;
    for (const Row& row : rows) {
        SCOPED_TRACE(caseName(row.step));
        f.service.server().clearRequests();
        auto coordinator = f.harness->makeCoordinator();
        coordinator->appear();
        WizardHarness::walkTo(*coordinator, row.step);
        // Destroying the coordinator is what sends the skip event, so it must come before
        // arrivals() waits and reads.
        coordinator.reset();  // the window closes
        const std::vector<std::string> arrived = f.arrivals();
        // Checked on the unsorted list: sorting puts "onboarding_started" ahead of
        // "onboarding_step_completed" whatever the real order was, so the check would prove
        // nothing afterwards.
        EXPECT_TRUE(startedBeforeWelcome(arrived));
        std::vector<std::string> sorted = arrived;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, row.events);
    }
}

TEST(WizardAnalytics, ACompletedWizardReportsItsDurationAndNoSkipAndStaysCompleted) {
    AnalyticsFixture f;
    auto coordinator = f.harness->makeCoordinator();
    coordinator->appear();
    // Model and account present: the welcome button leads straight to the rules.
    coordinator->setModelDownloaded(true);
    coordinator->setHasConnectedAccounts(true);
    // The fraction is dropped: 75.9 seconds are reported as 75, where rounding would give 76.
    f.harness->clock().advance(75.9);
    coordinator->advance();
    // The two advances below count from this step, so the test stops here if the wizard went
    // elsewhere. The skipped download and account steps leave no events in the expected list.
    ASSERT_EQ(coordinator->currentStep(), Step::customizePrompt);
    // The first advance enters the inbox cleanup, reported as a second customize_prompt; the next
    // enters completion.
    coordinator->advance();
    coordinator->advance();
    coordinator->completeAndClose();
    coordinator.reset();
    EXPECT_TRUE(startedBeforeWelcome(f.arrivals()));
    EXPECT_EQ(f.events(), (std::vector<std::string>{
                              "onboarding_completed duration_seconds=75",
                              "onboarding_started",
                              "onboarding_step_completed step=completion",
                              "onboarding_step_completed step=customize_prompt",
                              "onboarding_step_completed step=customize_prompt",
                              "onboarding_step_completed step=welcome",
                          }));
    // The next launch reads the flag and keeps the wizard closed.
    EXPECT_TRUE(OnboardingStateManager().hasCompletedOnboarding());
}

// On a refused login the trial sends the wizard back to the account step directly.
TEST(WizardAnalytics, TheTrialsRedirectRemembersTheAccountAndSendsNoStepEvent) {
    AnalyticsFixture f;
    auto coordinator = f.harness->makeCoordinator();
    WizardHarness::walkTo(*coordinator, Step::inboxCleanup);
    f.events();  // the walk's own events have arrived
    f.service.server().clearRequests();
    // Set to true first, so that the false expected below shows the redirect clearing it.
    coordinator->setHasConnectedAccounts(true);
    const EmailAccount account = test::makeAccount("me@gmail.test", true, AuthType::oauth2);
    coordinator->redirectToAccountConnection(account);
    EXPECT_EQ(coordinator->currentStep(), Step::accountConnection);
    EXPECT_FALSE(coordinator->hasConnectedAccounts());
    EXPECT_EQ(coordinator->reconnectEmail(), QStringLiteral("me@gmail.test"));
    EXPECT_TRUE(coordinator->reconnectWithGoogle());
    // Stops the test when no account was remembered, since the next line dereferences it.
    ASSERT_TRUE(coordinator->reconnectAccount());
    EXPECT_EQ(coordinator->reconnectAccount()->id, account.id);
    // events() waits for running sends first, so a step event still on its way would show up here.
    EXPECT_TRUE(f.events().empty());

    // From there the wizard goes on as usual, with its step event.
    coordinator->advance();
    EXPECT_EQ(f.events(), std::vector<std::string>{"onboarding_step_completed step=customize_prompt"});
}

}  // namespace
}  // namespace vt
