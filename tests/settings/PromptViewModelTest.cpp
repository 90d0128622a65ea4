/*
 * Checks how edited preferences reach the store: each change restarts a pause of 0.8 seconds,
 * after which the text is validated and then either saved or refused with a message. Time moves
 * only when a test advances the manual scheduler, so the exact moment of saving can be tested
 * without waiting. What was saved is read back from a settings file in a temporary folder, and the
 * number of saves is taken from the captured log. Resetting and destroying the view model have
 * paths of their own and are tested separately.
 */
#include "settings/PromptViewModel.h"

#include "app/QtTestLoop.h"
#include "app/TestAppServices.h"
#include "platform/Defaults.h"
#include "platform/Scheduler.h"
#include "records/PromptStorageManager.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

constexpr std::string_view kKey = PromptStorageManager::kUserPreferencesKey;

// `count` user-perceived characters made of several code points each: a letter with a
// combining accent and a thumbs-up with a skin tone, in turn.
QString clusters(int count) {
    QString s;
    // Makes the ways of counting differ: clusters(2) is two characters to a reader but four code
    // points and six UTF-16 units, so counting by QString::size() would fail.
    for (int i = 0; i < count; ++i) s += i % 2 ? QStringLiteral("\U0001F44D\U0001F3FD") : QStringLiteral("e\u0301");
    return s;
}

class PromptViewModelTest : public ::testing::Test {
protected:
    PromptViewModelTest() {
        parts_.scheduler = &scheduler_;
        services_ = std::make_unique<test::TestAppServices>(parts_);
    }

    // Passes the suite of this test, so the shared settings are neither read nor changed by the
    // text under test.
    std::unique_ptr<PromptViewModel> makeViewModel() {
        return std::make_unique<PromptViewModel>(*services_, &suite_);
    }
    // Empty when the key is absent, which the tests keep apart from a stored text.
    std::optional<std::string> stored() const { return suite_.stringValue(kKey); }
    int saveLines() const {
        const auto lines = log_.lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            return l.rfind("[Vellumtide] Saved user preferences", 0) == 0;
        }));
    }

    QCoreApplication& app_ = test::qtApplication();
    test::TempDir dir_{"rules"};
    // Built from dir_, which must therefore be declared before it.
    Defaults& suite_ = Defaults::forFile(dir_ / "suite.json");
    ManualScheduler scheduler_;
    test::TestAppServices::Parts parts_;
    std::unique_ptr<test::TestAppServices> services_;
    test::LogCapture log_;
};

TEST_F(PromptViewModelTest, OpeningShowsTheStoredTextAndStoresNothing) {
    {
        auto vm = makeViewModel();
        EXPECT_EQ(vm->preferences().toStdString(), PromptStorageManager::defaultPreferences);
        EXPECT_EQ(vm->characterCount(), 700);
        EXPECT_FALSE(vm->hasError());
        EXPECT_FALSE(vm->showResetConfirmation());
        vm->setPreferences(vm->preferences());  // the same text again is no edit
        // Well past the pause, so a save wrongly scheduled by opening or by the repeated text
        // would have run by now.
        scheduler_.advance(5);
        EXPECT_FALSE(stored());
    }
    suite_.setString(kKey, "Archive everything from shops.");
    auto vm = makeViewModel();
    EXPECT_EQ(vm->preferences(), "Archive everything from shops.");
    scheduler_.advance(5);
    EXPECT_EQ(saveLines(), 0);
}

TEST_F(PromptViewModelTest, TypingWithoutPauseStoresOnlyTheFinalTextOnce0Point8SecondsAfterTheLastEdit) {
    auto vm = makeViewModel();
    for (const char* text : {"A", "Ar", "Arc", "Archive ads"}) {
        vm->setPreferences(text);
        // Each step is shorter than the pause, so every new text cancels the save planned by the
        // one before.
        scheduler_.advance(0.5);
    }
    vm->setPreferences("Archive ads");  // a repeat schedules nothing new
    EXPECT_FALSE(stored());
    // The last real edit was at 1.5 s and the time is now 2.0 s, so the save is due at 2.3 s. This
    // stops at 2.299 s; had the repeat counted as an edit, the save would come only at 2.8 s.
    scheduler_.advance(0.299);
    EXPECT_FALSE(stored());
    scheduler_.advance(0.001);
    EXPECT_EQ(stored(), "Archive ads");
    EXPECT_EQ(saveLines(), 1);
    scheduler_.advance(10);
    EXPECT_EQ(saveLines(), 1);
    EXPECT_FALSE(vm->hasPendingSave());
}

TEST_F(PromptViewModelTest, CountsUserPerceivedCharactersAgainstTheTwoThresholds) {
    struct Row {
        int length;
        bool isLong, isOverLimit;
    };
    // Both thresholds are inclusive: 2000 is not yet long and 4000 still fits. Beyond the limit
    // isLong turns false again, so the two flags are not set together.
    const Row rows[] = {{0, false, false}, {2000, false, false}, {2001, true, false}, {4000, true, false}, {4001, false, true}};
    auto vm = makeViewModel();
    for (const auto& row : rows) {
        vm->setPreferences(clusters(row.length));
        SCOPED_TRACE(row.length);
        EXPECT_EQ(vm->characterCount(), row.length);
        EXPECT_EQ(vm->counterText(), QStringLiteral("%1 / 4000").arg(row.length));
        EXPECT_EQ(vm->isLong(), row.isLong);
        EXPECT_EQ(vm->isOverLimit(), row.isOverLimit);
    }
}

TEST_F(PromptViewModelTest, OverTheLimitNothingIsStoredAndTheMessageStaysUntilTheTextFitsAgain) {
    auto vm = makeViewModel();
    vm->setPreferences(clusters(4000));
    scheduler_.advance(0.8);
    ASSERT_EQ(QString::fromStdString(*stored()), clusters(4000));

    vm->setPreferences(clusters(4002));
    // The message waits for the pause like a save does; typing past the limit does not raise it at
    // once.
    EXPECT_FALSE(vm->hasError());
    scheduler_.advance(0.8);
    EXPECT_EQ(vm->errorMessage(), "Exceeds maximum length");
    EXPECT_EQ(QString::fromStdString(*stored()), clusters(4000));

    vm->setPreferences(clusters(4001));  // still too long: the message stays up
    EXPECT_EQ(vm->errorMessage(), "Exceeds maximum length");
    scheduler_.advance(0.8);
    EXPECT_EQ(vm->errorMessage(), "Exceeds maximum length");

    // Ends in a different character than the text already stored, so the checks below can tell the
    // new save from the old one.
    vm->setPreferences(clusters(3999) + QStringLiteral("x"));  // 4000: cleared at once
    EXPECT_FALSE(vm->hasError());
    scheduler_.advance(0.799);
    EXPECT_EQ(QString::fromStdString(*stored()), clusters(4000));
    scheduler_.advance(0.001);
    EXPECT_EQ(QString::fromStdString(*stored()), clusters(3999) + QStringLiteral("x"));
    EXPECT_FALSE(vm->hasError());
}

TEST_F(PromptViewModelTest, AnEmptyTextIsRefusedAndBlanksAloneAreStored) {
    suite_.setString(kKey, "Keep mail from my family.");
    auto vm = makeViewModel();
    vm->setPreferences("");
    scheduler_.advance(0.8);
    EXPECT_EQ(vm->errorMessage(), "Preferences cannot be empty");
    EXPECT_EQ(stored(), "Keep mail from my family.");
    // Blanks are not trimmed before the test for emptiness, so three spaces count as text and are
    // stored unchanged.
    vm->setPreferences("   ");
    EXPECT_FALSE(vm->hasError());  // the next edit clears it at once
    scheduler_.advance(0.8);
    EXPECT_EQ(stored(), "   ");
    EXPECT_FALSE(vm->hasError());
}

TEST_F(PromptViewModelTest, ResetRemovesTheStoredTextAtOnceAndStoresTheDefaultAfterThePause) {
    suite_.setString(kKey, "My own rules.");
    auto vm = makeViewModel();
    vm->setShowResetConfirmation(true);
    // The refused empty text leaves an error on display and the old rules in the store, so the
    // reset has both to clear.
    vm->setPreferences("");
    scheduler_.advance(0.8);
    ASSERT_TRUE(vm->hasError());

    vm->resetToDefaults();
    EXPECT_FALSE(suite_.contains(kKey));
    EXPECT_TRUE(log_.contains("[Vellumtide] Reset preferences to defaults"));
    EXPECT_EQ(vm->preferences().toStdString(), PromptStorageManager::defaultPreferences);
    EXPECT_EQ(vm->characterCount(), 700);
    EXPECT_FALSE(vm->hasError());
    EXPECT_FALSE(vm->showResetConfirmation());
    // A separate manager on the same suite already reads the default although the key is gone, so
    // nothing is lost if the later save does not happen.
    EXPECT_EQ(PromptStorageManager(&suite_).loadPreferences(), PromptStorageManager::defaultPreferences);
    scheduler_.advance(0.8);
    EXPECT_EQ(stored(), PromptStorageManager::defaultPreferences);
}

TEST_F(PromptViewModelTest, GoingAwayStoresThePendingEditAtOnceValidatedAsUsual) {
    {
        auto vm = makeViewModel();
        vm->setPreferences("Archive receipts.");
        // Still 0.5 seconds short of the save, so the text is stored only because the view model
        // is destroyed at the end of the block.
        scheduler_.advance(0.3);
    }
    EXPECT_EQ(stored(), "Archive receipts.");
    // A task left behind would run later against a view model that no longer exists.
    EXPECT_EQ(scheduler_.pending(), 0u);

    // Declared outside the block because the message arrives during destruction and is read
    // afterwards.
    std::optional<QString> lastMessage;
    {
        auto vm = makeViewModel();
        QObject::connect(vm.get(), &PromptViewModel::errorMessageChanged, [&, raw = vm.get()] { lastMessage = raw->errorMessage(); });
        vm->setPreferences(clusters(4001));
    }
    EXPECT_EQ(stored(), "Archive receipts.");
    EXPECT_EQ(lastMessage, "Exceeds maximum length");
    EXPECT_EQ(scheduler_.pending(), 0u);

    // Nothing pending: going away stores nothing.
    { auto vm = makeViewModel(); }
    // One save in the whole test: the first text. The text that was too long and the untouched
    // view model add none.
    EXPECT_EQ(saveLines(), 1);
}

TEST_F(PromptViewModelTest, AStoreThatCannotBeWrittenShowsItsError) {
    // A plain file takes the place of the folder, so the settings file below it cannot be created.
    test::writeTextFile(dir_ / "not-a-folder", "");
    Defaults& broken = Defaults::forFile(dir_ / "not-a-folder" / "suite.json");
    PromptViewModel vm(*services_, &broken);
    vm.setPreferences("Archive ads.");
    scheduler_.advance(0.8);
    EXPECT_TRUE(vm.hasError());
    // The wording comes from the failed write and may vary, so the test asks only for a message
    // that is not the one for length.
    EXPECT_NE(vm.errorMessage(), "");
    EXPECT_NE(vm.errorMessage(), "Exceeds maximum length");
}

}  // namespace
}  // namespace vt
