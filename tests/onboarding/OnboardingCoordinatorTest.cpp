/*
 * Checks the rules that move the setup wizard from step to step and what it records on the way:
 * the completion flag, the notification and the analytics lines in the log. A coordinator comes
 * from the harness, is walked to a step, given its model and account facts, and then advanced.
 * Time stands still until a test moves the harness clock, so durations are exact. The completion
 * flag is stored outside the coordinator and read when one is made, which is why a test that
 * finishes the wizard has to reset it before expecting a fresh one.
 */
#include "WizardHarness.h"

#include "fixtures/TestSupport.h"
#include "onboarding/OnboardingCoordinator.h"
#include "onboarding/OnboardingStateManager.h"
#include "onboarding/OnboardingStep.h"
#include "platform/NotificationCenter.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::WizardHarness;
using Step = OnboardingStep;

TEST(OnboardingStep, RawValuesCaseNamesAndAnalyticsNames) {
    struct Row {
        Step step;
        int raw;
        const char* name;
        const char* analytics;
    };
    const Row rows[] = {
        {Step::welcome, 0, "welcome", "welcome"},
        {Step::modelDownload, 1, "modelDownload", "apple_intelligence_setup"},
        {Step::accountConnection, 2, "accountConnection", "account_connection"},
        {Step::customizePrompt, 3, "customizePrompt", "customize_prompt"},
        {Step::inboxCleanup, 4, "inboxCleanup", "customize_prompt"},
        {Step::completion, 5, "completion", "completion"},
    };
    // The loop below indexes both lists with one counter, so unequal lengths have to stop the test
    // here; a step added to the list without a row fails at this line.
    ASSERT_EQ(std::size(rows), kAllOnboardingSteps.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(kAllOnboardingSteps[i], rows[i].step);
        EXPECT_EQ(rawValue(rows[i].step), rows[i].raw);
        EXPECT_EQ(onboardingStepFromRawValue(rows[i].raw), rows[i].step);
        EXPECT_EQ(caseName(rows[i].step), rows[i].name);
        // Analytics names need not be unique: customizePrompt and inboxCleanup both map to
        // customize_prompt, so a step cannot be read back from its analytics name.
        EXPECT_EQ(rawValue(analyticsStep(rows[i].step)), rows[i].analytics);
    }
    // The valid raw values run from 0 to 5; one below and one above must give no step rather than
    // the nearest one.
    EXPECT_EQ(onboardingStepFromRawValue(-1), std::nullopt);
    EXPECT_EQ(onboardingStepFromRawValue(6), std::nullopt);
}

TEST(OnboardingCoordinator, StepRulesByStepModelAndAccount) {
    WizardHarness harness;
    for (const test::StepRule& row : test::stepRules()) {
        SCOPED_TRACE(test::describe(row));
        // A row that starts at completion leaves the stored flag set, and a coordinator made after
        // it would start complete and fail the assertion below.
        OnboardingStateManager().resetOnboardingState();
        auto coordinator = harness.makeCoordinator();
        WizardHarness::walkTo(*coordinator, row.from);
        coordinator->setModelDownloaded(row.model);
        coordinator->setHasConnectedAccounts(row.account);
        ASSERT_FALSE(coordinator->isComplete());
        QSignalSpy stepChanges(coordinator.get(), &OnboardingCoordinator::currentStepChanged);
        coordinator->advance();
        EXPECT_EQ(coordinator->currentStep(), row.next);
        EXPECT_EQ(stepChanges.count(), row.next == row.from ? 0 : 1);
        EXPECT_EQ(coordinator->isComplete(), row.from == Step::completion);
        EXPECT_EQ(coordinator->currentStepName().toStdString(), caseName(row.next));
    }
}

TEST(OnboardingCoordinator, CompletionPersistsTheFlagAndPostsTheNotificationOnEveryCall) {
    WizardHarness harness;
    int posted = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(std::string(kOnboardingDidCompleteNotification),
                                                                 [&] { ++posted; });
    test::LogCapture log;
    auto coordinator = harness.makeCoordinator();
    EXPECT_FALSE(coordinator->isComplete());
    coordinator->appear();
    // The clock moves after appear, which takes the start time; 42.7 seconds are logged as 42, cut
    // and not rounded.
    harness.clock().advance(42.7);
    WizardHarness::walkTo(*coordinator, Step::completion);
    coordinator->advance();
    EXPECT_TRUE(coordinator->isComplete());
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(OnboardingStateManager().hasCompletedOnboarding());
    EXPECT_TRUE(log.contains("[Vellumtide] Onboarding completed: true"));
    EXPECT_TRUE(log.contains("[Vellumtide] Analytics: Onboarding completed (duration: 42s)"));

    // Created after the first completion, so it counts just the dismissal asked for by
    // completeAndClose. That call posts the notification a second time and leaves the step alone.
    QSignalSpy dismiss(coordinator.get(), &OnboardingCoordinator::dismissRequested);
    coordinator->completeAndClose();
    EXPECT_EQ(posted, 2);
    EXPECT_EQ(dismiss.count(), 1);
    EXPECT_EQ(coordinator->currentStep(), Step::completion);

    // A wizard opened again while the flag is set starts complete: closing it reports nothing.
    auto again = harness.makeCoordinator();
    EXPECT_TRUE(again->isComplete());
    OnboardingStateManager().resetOnboardingState();
    EXPECT_FALSE(harness.makeCoordinator()->isComplete());
}

TEST(OnboardingCoordinator, WithoutStartTimeTheDurationIsZero) {
    WizardHarness harness;
    test::LogCapture log;
    auto coordinator = harness.makeCoordinator();
    harness.clock().advance(30);
    // Appear was not called, so there is no start time to subtract and the 30 seconds that passed
    // do not count.
    coordinator->complete();
    EXPECT_TRUE(log.contains("Analytics: Onboarding completed (duration: 0s)"));
}

TEST(OnboardingCoordinator, AdvanceFromAStepThatIsNoLongerCurrentDoesNothing) {
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    EXPECT_TRUE(coordinator->advanceFrom(Step::welcome));
    EXPECT_EQ(coordinator->currentStep(), Step::modelDownload);
    // The welcome button pressed again while its screen slides out.
    EXPECT_FALSE(coordinator->advanceFrom(Step::welcome));
    // The raw-value form obeys the same rule, and 17, which names no step, is refused as well.
    EXPECT_FALSE(coordinator->advanceFrom(rawValue(Step::welcome)));
    EXPECT_FALSE(coordinator->advanceFrom(17));
    EXPECT_EQ(coordinator->currentStep(), Step::modelDownload);
}

TEST(OnboardingCoordinator, TrackingStartsOnceAndTheSkipIsReportedOnceOnlyWhenUnfinished) {
    WizardHarness harness;
    test::LogCapture log;
    {
        auto coordinator = harness.makeCoordinator();
        coordinator->trackOnboardingSkipped();  // not started: nothing
        coordinator->appear();
        coordinator->appear();
        WizardHarness::walkTo(*coordinator, Step::inboxCleanup);
        coordinator->trackOnboardingSkipped();
    }  // the window goes: already reported
    EXPECT_EQ(test::linesWith(log, "Analytics: Onboarding started"), 1u);
    EXPECT_EQ(test::linesWith(log, "Analytics: Onboarding skipped at step: inboxCleanup"), 1u);
    {
        auto coordinator = harness.makeCoordinator();
        coordinator->appear();
        coordinator->complete();
    }
    // The log spans both wizards and the text is matched without a step name, so a count still at
    // 1 shows that the completed wizard added no skip when it was destroyed.
    EXPECT_EQ(test::linesWith(log, "Analytics: Onboarding skipped"), 1u);
}

TEST(OnboardingCoordinator, AppearReadsTheAccountListAndChecksTheModelFile) {
    test::TempDir dir("model");
    const auto modelFile = dir / "model.gguf";
    test::writeTextFile(modelFile, "GGUF");
    struct Row {
        std::vector<bool> accounts;  // enabled flags
        std::optional<std::string> downloadedPath;
        bool expectAccount;
        bool expectModel;
    };
    const Row rows[] = {
        {{}, std::nullopt, false, false},
        {{false}, std::nullopt, true, false},  // one disabled account is enough
        {{true, false}, modelFile.string(), true, true},
        {{}, (dir / "gone.gguf").string(), false, false},  // the status is reset for everyone
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.accounts) + " " + row.downloadedPath.value_or("-"));
        std::vector<EmailAccount> accounts;
        for (bool enabled : row.accounts) accounts.push_back(test::makeAccount("someone@example.test", enabled));
        test::storeAccountList(accounts);
        WizardHarness harness;
        if (row.downloadedPath) harness.models().updateStatus(ModelStatus::downloaded(*row.downloadedPath));
        // Opened after the status is set and before appear, so the stream sees the reset that a
        // missing file causes.
        auto stream = harness.models().statusStream();
        auto coordinator = harness.makeCoordinator();
        coordinator->appear();
        // Checked with no wait: the account list is read inside appear, while the model file is
        // checked by a task that has to finish first.
        EXPECT_EQ(coordinator->hasConnectedAccounts(), row.expectAccount);
        ASSERT_TRUE(test::processUntil([&] { return harness.services().tasks().running() == 0; }));
        test::settle();
        EXPECT_EQ(coordinator->isModelDownloaded(), row.expectModel);
        if (row.downloadedPath && !row.expectModel) {
            EXPECT_EQ(harness.models().status(), ModelStatus::notDownloaded());
            // Takes the downloaded status the stream began with, so the next one must be the
            // reset.
            stream->tryPop();
            EXPECT_EQ(stream->tryPop(), ModelStatus::notDownloaded());
        }
    }
}

}  // namespace
}  // namespace vt
