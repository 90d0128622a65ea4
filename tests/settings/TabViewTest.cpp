// The tabs in the real settings window over real services, offscreen: what they show in their
// main states (screenshots light and dark under build/.../screenshots), the counter's thresholds
// and the switches that must not flip by themselves.
#include "settings/TabViewHarness.h"

#include "app/ui/Appearance.h"
#include "fixtures/LongTexts.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "records/ProcessingLogManager.h"
#include "records/PromptStorageManager.h"
#include "settings/BetaTesterViewModel.h"
#include "settings/ModelTabViewModel.h"
#include "settings/ProcessingLogViewModel.h"
#include "settings/PromptViewModel.h"
#include "shell/ApplicationStyle.h"
#include "shell/ColourCheck.h"
#include "shell/ScrollBarProbe.h"

#include <QPalette>

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

// `count` user-perceived characters of several code points each: a letter with a combining
// accent and a thumbs-up with a skin tone, in turn.
QString clusters(int count) {
    QString s;
    for (int i = 0; i < count; ++i) s += i % 2 ? QStringLiteral("\U0001F44D\U0001F3FD") : QStringLiteral("e\u0301");
    return s;
}

// Readable rules of exactly `count` user-perceived characters, accents made of two code points.
QString readableRules(int count) {
    const QString sentence = QStringLiteral("Archive cafe\u0301 newsletters and re\u0301sume\u0301 tips; keep mail from my team.\n");
    QString s;
    while (static_cast<int>(text::characterCount(s.toStdString())) < count) s += sentence;
    while (static_cast<int>(text::characterCount(s.toStdString())) > count) s.chop(1);  // the end has no accent
    return s;
}

// The switches below `item` (its own and those of its children).
void collectSwitches(QQuickItem* item, std::vector<QQuickItem*>& out) {
    if (!item) return;
    if (item->inherits("QQuickSwitch")) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collectSwitches(child, out);
}

class TabViewTest : public ::testing::Test {
protected:
    static void pause(int ms = 100) { test::processEventsUntil([] { return false; }, std::chrono::milliseconds(ms)); }
    bool visible(const char* name) const {
        if (auto* item = harness.find(name)) return item->isVisible();
        auto* object = harness.findObject(name);
        return object && object->property("visible").toBool();
    }
    QString text(const char* name) const {
        auto* item = harness.find(name);
        return item ? item->property("text").toString() : QString();
    }
    bool settle() {
        return test::processEventsUntil([&] { return harness.services().tasks().running() == 0; }) && (pause(50), true);
    }
    // Opens the Model tab and clicks "Download" on the recommended model, whose file the server
    // sends slowly, pausing at half of it; null if the tab never offered the download.
    ModelTabViewModel* startSlowDownload() {
        harness.hosting().serveSlowly(ModelVariant::qwen3B);
        harness.open(SettingsTab::model);
        auto* vm = harness.tab()->findChild<ModelTabViewModel*>("modelTabViewModel");
        if (!vm || !test::processEventsUntil([&] { return vm->isSettled() && text("action-qwen-3b") == "Download"; }))
            return nullptr;
        harness.click(harness.find("action-qwen-3b"));
        return vm;
    }

    test::TabViewHarness harness;
};

TEST_F(TabViewTest, FilteringCounterAndBorderFollowTheThresholdsInUserPerceivedCharacters) {
    Defaults::shared().remove(PromptStorageManager::kUserPreferencesKey);
    harness.open(SettingsTab::filtering);
    auto* editor = harness.find("rulesEditor");
    auto* counter = harness.find("counter");
    auto* frame = harness.find("editorFrame");
    ASSERT_TRUE(editor && counter && frame);
    EXPECT_EQ(editor->property("text").toString().toStdString(), PromptStorageManager::defaultPreferences);
    harness.screenshots("filtering");

    struct Row {
        int length;
        const char* counterColour;
        const char* borderColour;
        bool warning;
    };
    const Row rows[] = {
        {0, "secondary", "separator", false},   {2000, "secondary", "separator", false},
        {2001, "orange", "separator", true},    {4000, "orange", "separator", true},
        {4001, "red", "red", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        editor->setProperty("text", clusters(row.length));
        test::processEvents();
        EXPECT_EQ(counter->property("text").toString(), QStringLiteral("%1 / 4000").arg(row.length));
        EXPECT_EQ(counter->property("color").value<QColor>(), harness.themeColor(row.counterColour));
        EXPECT_EQ(frame->property("borderColor").value<QColor>(), harness.themeColor(row.borderColour));
        EXPECT_EQ(visible("longRulesWarning"), row.warning);
    }
    harness.scheduler().advance(0.8);
    test::processEvents();
    EXPECT_TRUE(visible("errorLabel"));

    editor->setProperty("text", readableRules(2500));
    test::processEvents();
    ASSERT_EQ(text("counter"), "2500 / 4000");
    harness.screenshots("filtering-long");
    editor->setProperty("text", readableRules(4100));
    harness.scheduler().advance(0.8);
    test::processEvents();
    ASSERT_EQ(text("counter"), "4100 / 4000");
    EXPECT_TRUE(visible("errorLabel"));
    harness.screenshots("filtering-over-limit");
}

TEST_F(TabViewTest, FilteringEditorShowsItsScrollBarWhileTheRulesRunPastTheBox) {
    Defaults::shared().remove(PromptStorageManager::kUserPreferencesKey);
    harness.open(SettingsTab::filtering);
    auto* editor = harness.find("rulesEditor");
    auto* bar = harness.find("rulesScrollBar");
    ASSERT_TRUE(editor && bar);
    struct Row {
        QString rules;
        bool scrollBar;
    };
    const Row rows[] = {
        {"Archive ads", false}, {readableRules(2500), true}, {"Archive ads\nKeep mail from my team", false},
        {readableRules(4100), true},
    };
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << (dark ? "dark, " : "light, ") << row.rules.size() << " characters");
            editor->setProperty("text", row.rules);
            test::processEvents();
            const QImage picture = harness.window()->grabWindow();
            EXPECT_EQ(test::scrollHandleDrawn(*bar, picture), row.scrollBar);
        }
    }
    Appearance::instance().setDark(false);
}

TEST_F(TabViewTest, FilteringEditsAreTypedSavedAndResetBehindTheConfirmation) {
    Defaults::shared().setString(PromptStorageManager::kUserPreferencesKey, "Archive ads");
    harness.open(SettingsTab::filtering);
    auto* editor = harness.find("rulesEditor");
    ASSERT_TRUE(editor);
    editor->forceActiveFocus();
    QMetaObject::invokeMethod(editor, "cursorPositionChanged");
    editor->setProperty("cursorPosition", 11);
    harness.type(" now");
    EXPECT_EQ(editor->property("text").toString(), "Archive ads now");
    harness.scheduler().advance(0.8);
    EXPECT_EQ(Defaults::shared().stringValue(PromptStorageManager::kUserPreferencesKey), "Archive ads now");

    // An empty editor: the message appears 0.8 s later.
    editor->setProperty("text", "");
    harness.scheduler().advance(0.8);
    test::processEvents();
    ASSERT_TRUE(visible("errorLabel"));
    EXPECT_TRUE(harness.evaluate("viewModel.errorMessage").toString() == "Preferences cannot be empty");
    editor->setProperty("text", "Archive ads now");
    test::processEvents();
    EXPECT_FALSE(visible("errorLabel"));

    harness.click(harness.find("resetButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("resetConfirmation"); }));
    harness.click(harness.find("cancelButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return !visible("resetConfirmation"); }));
    EXPECT_EQ(editor->property("text").toString(), "Archive ads now");
    EXPECT_FALSE(harness.evaluate("viewModel.showResetConfirmation").toBool());

    harness.click(harness.find("resetButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("resetConfirmation"); }));
    harness.click(harness.find("confirmButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return !visible("resetConfirmation"); }));
    EXPECT_EQ(editor->property("text").toString().toStdString(), PromptStorageManager::defaultPreferences);
    EXPECT_EQ(text("counter"), "700 / 4000");
    EXPECT_FALSE(Defaults::shared().contains(PromptStorageManager::kUserPreferencesKey));

    harness.click(harness.find("helpButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("helpPopover") || harness.find("exampleRule"); }));
    pause();
    const QString example = text("exampleRule");
    EXPECT_TRUE(example.startsWith('"') && example.endsWith('"')) << example.toStdString();

    // An edit made just before another tab is chosen is saved as the tab goes, not lost.
    editor->setProperty("text", "Archive receipts");
    harness.click(harness.find("settings.General"));
    ASSERT_TRUE(test::processEventsUntil([&] { return harness.find("betaSwitch") != nullptr; }));
    EXPECT_EQ(Defaults::shared().stringValue(PromptStorageManager::kUserPreferencesKey), "Archive receipts");
    EXPECT_EQ(harness.scheduler().pending(), 0u);
}

TEST_F(TabViewTest, GeneralSwitchesShowTheStoredStateAndNeverFlipByThemselves) {
    Defaults::standard().setBool("skipQuitConfirmation", true);
    harness.open(SettingsTab::general);
    ASSERT_TRUE(settle());
    auto* betaSwitch = harness.find("betaSwitch");
    auto* analyticsSwitch = harness.find("analyticsSwitch");
    ASSERT_TRUE(betaSwitch && analyticsSwitch);
    EXPECT_TRUE(visible("quitConfirmationRow"));
    EXPECT_TRUE(analyticsSwitch->property("checked").toBool());
    EXPECT_FALSE(visible("enrolledCaption"));
    // Every switch of the tab is the settings window's one switch control.
    std::vector<QQuickItem*> switches;
    collectSwitches(harness.tab(), switches);
    EXPECT_EQ(switches.size(), 5u);
    for (QQuickItem* item : switches)
        EXPECT_TRUE(QString(item->metaObject()->className()).startsWith("SettingSwitch")) << item->metaObject()->className();
    harness.screenshots("general");
    // The row's Reset and the footer's two buttons are small buttons, alike, lower than the
    // standard ones.
    auto* reset = harness.find("resetQuitConfirmationButton");
    EXPECT_LE(reset->height(), 22);
    EXPECT_EQ(reset->height(), harness.find("setupGuideButton")->height());
    EXPECT_EQ(reset->height(), harness.find("feedbackButton")->height());

    // The beta switch opens the sheet and stays off; cancelling leaves it off.
    harness.click(betaSwitch);
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("enrollmentSheet"); }));
    EXPECT_FALSE(betaSwitch->property("checked").toBool());
    harness.click(harness.find("cancelButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return !visible("enrollmentSheet"); }));
    EXPECT_FALSE(betaSwitch->property("checked").toBool());

    // A refused enrolment keeps the sheet open with its message; a good one closes it.
    harness.click(betaSwitch);
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("enrollmentSheet"); }));
    EXPECT_FALSE(harness.find("joinButton")->isEnabled());
    harness.find("nameField")->forceActiveFocus();
    harness.type("A");
    harness.find("emailField")->forceActiveFocus();
    harness.type("ann@example.org");
    ASSERT_TRUE(harness.find("joinButton")->isEnabled());
    harness.click(harness.find("joinButton"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(text("enrollmentError"), "Name must be at least 2 characters");
    EXPECT_TRUE(visible("enrollmentSheet"));
    harness.find("nameField")->setProperty("text", "Ann Smith");
    harness.click(harness.find("joinButton"));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(test::processEventsUntil([&] { return !visible("enrollmentSheet"); }));
    EXPECT_TRUE(betaSwitch->property("checked").toBool());
    EXPECT_EQ(text("enrolledCaption"), "Enrolled as Ann Smith (ann@example.org)");
    EXPECT_TRUE(visible("analyticsRequiredCaption"));
    EXPECT_FALSE(analyticsSwitch->isEnabled());
    EXPECT_TRUE(analyticsSwitch->property("checked").toBool());
    harness.screenshots("general-enrolled");

    // Leaving: the switch shows the stored state once the manager has removed the record.
    harness.click(betaSwitch);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(betaSwitch->property("checked").toBool());
    EXPECT_TRUE(analyticsSwitch->isEnabled());

    // Analytics off: the switch moves when the manager has stored it, not before.
    harness.click(analyticsSwitch);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(analyticsSwitch->property("checked").toBool());
    EXPECT_FALSE(harness.evaluate("analytics.isEnabled").toBool());
}

TEST_F(TabViewTest, GeneralRowsActOnTheirSettings) {
    Defaults::standard().setBool("skipQuitConfirmation", true);
    // Stored by an earlier choice; nothing on Linux acts on it.
    Defaults::standard().setBool("SUAutomaticallyUpdate", true);
    harness.open(SettingsTab::general);
    ASSERT_TRUE(settle());

    // An autostart folder that cannot be made: the switch moves back to what the file says.
    auto* launchSwitch = harness.find("launchAtLoginSwitch");
    std::filesystem::create_directories(autostartDirectory().parent_path());
    test::writeTextFile(autostartDirectory(), "");
    harness.click(launchSwitch);
    test::processEvents();
    EXPECT_FALSE(launchSwitch->property("checked").toBool());
    EXPECT_FALSE(LoginItem::mainApp().isEnabled());
    std::filesystem::remove(autostartDirectory());

    harness.click(launchSwitch);
    EXPECT_TRUE(launchSwitch->property("checked").toBool());
    EXPECT_TRUE(LoginItem::mainApp().isEnabled());
    harness.click(launchSwitch);
    EXPECT_FALSE(launchSwitch->property("checked").toBool());
    EXPECT_FALSE(std::filesystem::exists(autostartDirectory() / "vellumtide.desktop"));

    harness.click(harness.find("countSwitch"));
    EXPECT_TRUE(harness.counter().loadState().isEnabled);
    EXPECT_TRUE(harness.find("countSwitch")->property("checked").toBool());

    // Automatic installs: off and unavailable whatever is stored, the stored value kept, and
    // the caption says what happens instead.
    auto* updatesSwitch = harness.find("automaticUpdatesSwitch");
    EXPECT_FALSE(updatesSwitch->property("checked").toBool());
    EXPECT_FALSE(updatesSwitch->isEnabled());
    harness.click(updatesSwitch);
    EXPECT_FALSE(updatesSwitch->property("checked").toBool());
    EXPECT_EQ(Defaults::standard().boolValue("SUAutomaticallyUpdate"), true);
    EXPECT_EQ(text("automaticUpdatesCaption"), "New versions open their download page in your browser.");

    harness.click(harness.find("resetQuitConfirmationButton"));
    EXPECT_FALSE(visible("quitConfirmationRow"));
    EXPECT_EQ(Defaults::standard().boolValue("skipQuitConfirmation"), false);

    // No feedback form address is configured here: the button is there, and disabled.
    EXPECT_TRUE(harness.find("feedbackButton")->isVisible());
    EXPECT_FALSE(harness.find("feedbackButton")->isEnabled());

    harness.click(harness.find("setupGuideButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return harness.window() == nullptr; }));
    harness.scheduler().advance(0.2);
    EXPECT_EQ(harness.services().rerunSetupGuideCount(), 1);
}

TEST_F(TabViewTest, ModelRowsShowTheirStatusActionAndBadge) {
    harness.hosting().install(ModelVariant::qwen3B);
    // As the manager would have found it at launch.
    harness.hosting().manager().updateStatus(
        ModelStatus::downloaded(test::ModelHosting::installedFile(ModelVariant::qwen3B).string()));
    harness.hosting().serveSlowly(ModelVariant::qwen7B);
    harness.open(SettingsTab::model);
    auto* vm = harness.tab()->findChild<ModelTabViewModel*>("modelTabViewModel");
    ASSERT_TRUE(vm);
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && visible("delete-qwen-3b"); }));
    EXPECT_TRUE(visible("activeBadge-qwen-3b"));
    EXPECT_FALSE(visible("activeBadge-qwen-7b"));
    EXPECT_FALSE(visible("action-qwen-3b"));
    EXPECT_EQ(text("action-qwen-7b"), "Download");
    EXPECT_FALSE(visible("delete-qwen-7b"));
    EXPECT_TRUE(text("memoryText").startsWith("Your computer: "));
    harness.screenshots("model");

    harness.click(harness.find("action-qwen-7b"));
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("switchConfirmation"); }));
    harness.click(harness.find("confirmButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && vm->downloadProgress() > 0.1; }, std::chrono::seconds(30)));
    test::processEvents();
    EXPECT_EQ(text("action-qwen-7b"), "Cancel");
    EXPECT_TRUE(visible("activeBadge-qwen-7b"));
    EXPECT_EQ(text("action-qwen-3b"), "Download");
    // The windows' one progress bar, as the wizard's download screen shows it too.
    EXPECT_TRUE(QString(harness.find("progress-qwen-7b")->metaObject()->className()).startsWith("ProgressTrack"));
    harness.screenshots("model-downloading");

    harness.click(harness.find("action-qwen-7b"));  // "Cancel"
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && text("action-qwen-7b") == "Download"; }));
    harness.hosting().failWith(ModelVariant::qwen7B, 503);
    harness.click(harness.find("action-qwen-7b"));
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && text("action-qwen-7b") == "Retry"; }, std::chrono::seconds(30)));
    // The server's answer reads in place, whole, on the lines it needs (two at most), once the
    // row is laid out for it.
    QQuickItem* failure = harness.find("failure-qwen-7b");
    test::processEventsUntil([&] { return failure->property("lineCount").toInt() == 2; }, std::chrono::seconds(1));
    EXPECT_EQ(failure->property("text").toString(), "Server returned HTTP 503");
    EXPECT_FALSE(failure->property("truncated").toBool());
    EXPECT_LE(failure->property("lineCount").toInt(), 2);
    EXPECT_FALSE(visible("failureInfo-qwen-7b"));
    // What the tooltip would show is plain text.
    QObject* tip = failure->findChild<QObject*>("failureTip-qwen-7b");
    ASSERT_TRUE(tip);
    auto* tipText = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(tipText);
    EXPECT_EQ(tipText->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(tipText->property("text").toString(), "Server returned HTTP 503");
    harness.screenshots("model-failed");
}

// A model file that is no whole model: the row says the model could not be loaded, in the
// failure's colours, and offers the download again; no delete button and no "Downloaded".
TEST_F(TabViewTest, AModelFileThatCouldNotBeLoadedOffersTheDownloadAgain) {
    harness.hosting().installCutShort(ModelVariant::qwen3B);
    // As the periodic check finds it.
    ASSERT_FALSE(harness.hosting().manager().validatedStatus().unusableFile().empty());
    harness.open(SettingsTab::model);
    auto* vm = harness.tab()->findChild<ModelTabViewModel*>("modelTabViewModel");
    ASSERT_TRUE(vm);
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && text("action-qwen-3b") == "Download Again"; }));
    EXPECT_TRUE(text("failure-qwen-3b").startsWith("The model file could not be loaded: it is cut short"));
    EXPECT_TRUE(visible("activeBadge-qwen-3b"));
    EXPECT_FALSE(visible("delete-qwen-3b"));
    EXPECT_EQ(text("action-qwen-7b"), "Download");
    // The wider button keeps clear of the status and its info button, within the row.
    const auto inScene = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const QRectF button = inScene(harness.find("action-qwen-3b"));
    EXPECT_GE(button.left(), inScene(harness.find("failureInfo-qwen-3b")).right());
    EXPECT_LE(button.right(), harness.window()->width());
    harness.screenshots("model-could-not-load");

    harness.click(harness.find("action-qwen-3b"));
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && visible("delete-qwen-3b"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(visible("action-qwen-3b"));
}

// Progress reports arrive many times a second during a download: a press on a row's button,
// reports, then the release on the same button is still a click, on the same button.
TEST_F(TabViewTest, AModelRowsButtonClicksThroughTheProgressReports) {
    ModelTabViewModel* vm = startSlowDownload();
    ASSERT_TRUE(vm);
    // Half the file, where the server pauses: from then on the reports are the test's.
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && vm->downloadProgress() >= 0.49; },
                                         std::chrono::seconds(30)));
    test::processEvents();
    QQuickItem* cancel = harness.find("action-qwen-3b");
    ASSERT_EQ(text("action-qwen-3b"), "Cancel");

    harness.press(cancel);
    ASSERT_TRUE(cancel->property("pressed").toBool());
    for (double progress : {0.61, 0.62, 0.63, 0.64}) {
        harness.hosting().manager().updateStatus(ModelStatus::downloading(progress));
        ASSERT_TRUE(test::processEventsUntil([&] { return vm->downloadProgress() == progress; }));
        test::processEvents();
    }
    EXPECT_EQ(vm->rows()[0]->percentText(), "64%");
    EXPECT_EQ(harness.find("action-qwen-3b"), cancel);
    EXPECT_TRUE(cancel->property("pressed").toBool());
    harness.release(cancel);
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && text("action-qwen-3b") == "Download"; }));
    EXPECT_EQ(harness.hosting().manager().status(), ModelStatus::notDownloaded());
}

TEST_F(TabViewTest, ActivityListsTheDayWithBadgesAndOpensARowOnAClick) {
    std::filesystem::remove(*ProcessingLogManager().logDirectoryURL() / "processing-log.json");
    harness.open(SettingsTab::activity);
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("emptyLogState"); }));
    EXPECT_TRUE(visible("privacyFooter"));
    EXPECT_FALSE(visible("dayBar"));
    harness.screenshots("activity-empty");

    const Date now = Date::now();
    struct Seed {
        double minutesAgo;
        const char* sender;
        const char* subject;
        bool archived, error;
        std::optional<std::string> reasoning, errorMessage;
    };
    const Seed seeds[] = {
        {190, "\"Deals Weekly\" <news@shop.example>", "This week's offers: 40% off everything in the garden centre and more", true, false,
         "A promotional newsletter from a shop.", std::nullopt},
        {95, "Ann Smith <ann@example.org>", "Lunch on Friday?", false, false,
         "A personal message from a person the user corresponds with; it asks a question and expects an answer, "
         "so it stays in the inbox where the user will see it and can reply to it soon.", std::nullopt},
        {40, "alerts@bank.example", "Your statement is ready", false, true, std::nullopt, "The model did not answer in time"},
        {12, "<noreply@service.example>", "Your verification code", false, false, std::nullopt, std::nullopt},
        {5, "\"The Customer Care Team of the Regional Electricity and Gas Supplier\" "
            "<customer-care-notifications@regional-electricity-and-gas.example>",
         "Your meter reading", false, false, "A notice about a meter reading; it asks for nothing.", std::nullopt},
    };
    // Shortly after midnight the spread shrinks so that every entry is still today's.
    const ActivityCalendar calendar;
    const double sinceMidnight =
        now.timeIntervalSince1970() - calendar.startOf(calendar.today()).toMSecsSinceEpoch() / 1000.0;
    const double scale = std::min(1.0, 0.9 * sinceMidnight / (seeds[0].minutesAgo * 60));
    ProcessingLogManager writer;
    for (const auto& s : seeds) {
        const Date when = now.addingTimeInterval(-s.minutesAgo * 60 * scale);
        writer.addEntry(ProcessingLogEntry::make(UUID::random(), when, when, s.sender, {}, s.subject, "body", s.archived,
                                                 s.reasoning, s.error, s.errorMessage, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt));
    }
    harness.open(SettingsTab::activity);  // made anew: it loads again
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("entryList"); }));
    auto* vm = harness.tab()->findChild<ProcessingLogViewModel*>("processingLogViewModel");
    ASSERT_TRUE(vm);
    EXPECT_TRUE(text("dayTitle").startsWith("Today, "));
    EXPECT_FALSE(harness.find("nextDayButton")->isEnabled());
    EXPECT_TRUE(harness.find("previousDayButton")->isEnabled());
    const auto rows = vm->dayRows();
    ASSERT_EQ(rows.size(), 5);
    harness.screenshots("activity");

    // The newest entry opens with its whole sender as stored, over the lines it needs.
    const QString firstId = rows[0].toMap()["id"].toString();
    auto* row = harness.find(("entry-" + firstId).toUtf8().constData());
    ASSERT_TRUE(row);
    QQuickItem* first = row->findChild<QQuickItem*>("summary");
    ASSERT_TRUE(first);
    harness.click(first);
    EXPECT_EQ(harness.evaluate("expandedEntryId").toString(), firstId);
    harness.screenshots("activity-expanded");
    auto* sender = row->findChild<QQuickItem*>("detailSender");
    ASSERT_TRUE(sender && sender->isVisible());
    EXPECT_EQ(sender->property("text").toString().toStdString(), seeds[4].sender);
    EXPECT_FALSE(sender->property("truncated").toBool());
    EXPECT_GE(sender->property("lineCount").toInt(), 2);
    harness.click(first);
    EXPECT_EQ(harness.evaluate("expandedEntryId").toString(), "");

    for (int i = 0; i < 6; ++i) harness.click(harness.find("previousDayButton"));
    EXPECT_EQ(vm->selectedDayOffset(), 6);
    EXPECT_FALSE(harness.find("previousDayButton")->isEnabled());
    EXPECT_TRUE(visible("emptyDayState"));
    EXPECT_TRUE(text("emptyDayText").startsWith("No emails processed on "));
    harness.screenshots("activity-empty-day");
}

// The longest subject, address and error a tab may be handed: cut where the tab shows one line,
// wrapped where it shows them whole, never over the next column or out of the window.
TEST_F(TabViewTest, TheLongestTextsStayInTheirColumnsAndRows) {
    const std::string address(test::kLongAddress), error(test::kLongError);
    std::filesystem::remove(*ProcessingLogManager().logDirectoryURL() / "processing-log.json");
    ProcessingLogManager writer;
    const Date now = Date::now();
    const Date earlier = now.addingTimeInterval(-60);
    const UUID failed = UUID::random();
    writer.addEntry(ProcessingLogEntry::make(UUID::random(), earlier, earlier, address, {}, std::string(test::kLongSubject),
                                             "body", true, error + " " + error, false, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt));
    writer.addEntry(ProcessingLogEntry::make(failed, now, now, "\"" + std::string(test::kLongDisplayName) + "\" <" + address + ">",
                                             {}, std::string(test::kLongSubject), "body", false, std::nullopt, true, error,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    harness.open(SettingsTab::activity);
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("entryList"); }));
    harness.screenshots("activity-longest");
    QQuickItem* row = harness.find(("entry-" + QString::fromStdString(failed.string())).toUtf8().constData());
    ASSERT_TRUE(row);
    harness.click(row->findChild<QQuickItem*>("summary"));
    harness.screenshots("activity-longest-expanded");

    // A download that fails with the server's long explanation.
    ModelTabViewModel* vm = startSlowDownload();
    ASSERT_TRUE(vm);
    // The failure is told once the transfer pauses at half the file, so that no later progress
    // report of the transfer covers it.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return text("action-qwen-3b") == "Cancel" && vm->rows().front()->property("progress").toDouble() >= 0.49; },
        std::chrono::seconds(30)));
    harness.hosting().manager().updateStatus(ModelStatus::failed(error));
    ASSERT_TRUE(test::processEventsUntil([&] { return text("action-qwen-3b") == "Retry"; }));
    EXPECT_EQ(text("failure-qwen-3b").toStdString(), error);
    // Cut after two lines (once the row is laid out for it), it ends in a button that shows it
    // whole.
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("failureInfo-qwen-3b"); }));
    EXPECT_EQ(harness.find("failure-qwen-3b")->property("lineCount").toInt(), 2);
    EXPECT_TRUE(harness.find("failure-qwen-3b")->property("truncated").toBool());
    harness.hover(harness.find("memoryText"));
    harness.screenshots("model-failed-longest");
    QObject* tip = harness.find("failure-qwen-3b")->findChild<QObject*>("failureTip-qwen-3b");
    ASSERT_TRUE(tip);
    harness.hover(harness.find("failureInfo-qwen-3b"));
    ASSERT_TRUE(test::processEventsUntil([&] { return tip->property("opened").toBool(); }));
    harness.hover(harness.find("memoryText"));
    ASSERT_TRUE(test::processEventsUntil([&] { return !tip->property("visible").toBool(); }));
    // A click keeps it open without the pointer; below the row, over neither the row's name nor
    // the column headings.
    harness.click(harness.find("failureInfo-qwen-3b"));
    harness.hover(harness.find("memoryText"));
    ASSERT_TRUE(test::processEventsUntil([&] { return tip->property("opened").toBool(); }));
    auto* tipBox = tip->property("background").value<QQuickItem*>();
    ASSERT_TRUE(tipBox);
    const auto sceneRect = [](const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const QRectF tipRect = sceneRect(tipBox->parentItem());
    EXPECT_GE(tipRect.top(), sceneRect(harness.find("row-qwen-3b")).bottom());
    EXPECT_EQ(tip->property("contentItem").value<QQuickItem*>()->property("text").toString().toStdString(), error);
    // Opened in the light appearance, it takes the dark one too.
    const test::LightAndDark pictures = harness.screenshots("model-failed-longest-message");
    test::expectControlsTakeAppearance(pictures, {{{tipBox, true}}}, "the failure's whole message");
    // A second click lets it go when the pointer leaves.
    harness.click(harness.find("failureInfo-qwen-3b"));
    harness.hover(harness.find("memoryText"));
    EXPECT_TRUE(test::processEventsUntil([&] { return !tip->property("visible").toBool(); }));
    harness.hosting().manager().cancelDownload();  // the slow transfer still runs

    // Enrolled under a long name and the long address, every row shown: the tab at its highest.
    const QString name = QString::fromUtf8(test::kLongDisplayName.data(), test::kLongDisplayName.size());
    Defaults::standard().setBool("skipQuitConfirmation", true);
    harness.open(SettingsTab::general);
    ASSERT_TRUE(settle());
    harness.click(harness.find("betaSwitch"));
    ASSERT_TRUE(test::processEventsUntil([&] { return visible("enrollmentSheet"); }));
    harness.find("nameField")->setProperty("text", name);
    harness.find("emailField")->setProperty("text", QString::fromStdString(address));
    harness.click(harness.find("joinButton"));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(test::processEventsUntil([&] { return !visible("enrollmentSheet"); }));
    EXPECT_EQ(text("enrolledCaption"), "Enrolled as " + name + " (" + QString::fromStdString(address) + ")");
    harness.screenshots("general-enrolled-longest");
}

TEST_F(TabViewTest, AWindowOpenedInTheDarkAppearanceHasDarkControlsFromTheStart) {
    Appearance::instance().setDark(true);
    harness.open(SettingsTab::general);
    auto* button = harness.find("feedbackButton");
    ASSERT_TRUE(button);
    pause();
    const QImage image = test::screenshot(*harness.window(), "general-opened-dark");
    const QPoint inside = button->mapToScene(QPointF(4, button->height() / 2)).toPoint();
    EXPECT_LT(image.pixelColor(inside).lightness(), 100) << image.pixelColor(inside).name().toStdString();
    Appearance::instance().setDark(false);
}

// The model rows come from the model manager after the window has opened: their controls (a
// row's button, the tool tip of its failure) hold the appearance of the moment, not the style's
// built-in light palette.
TEST_F(TabViewTest, ControlsMadeAfterTheWindowOpensTakeTheAppearance) {
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        harness.open(SettingsTab::model);
        QQuickItem* action = nullptr;
        ASSERT_TRUE(test::processEventsUntil([&] { return (action = harness.find("action-qwen-7b")) != nullptr; }));
        QObject* tip = harness.find("failure-qwen-7b")->findChild<QObject*>("failureTip-qwen-7b");
        ASSERT_TRUE(tip);
        const QPalette expected = applicationPalette(dark);
        for (QObject* control : {static_cast<QObject*>(action), tip}) {
            auto* palette = control->property("palette").value<QObject*>();
            ASSERT_TRUE(palette);
            EXPECT_EQ(palette->property("button").value<QColor>(), expected.color(QPalette::Button)) << dark;
            EXPECT_EQ(palette->property("buttonText").value<QColor>(), expected.color(QPalette::ButtonText)) << dark;
            EXPECT_EQ(palette->property("toolTipBase").value<QColor>(), expected.color(QPalette::ToolTipBase)) << dark;
        }
    }
    Appearance::instance().setDark(false);
}

// Every alert's and sheet's buttons and fields in the appearance of the moment: opened in it, and
// after a change of appearance while it is open (the desktop's scheme may change at dusk).
TEST_F(TabViewTest, AlertAndSheetControlsTakeTheAppearanceAlsoWhenItChangesWhileOpen) {
    harness.hosting().install(ModelVariant::qwen3B);
    harness.hosting().manager().updateStatus(
        ModelStatus::downloaded(test::ModelHosting::installedFile(ModelVariant::qwen3B).string()));
    struct Button {
        const char* name;
        bool neutralFace;
    };
    struct Case {
        SettingsTab tab;
        const char* opener;
        const char* shows;
        std::vector<Button> buttons;
        std::vector<const char*> fields;
    };
    const std::vector<Case> cases = {
        {SettingsTab::filtering, "resetButton", "resetConfirmation", {{"cancelButton", true}, {"confirmButton", true}}, {}},
        {SettingsTab::model, "action-qwen-7b", "switchConfirmation", {{"cancelButton", true}, {"confirmButton", true}}, {}},
        // "Join Program" waits for both fields: disabled, its face is neutral too.
        {SettingsTab::general, "betaSwitch", "enrollmentSheet", {{"cancelButton", true}, {"joinButton", true}},
         {"nameField", "emailField"}},
    };
    for (const Case& c : cases) {
        for (bool openedDark : {false, true}) {
            Appearance::instance().setDark(openedDark);
            harness.open(c.tab);
            ASSERT_TRUE(settle());
            QQuickItem* opener = nullptr;
            ASSERT_TRUE(test::processEventsUntil([&] { return (opener = harness.find(c.opener)) && opener->isVisible(); }));
            harness.click(opener);
            ASSERT_TRUE(test::processEventsUntil([&] { return visible(c.shows); }));
            for (bool dark : {openedDark, !openedDark}) {
                Appearance::instance().setDark(dark);
                test::TabViewHarness::settleAnimations();
                const QImage picture = harness.window()->grabWindow();
                const std::string state = std::string(c.shows) + (openedDark ? ", opened dark" : ", opened light");
                for (const Button& b : c.buttons) {
                    QQuickItem* button = harness.find(b.name);
                    ASSERT_TRUE(button && button->isVisible()) << state << ": " << b.name;
                    test::expectButtonTakesAppearance(picture, *button, dark, b.neutralFace, state);
                }
                for (const char* name : c.fields) {
                    ASSERT_TRUE(harness.find(name)) << name;
                    test::expectFieldSeen(picture, *harness.find(name), state);
                }
            }
        }
    }
    Appearance::instance().setDark(false);
}

// A sheet or an alert shades the window behind it plainly in both appearances: the dark window,
// which has little light to lose, loses a larger share of it.
TEST_F(TabViewTest, SheetsAndAlertsShadeTheWindowBehindThem) {
    harness.hosting().install(ModelVariant::qwen3B);
    harness.hosting().manager().updateStatus(
        ModelStatus::downloaded(test::ModelHosting::installedFile(ModelVariant::qwen3B).string()));
    struct Case {
        SettingsTab tab;
        const char* opener;
        const char* shows;
    };
    const Case cases[] = {{SettingsTab::model, "action-qwen-7b", "switchConfirmation"},
                          {SettingsTab::general, "betaSwitch", "enrollmentSheet"},
                          {SettingsTab::filtering, "resetButton", "resetConfirmation"}};
    for (const Case& c : cases) {
        for (bool dark : {false, true}) {
            Appearance::instance().setDark(dark);
            harness.open(c.tab);
            ASSERT_TRUE(settle());
            QQuickItem* opener = nullptr;
            ASSERT_TRUE(test::processEventsUntil([&] { return (opener = harness.find(c.opener)) && opener->isVisible(); }));
            // Beside the dialog, on the tab's own ground.
            const QPoint beside(4, harness.window()->height() - 60);
            const int before = harness.window()->grabWindow().pixelColor(beside).value();
            harness.click(opener);
            ASSERT_TRUE(test::processEventsUntil([&] { return visible(c.shows); }));
            test::TabViewHarness::settleAnimations();
            const int after = harness.window()->grabWindow().pixelColor(beside).value();
            EXPECT_LE(after, before * (dark ? 0.65 : 0.85)) << c.shows << (dark ? " (dark)" : " (light)") << ": " << before
                                                             << " -> " << after;
        }
    }
    Appearance::instance().setDark(false);
}

TEST_F(TabViewTest, PopoversAndSheetsInBothAppearances) {
    harness.hosting().install(ModelVariant::qwen3B);
    harness.hosting().manager().updateStatus(
        ModelStatus::downloaded(test::ModelHosting::installedFile(ModelVariant::qwen3B).string()));
    const auto openAndClick = [&](SettingsTab tab, const char* button, const char* shows) {
        harness.open(tab);
        ASSERT_TRUE(settle());
        auto* item = harness.find(button);
        ASSERT_TRUE(test::processEventsUntil([&] { return (item = harness.find(button)) && item->isVisible(); }));
        harness.click(item);
        ASSERT_TRUE(test::processEventsUntil([&] { return visible(shows); }));
        pause();
    };
    harness.screenshotsAnew("filtering-help", [&] { openAndClick(SettingsTab::filtering, "helpButton", "helpPopover"); });
    harness.screenshotsAnew("filtering-reset-confirmation",
                            [&] { openAndClick(SettingsTab::filtering, "resetButton", "resetConfirmation"); });
    harness.screenshotsAnew("general-analytics-popover",
                            [&] { openAndClick(SettingsTab::general, "analyticsInfoButton", "analyticsPopover"); });
    harness.screenshotsAnew("general-enrollment-sheet", [&] {
        openAndClick(SettingsTab::general, "betaSwitch", "enrollmentSheet");
        harness.find("nameField")->forceActiveFocus();
        harness.type("A");
        harness.find("emailField")->forceActiveFocus();
        harness.type("ann@example.org");
        harness.click(harness.find("joinButton"));
        ASSERT_TRUE(settle());
        EXPECT_EQ(text("enrollmentError"), "Name must be at least 2 characters");
    });
    harness.screenshotsAnew("model-switch-confirmation",
                            [&] { openAndClick(SettingsTab::model, "action-qwen-7b", "switchConfirmation"); });
}

}  // namespace
}  // namespace vt
