/*
 * Drives the wizard's screen controllers without a window: they are put on a coordinator from the
 * harness, fed model statuses, texts or button presses, and asked for the texts and steps that
 * follow. Statuses travel from the model manager to a screen through the event loop, so tests wait
 * for the screen's value before checking the rest, while timed steps move with the harness clock
 * alone. Stored defaults and the account list are shared state outside the harness, so tests that
 * depend on them set them before a screen is made.
 */
#include "WizardHarness.h"

#include "decision/ModelDownloadManager.h"
#include "fixtures/TestSupport.h"
#include "onboarding/CompletionController.h"
#include "onboarding/CustomizePromptController.h"
#include "onboarding/InboxCleanupController.h"
#include "onboarding/ModelDownloadController.h"
#include "onboarding/WelcomeController.h"
#include "platform/Defaults.h"
#include "platform/SystemInfo.h"
#include "records/PromptStorageManager.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::WizardHarness;
using Step = OnboardingStep;
using Kind = ModelStatus::Kind;
// Unsigned 64-bit, so the sizes below stay exact: kGiB * 3 / 2 is 1,610,612,736 bytes, with no
// rounding.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// ---- welcome ----

TEST(WelcomeScreen, RevealsOneStageEveryQuarterSecond) {
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    auto screen = harness.show<WelcomeController>(*coordinator);
    EXPECT_EQ(screen->visibleStep(), 0);
    // 0.24 and then 0.01 in the loop reach the quarter second at which a stage is due: stage 1 at
    // 0.25, stage 2 at 0.50, stage 6 at 1.50. The check after each further 0.24 shows that no
    // stage comes early.
    harness.clock().advance(0.24);
    EXPECT_EQ(screen->visibleStep(), 0);
    for (int stage = 1; stage <= 6; ++stage) {
        harness.clock().advance(0.01);
        EXPECT_EQ(screen->visibleStep(), stage) << "at " << harness.clock().now();
        harness.clock().advance(0.24);
        EXPECT_EQ(screen->visibleStep(), stage);
    }
    harness.clock().advance(10);
    EXPECT_EQ(screen->visibleStep(), 6);
    // The reveal must leave no timer behind once stage 6 is reached.
    EXPECT_EQ(harness.clock().pending(), 0u);
}

TEST(WelcomeScreen, TextsSayWhereTheButtonLeads) {
    struct Row {
        bool account;
        bool model;
        // 0 without an account, whatever the model; 1 with an account and no model; 2 with both.
        int state;
        const char* sentence;
        const char* label;
        Step leadsTo;
    };
    const Row rows[] = {
        {false, false, 0,
         "To get started, first download the local AI model, then connect the email inbox you want to use Vellumtide "
         "with.",
         "Download AI model", Step::modelDownload},
        {false, true, 0, "To get started, first connect the email inbox you want to use Vellumtide with.",
         "Connect email account", Step::accountConnection},
        {true, false, 1,
         "Your email account is connected. Next, download the local AI model to start analyzing emails.",
         "Download AI model", Step::modelDownload},
        {true, true, 2, "Everything is set up. Let's customize what emails Vellumtide should archive for you.",
         "Customize your prompt", Step::customizePrompt},
    };
    WizardHarness harness;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto coordinator = harness.makeCoordinator();
        auto screen = harness.show<WelcomeController>(*coordinator);
        QSignalSpy changes(screen.get(), &WelcomeController::setupChanged);
        coordinator->setHasConnectedAccounts(row.account);
        coordinator->setModelDownloaded(row.model);
        // Setting false over false is no change, so only a true raises the signal: none for the
        // first row, one for the mixed rows, two for the last.
        EXPECT_EQ(changes.count(), int(row.account) + int(row.model));
        EXPECT_EQ(screen->setupState(), row.state);
        EXPECT_EQ(screen->sentence().toStdString(), row.sentence);
        EXPECT_EQ(screen->buttonLabel().toStdString(), row.label);
        // A step already taken care of is passed over: with the model in place the button goes
        // from welcome to the account step, and with both to the rules.
        screen->proceed();
        EXPECT_EQ(coordinator->currentStep(), row.leadsTo);
        screen->proceed();  // a second press while the screen leaves
        EXPECT_EQ(coordinator->currentStep(), row.leadsTo);
    }
}

// ---- model download ----

TEST(ModelDownloadScreen, StateTable) {
    struct Row {
        Kind kind;
        bool started;
        bool lowMemory;
        const char* title;
        bool cards;
        const char* area;
        const char* button;
    };
    // Starting a download matters just while the kind is notDownloaded: it swaps the cards for the
    // preparing area. Low memory matters there too, and only before the start. For the other kinds
    // the rows with different flags expect the same screen.
    const Row rows[] = {
        {Kind::notDownloaded, false, false, "Download AI Model", true, "none", "download"},
        {Kind::notDownloaded, false, true, "Download AI Model", true, "warning", "download"},
        {Kind::notDownloaded, true, true, "Download AI Model", false, "preparing", "none"},
        {Kind::downloading, false, false, "Downloading AI Model", false, "progress", "continue"},
        {Kind::downloading, true, true, "Downloading AI Model", false, "progress", "continue"},
        {Kind::downloaded, false, false, "AI Model Ready", false, "ready", "none"},
        {Kind::downloaded, true, true, "AI Model Ready", false, "ready", "none"},
        {Kind::failed, false, true, "Download AI Model", false, "failed", "retry"},
        {Kind::failed, true, false, "Download AI Model", false, "failed", "retry"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.title) + " started=" + std::to_string(row.started) +
                     " low=" + std::to_string(row.lowMemory));
        const DownloadScreenState state = downloadScreenState(row.kind, row.started, row.lowMemory);
        EXPECT_STREQ(state.title, row.title);
        EXPECT_EQ(state.showCards, row.cards);
        EXPECT_STREQ(state.statusArea, row.area);
        EXPECT_STREQ(state.button, row.button);
    }
}

TEST(ModelDownloadScreen, MemoryWarningByInstalledMemoryAndSelectedCard) {
    struct Row {
        std::uint64_t bytes;
        const char* variant;
        bool warning;
        const char* memory;
    };
    // The limit lies at 8 GiB for qwen-3b, where one byte less warns, and between 12 and 16 GiB
    // for qwen-7b. The text is rounded to whole gigabytes, so 8 GiB less one byte still reads 8 GB
    // while it warns, and 1.5 GiB reads 2 GB.
    const Row rows[] = {
        {8 * kGiB, "qwen-3b", false, "8 GB"},   {8 * kGiB, "qwen-7b", true, "8 GB"},
        {8 * kGiB - 1, "qwen-3b", true, "8 GB"}, {12 * kGiB, "qwen-7b", true, "12 GB"},
        {12 * kGiB, "qwen-3b", false, "12 GB"}, {16 * kGiB, "qwen-7b", false, "16 GB"},
        {64 * kGiB, "qwen-7b", false, "64 GB"}, {kGiB * 3 / 2, "qwen-3b", true, "2 GB"},
    };
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    // One screen serves all rows, made directly and given its coordinator, with no status sent to
    // it, so it stays in the state that shows the cards. It is declared after the coordinator it
    // points to and is therefore destroyed before it.
    ModelDownloadController screen;
    screen.setCoordinator(coordinator.get());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.variant) + " " + std::to_string(row.bytes));
        screen.setPhysicalMemoryBytes(row.bytes);
        screen.selectVariant(QString::fromUtf8(row.variant));
        EXPECT_EQ(screen.statusArea() == "warning", row.warning);
        EXPECT_EQ(screen.memoryLine().toStdString(), std::string("Your computer has ") + row.memory + " of memory");
        EXPECT_EQ(screen.memoryWarning().toStdString(),
                  std::string("This model may cause slowdowns on your computer with ") + row.memory + " of memory.");
    }
}

// The memory the screen goes by is what is installed, not the smaller part the kernel manages.
TEST(ModelDownloadScreen, TheWarningGoesByTheInstalledMemoryLinuxReports) {
    constexpr std::uint64_t kMiB = 1ull << 20;
    struct Row {
        const char* machine;
        int blocks;                // of 128 MiB; 0: no memory blocks to read
        std::uint64_t memTotalKiB;
        const char* variant;
        bool warning;
        const char* memory;
    };
    // 64 blocks of 128 MiB make 8 GiB, which is on the limit for qwen-3b and gives no warning
    // although 7.6 GiB are usable. Without blocks the size has to be worked out from the usable
    // memory and still reach 8 GiB. 56 blocks make 7 GiB, a size of its own that must not be
    // raised to 8.
    const Row rows[] = {
        {"8 GiB installed, 7.6 usable", 64, 7'969'177, "qwen-3b", false, "8 GB"},
        {"8 GiB installed, 7.6 usable", 64, 7'969'177, "qwen-7b", true, "8 GB"},
        {"8 GiB, no memory blocks", 0, 7'969'177, "qwen-3b", false, "8 GB"},
        {"16 GiB installed, 15.5 usable", 128, 16'252'928, "qwen-7b", false, "16 GB"},
        {"7 GiB installed", 56, 6'900'000, "qwen-3b", true, "7 GB"},
    };
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    ModelDownloadController screen;
    screen.setCoordinator(coordinator.get());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.machine) + " " + row.variant);
        test::TempDir root("machine");
        test::writeMemoryTree(root.path(), 128 * kMiB, row.blocks, 0, row.memTotalKiB);
        const std::uint64_t installed = installedMemoryBytes(root.path());
        screen.setPhysicalMemoryBytes(installed);
        screen.selectVariant(QString::fromUtf8(row.variant));
        EXPECT_EQ(screen.statusArea() == "warning", row.warning);
        EXPECT_EQ(screen.memoryLine().toStdString(), std::string("Your computer has ") + row.memory + " of memory");
        // The Model tab's "Your computer: 8 GB RAM".
        EXPECT_EQ(ModelDownloadManager::physicalMemoryDescription(installed), row.memory);
    }
}

TEST(ModelDownloadScreen, CardsChangeTheLabelButNotTheManagersSelection) {
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    auto screen = harness.show<ModelDownloadController>(*coordinator);
    EXPECT_EQ(screen->selectedVariant(), "qwen-3b");
    EXPECT_EQ(screen->downloadButtonLabel(), "Download Qwen 2.5 3B (~2 GB)");
    screen->selectVariant("qwen-7b");
    EXPECT_EQ(screen->downloadButtonLabel(), "Download Qwen 2.5 7B (~4.7 GB)");
    screen->selectVariant("qwen-9b");
    EXPECT_EQ(screen->selectedVariant(), "qwen-7b");
    // Picking a card is local to the screen: the manager still holds qwen3B while the screen shows
    // qwen-7b.
    EXPECT_EQ(harness.models().selectedVariant(), ModelVariant::qwen3B);

    const QVariantList cards = screen->variants();
    ASSERT_EQ(cards.size(), 2);
    const QVariantMap first = cards[0].toMap(), second = cards[1].toMap();
    EXPECT_EQ(first["name"].toString(), "Qwen 2.5 3B");
    EXPECT_EQ(first["subtitle"].toString(), "Recommended");
    EXPECT_EQ(first["diskText"].toString(), "~2 GB disk space");
    EXPECT_EQ(first["memoryText"].toString(), "~3 GB memory while running");
    EXPECT_TRUE(first["recommended"].toBool());
    EXPECT_EQ(second["subtitle"].toString(), "Try if not happy with categorization");
    EXPECT_EQ(second["diskText"].toString(), "~4.7 GB disk space");
    EXPECT_FALSE(second["recommended"].toBool());
}

TEST(ModelDownloadScreen, PercentIsTruncated) {
    // Cut, not rounded: 0.999 is 99, so 100 is kept for a finished download. Values below zero and
    // not-a-number give 0; the latter has to be caught before the conversion, as turning NaN into
    // an int is undefined in C++.
    EXPECT_EQ(downloadPercent(0), 0);
    EXPECT_EQ(downloadPercent(0.427), 42);
    EXPECT_EQ(downloadPercent(0.999), 99);
    EXPECT_EQ(downloadPercent(1.0), 100);
    EXPECT_EQ(downloadPercent(-0.5), 0);
    EXPECT_EQ(downloadPercent(std::nan("")), 0);
}

// The screen comes on while the model manager holds `status`; the coordinator stands on the
// download step.
struct DownloadScreenFixture {
    // The order of the members matters: the coordinator is made from the harness, and destruction
    // runs the other way, the screen first and the harness last.
    WizardHarness harness;
    std::unique_ptr<OnboardingCoordinator> coordinator = harness.makeCoordinator();
    std::unique_ptr<ModelDownloadController> screen;

    // The status is published before the screen exists, so the screen has to pick it up on
    // arrival. The wait is an EXPECT because gtest's fatal assertions cannot be used in a
    // constructor.
    explicit DownloadScreenFixture(const ModelStatus& status) {
        WizardHarness::walkTo(*coordinator, Step::modelDownload);
        harness.models().updateStatus(status);
        screen = harness.show<ModelDownloadController>(*coordinator);
        EXPECT_TRUE(test::processUntil([&] { return screen->status() == status; }));
    }
    // Returns once the screen holds the same status, or after a recorded failure, so callers can
    // check texts right away.
    void publish(const ModelStatus& status) {
        harness.models().updateStatus(status);
        EXPECT_TRUE(test::processUntil([&] { return screen->status() == status; }));
    }
};

TEST(ModelDownloadScreen, ArrivingWhileADownloadRunsShowsItsProgressAndContinue) {
    DownloadScreenFixture f(ModelStatus::downloading(0.25));
    EXPECT_EQ(f.screen->title(), "Downloading AI Model");
    EXPECT_FALSE(f.screen->showCards());
    EXPECT_EQ(f.screen->percentText(), "25% downloaded");
    EXPECT_EQ(f.screen->button(), "continue");
    f.publish(ModelStatus::downloading(0.999));
    EXPECT_EQ(f.screen->percentText(), "99% downloaded");
    f.screen->continueToNextStep();
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    // The download is not touched.
    EXPECT_EQ(f.harness.models().status(), ModelStatus::downloading(0.999));
}

TEST(ModelDownloadScreen, AReadyModelAdvancesOnceHalfASecondLater) {
    DownloadScreenFixture f(ModelStatus::downloading(0.5));
    f.publish(ModelStatus::downloaded("/models/m.gguf"));
    EXPECT_EQ(f.screen->title(), "AI Model Ready");
    EXPECT_EQ(f.screen->statusArea(), "ready");
    // 0.49 and 0.01 make the half second: no step just before it, one step when it is reached. The
    // clock moves by hand, so neither check depends on the speed of the machine.
    f.harness.clock().advance(0.49);
    EXPECT_EQ(f.coordinator->currentStep(), Step::modelDownload);
    f.harness.clock().advance(0.01);
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    // Nothing further is taken from the manager once ready.
    f.harness.models().updateStatus(ModelStatus::failed("late"));
    // Gives a late status time to arrive; without this the next check could pass simply because
    // nothing had been delivered yet.
    test::settle();
    EXPECT_EQ(f.screen->statusKind(), "downloaded");
    f.harness.clock().advance(5);
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
}

TEST(ModelDownloadScreen, AWaitThatOutlivesItsScreenOrItsStepNeverAdvances) {
    {
        // The fixture returns with the ready status taken in, so the half-second wait is already
        // running when the screen is destroyed.
        DownloadScreenFixture f(ModelStatus::downloaded("/models/m.gguf"));
        f.screen.reset();  // the window closed during the wait
        f.harness.clock().advance(1);
        EXPECT_EQ(f.coordinator->currentStep(), Step::modelDownload);
    }
    {
        DownloadScreenFixture f(ModelStatus::downloaded("/models/m.gguf"));
        f.coordinator->advance();  // the wizard moved on another way meanwhile
        ASSERT_EQ(f.coordinator->currentStep(), Step::accountConnection);
        // When the wait ends, the step is no longer the one it began on, so it must do nothing; a
        // bare advance could carry the wizard past the account step.
        f.harness.clock().advance(1);
        EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    }
}

TEST(ModelDownloadScreen, FailureShowsTheManagersMessageAndRetry) {
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", std::nullopt);
    DownloadScreenFixture f(ModelStatus::failed("The network connection was lost."));
    EXPECT_EQ(f.screen->statusArea(), "failed");
    EXPECT_EQ(f.screen->failureMessage(), "The network connection was lost.");
    EXPECT_EQ(f.screen->failureTitle(), "Download failed");
    EXPECT_EQ(f.screen->button(), "retry");
    EXPECT_FALSE(f.screen->showCards());
}

// A model file in place that could not be loaded is no failed download: the heading says what
// it is, and the retry downloads the model again.
TEST(ModelDownloadScreen, AModelFileThatCouldNotBeLoadedSaysSoAndOffersTheDownloadAgain) {
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", std::nullopt);
    // The area and the button are those of a failed download; the title is what tells the two
    // apart, and the message is shown with no prefix.
    DownloadScreenFixture f(ModelStatus::couldNotLoad("/models/m.gguf", "The model file could not be loaded"));
    EXPECT_EQ(f.screen->statusArea(), "failed");
    EXPECT_EQ(f.screen->failureTitle(), "Model Could Not Be Loaded");
    EXPECT_EQ(f.screen->failureMessage(), "The model file could not be loaded");
    EXPECT_EQ(f.screen->button(), "retry");
}

// ---- rules ----

struct PromptFixture {
    WizardHarness harness;
    std::unique_ptr<OnboardingCoordinator> coordinator = harness.makeCoordinator();
    std::unique_ptr<CustomizePromptController> screen;
    // Stored defaults outlive a single test, so the text saved by an earlier one is removed before
    // the screen is shown. A test that puts its own text there first passes false to keep it.
    explicit PromptFixture(bool clearStored = true) {
        if (clearStored) Defaults::shared().remove(PromptStorageManager::kUserPreferencesKey);
        WizardHarness::walkTo(*coordinator, Step::customizePrompt);
        screen = harness.show<CustomizePromptController>(*coordinator);
    }
    // Empty when nothing is stored, which the tests use to prove that a refused or skipped text
    // was not written.
    std::optional<std::string> stored() {
        auto value = Defaults::shared().stringValue(PromptStorageManager::kUserPreferencesKey);
        return value;
    }
};

TEST(RulesScreen, TheDefaultTextIsKeptAndWhatIsStoredStays) {
    // Stored ahead of the fixture and differing from the default, so the two can be told apart:
    // the screen offers the default, and submitting it unchanged writes nothing over the stored
    // text.
    Defaults::shared().setString(PromptStorageManager::kUserPreferencesKey, "Archive everything from shops.");
    PromptFixture f(false);
    EXPECT_EQ(f.screen->promptText().toStdString(), PromptStorageManager::defaultPreferences);
    EXPECT_EQ(f.screen->primaryLabel(), "Looks Good");
    f.screen->submit();
    EXPECT_EQ(f.coordinator->currentStep(), Step::inboxCleanup);
    EXPECT_EQ(f.stored(), "Archive everything from shops.");
}

TEST(RulesScreen, AChangedTextIsStoredAsTypedThenTheWizardMovesOn) {
    PromptFixture f;
    // Ends in two spaces and a line break, so the comparison at the end fails if the text is
    // trimmed on its way to storage.
    const QString edited = f.screen->promptText() + QStringLiteral("\nKeep mail from my bank.  \n");
    f.screen->setPromptText(edited);
    EXPECT_EQ(f.screen->primaryLabel(), "Save");
    // The label goes by comparison with the default text, not by whether anything was typed:
    // putting the default back brings "Looks Good" back.
    f.screen->setPromptText(QString::fromStdString(PromptStorageManager::defaultPreferences));
    EXPECT_EQ(f.screen->primaryLabel(), "Looks Good");
    f.screen->setPromptText(edited);
    f.screen->submit();
    // Saving runs on after submit returns. Until it is done canSubmit is false, which keeps a
    // second press from starting another save.
    EXPECT_TRUE(f.screen->isSaving());
    EXPECT_FALSE(f.screen->canSubmit());
    ASSERT_TRUE(test::processUntil([&] { return f.coordinator->currentStep() == Step::inboxCleanup; }));
    EXPECT_FALSE(f.screen->isSaving());
    EXPECT_EQ(f.stored(), edited.toStdString());
}

TEST(RulesScreen, BlankTextCannotBeSubmittedButSkipMovesOn) {
    PromptFixture f;
    // Nothing, spaces, and a mix of line breaks and a tab all count as blank; submit is called
    // even though canSubmit says no, and must hold by itself.
    for (const char* blank : {"", "   ", "\n\t \n"}) {
        f.screen->setPromptText(QString::fromUtf8(blank));
        EXPECT_FALSE(f.screen->canSubmit());
        f.screen->submit();
        EXPECT_EQ(f.coordinator->currentStep(), Step::customizePrompt);
    }
    f.screen->skip();
    EXPECT_EQ(f.coordinator->currentStep(), Step::inboxCleanup);
    EXPECT_EQ(f.stored(), std::nullopt);
}

TEST(RulesScreen, TooLongRulesAreNotDroppedTheScreenStaysUntilTheyFit) {
    PromptFixture f;
    test::LogCapture log;
    // 4001 user-perceived characters, each of two code points.
    QString tooLong;
    // The string holds 8002 UTF-16 units but 4001 characters. After two units are chopped further
    // down, 8000 are left for 4000 characters, and that is accepted, so the limit cannot be
    // counted in units.
    for (int i = 0; i < 4001; ++i) tooLong += QStringLiteral("e\u0301");
    f.screen->setPromptText(tooLong);
    f.screen->submit();
    EXPECT_EQ(f.screen->validationMessage(), "Preferences exceed maximum length of 4000 characters");
    EXPECT_TRUE(log.contains("[Vellumtide] Failed to save prompt during onboarding: "));
    test::settle();
    EXPECT_EQ(f.coordinator->currentStep(), Step::customizePrompt);
    EXPECT_EQ(f.stored(), std::nullopt);
    EXPECT_TRUE(f.screen->canSubmit());

    tooLong.chop(2);  // 4000 characters fit
    f.screen->setPromptText(tooLong);
    // Changing the text clears the old message at once, before the next submit.
    EXPECT_EQ(f.screen->validationMessage(), "");
    f.screen->submit();
    ASSERT_TRUE(test::processUntil([&] { return f.coordinator->currentStep() == Step::inboxCleanup; }));
    EXPECT_EQ(f.stored(), tooLong.toStdString());
}

// ---- completion ----

TEST(CompletionScreen, FollowsTheDownloadAndClosesCompleted) {
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    coordinator->appear();
    WizardHarness::walkTo(*coordinator, Step::completion);
    harness.models().updateStatus(ModelStatus::notDownloaded());
    auto screen = harness.show<CompletionController>(*coordinator);
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "notDownloaded"; }));
    EXPECT_FALSE(screen->isModelReady());
    EXPECT_EQ(screen->headerTitle(), "You're All Set!");
    EXPECT_EQ(screen->headerLine(), "Email processing will start automatically once the download completes");
    EXPECT_EQ(screen->headerSymbol(), "arrow.down.circle");

    harness.models().updateStatus(ModelStatus::downloading(0.427));
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "downloading"; }));
    EXPECT_EQ(screen->percentText(), "42%");
    EXPECT_EQ(screen->headerTitle(), "You're All Set!");
    EXPECT_EQ(screen->downloadingLine(), "Downloading AI model (~2 GB)\u2026");
    // The size follows the saved variant and is looked up on each call: the text changes from ~2
    // GB to ~4.7 GB with no new status in between.
    ModelDownloadManager::saveVariant(ModelVariant::qwen7B);
    EXPECT_EQ(screen->downloadingLine(), "Downloading AI model (~4.7 GB)\u2026");

    harness.models().updateStatus(ModelStatus::failed("Disk full"));
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "failed"; }));
    EXPECT_EQ(screen->failureLine(), "Download failed: Disk full");
    // A failed download does not complete by itself: the header says so, under a warning, and
    // its title claims no success.
    EXPECT_EQ(screen->headerTitle(), "Setup Isn't Finished");
    EXPECT_EQ(screen->headerLine(), "The AI model could not be downloaded, so email processing has not started yet.");
    EXPECT_EQ(screen->headerSymbol(), "exclamationmark.triangle.fill");
    EXPECT_EQ(screen->headerTone(), "orange");
    EXPECT_EQ(screen->headerSymbolLabel(), "Download failed");

    // A file in place that could not be loaded is no failed download: the screen says what it is.
    const std::string cutShort = "The model file could not be loaded: it is cut short (it holds 10 bytes of the 20 its weights need)";
    harness.models().updateStatus(ModelStatus::couldNotLoad("/m.gguf", cutShort));
    // The screen is already in a failed state, so the wait is for the new text, which stands
    // without the "Download failed: " prefix.
    ASSERT_TRUE(test::processUntil([&] { return screen->failureLine().toStdString() == cutShort; }));
    EXPECT_EQ(screen->headerTitle(), "Setup Isn't Finished");
    EXPECT_EQ(screen->headerLine(), "The AI model could not be loaded, so email processing has not started yet.");
    EXPECT_EQ(screen->headerSymbolLabel(), "Model could not be loaded");
    EXPECT_EQ(screen->headerSymbol(), "exclamationmark.triangle.fill");

    harness.models().updateStatus(ModelStatus::downloaded("/m.gguf"));
    ASSERT_TRUE(test::processUntil([&] { return screen->isModelReady(); }));
    EXPECT_EQ(screen->headerTitle(), "You're All Set!");
    EXPECT_EQ(screen->headerLine(), "Vellumtide is ready to clean your inbox");
    EXPECT_EQ(screen->headerSymbol(), "checkmark.circle.fill");
    EXPECT_EQ(screen->headerTone(), "green");

    QSignalSpy dismiss(coordinator.get(), &OnboardingCoordinator::dismissRequested);
    screen->close();
    EXPECT_TRUE(coordinator->isComplete());
    EXPECT_EQ(dismiss.count(), 1);
}

// ---- the trial without a mailbox ----

TEST(InboxTrial, WithoutAnEnabledAccountItSaysSo) {
    // No accounts and two disabled ones lead to the same message. This is stricter than the
    // coordinator's rule, where one disabled account counts as connected.
    for (const std::vector<bool>& accounts : {std::vector<bool>{}, std::vector<bool>{false, false}}) {
        std::vector<EmailAccount> list;
        for (bool enabled : accounts) list.push_back(test::makeAccount("x@example.test", enabled));
        test::storeAccountList(list);
        WizardHarness harness;
        auto coordinator = harness.makeCoordinator();
        WizardHarness::walkTo(*coordinator, Step::inboxCleanup);
        auto screen = harness.show<InboxCleanupController>(*coordinator);
        EXPECT_EQ(screen->phaseName(), "error");
        EXPECT_EQ(screen->subtitle(), "No email account connected.");
        EXPECT_TRUE(screen->showsHeader());
        screen->skip();
        EXPECT_EQ(coordinator->currentStep(), Step::completion);
    }
}

TEST(InboxTrial, TheSendButtonWaitsForALocalModel) {
    test::storeAccountList({});
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    auto screen = harness.show<InboxCleanupController>(*coordinator);
    struct Row {
        ModelStatus status;
        bool localModel;
        bool ready;
        const char* title;
        double fill;
    };
    // The two estimates fit twenty seconds for a whole download: half left gives 10 s, a twentieth
    // left gives 1 s. At 0.005 no estimate is given, though the fill still follows the fraction.
    // Once the download is over the fill is 0.
    const Row rows[] = {
        {ModelStatus::notDownloaded(), false, false, "Send to AI model (Waiting for model\u2026)", 0},
        {ModelStatus::failed("x"), false, false, "Send to AI model (Waiting for model\u2026)", 0},
        {ModelStatus::downloading(0.5), false, false, "Send to AI model (Ready in ~10s)", 0.5},
        {ModelStatus::downloading(0.005), false, false, "Send to AI model (Downloading\u2026)", 0.005},
        {ModelStatus::downloading(0.95), false, false, "Send to AI model (Ready in ~1s)", 0.95},
        // The file is there but the agent has no local model yet: the stand-in is never asked.
        {ModelStatus::downloaded("/m.gguf"), false, false, "Send to AI model (Waiting for model\u2026)", 0},
        {ModelStatus::downloaded("/m.gguf"), true, true, "Send to AI model", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status.description() + " local=" + std::to_string(row.localModel));
        // Set before the status is published, so the screen finds the right answer when the status
        // reaches it.
        harness.services().localModel = row.localModel;
        harness.models().updateStatus(row.status);
        ASSERT_TRUE(test::processUntil([&] { return screen->sendButtonTitle().toStdString() == row.title; }));
        EXPECT_EQ(screen->modelReady(), row.ready);
        EXPECT_DOUBLE_EQ(screen->sendProgress(), row.fill);
        EXPECT_EQ(screen->modelNotReadyNote().isEmpty(), row.ready);
    }
    // The agent gets its model a moment after the download ended: the screen notices.
    harness.services().localModel = false;
    harness.models().updateStatus(ModelStatus::downloaded("/other.gguf"));
    ASSERT_TRUE(test::processUntil([&] { return !screen->modelReady(); }));
    harness.services().localModel = true;
    // One interval of the clock is enough, with no event-loop wait. After that no timer may be
    // pending, since the rechecks end once the model is ready.
    harness.clock().advance(InboxCleanupController::kModelRecheckInterval);
    EXPECT_TRUE(screen->modelReady());
    EXPECT_EQ(harness.clock().pending(), 0u);
}

}  // namespace
}  // namespace vt
