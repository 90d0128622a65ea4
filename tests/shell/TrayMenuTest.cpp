// The tray as the desktop sees it, under Xvfb: a StatusNotifierWatcher on the test's own
// session bus makes Qt publish the icon and export its menu; the test reads the menu the way a
// panel does (com.canonical.dbusmenu GetLayout), clicks entries (Event "clicked"), and looks at the
// quit confirmation and the update item's alert (windows of the application's own) and answers them. Without any tray host the settings window opens
// after ten seconds, unless the wizard shows.
#include "accounts/AccountManager.h"
#include "app/DailyArchiveCounter.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "decision/ModelDownloadManager.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/LongTexts.h"
#include "fixtures/SecretService.h"
#include "platform/CancellationError.h"
#include "app/MenubarController.h"
#include "app/QtMainThread.h"
#include "app/TestAppServices.h"
#include "app/ui/Appearance.h"
#include "fixtures/Xvfb.h"
#include "platform/Defaults.h"
#include "platform/Scheduler.h"
#include "records/ProcessingLogEntry.h"
#include "records/ProcessingLogManager.h"
#include "settings/AccountSetupModel.h"
#include "settings/AccountsTabViewModel.h"
#include "shell/ColourCheck.h"
#include "shell/QtAppShell.h"
#include "shell/QtTestApp.h"
#include "shell/TrayHost.h"
#include "shell/TrayIcon.h"
#include "triage/EmailTriageAgent.h"
#include "triage/TriageEvent.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace vt {
namespace {

// The services of the test, with the window commands going to the shell as the application's
// delegate sends them.
class ShellServices final : public AppServices {
public:
    ShellServices(test::TestAppServices& inner, QtAppShell& shell) : inner_(inner), shell_(shell) {}
    MainThread& mainThread() override { return inner_.mainThread(); }
    Scheduler& scheduler() override { return inner_.scheduler(); }
    TaskRunner& tasks() override { return inner_.tasks(); }
    AccountManager& accountManager() override { return inner_.accountManager(); }
    EmailTriageAgent& triageAgent() override { return inner_.triageAgent(); }
    ModelDownloadManager& modelManager() override { return inner_.modelManager(); }
    AnalyticsManager& analytics() override { return inner_.analytics(); }
    VersionManager& versionManager() override { return inner_.versionManager(); }
    DailyArchiveCounter* counter() override { return inner_.counter(); }
    OnboardingStateManager& onboardingStateManager() override { return inner_.onboardingStateManager(); }
    bool hasLocalModel() override { return inner_.hasLocalModel(); }
    AccountMonitoring& accountMonitoring() override { return inner_.accountMonitoring(); }
    void reauthenticate(const UUID& id) override { inner_.reauthenticate(id); }
    void openSettings(SettingsTab tab) override {
        inner_.openSettings(tab);
        shell_.openSettings(tab);
    }
    void openSettingsUnlessAWindowShows(SettingsTab tab) override { shell_.openSettingsUnlessAWindowShows(tab); }
    void rerunSetupGuide() override { inner_.rerunSetupGuide(); }
    void checkForUpdates(UpdateCheckDone done) override { inner_.checkForUpdates(std::move(done)); }
    void requestQuit() override { inner_.requestQuit(); }
    WebPageOpener webPageOpener() override { return inner_.webPageOpener(); }

private:
    test::TestAppServices& inner_;
    QtAppShell& shell_;
};

// One line per exported entry, as in the menu model's tests.
std::string layout(const std::vector<test::TrayHost::MenuItem>& menu) {
    std::ostringstream out;
    for (const auto& item : menu) {
        if (item.separator) {
            out << "---\n";
            continue;
        }
        out << item.label.toStdString();
        if (!item.enabled) out << " [off]";
        if (!item.visible) out << " [hidden]";
        out << "\n";
    }
    return out.str();
}

// A label as a dbusmenu panel draws it: "__" is one underscore, any other "_" marks the mnemonic
// and is not drawn.
QString drawnByPanel(const QString& label) {
    QString drawn;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] != QLatin1Char('_')) {
            drawn += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == QLatin1Char('_')) {
            drawn += QLatin1Char('_');
            ++i;
        }
    }
    return drawn;
}

// An item of an alert window by its object name, its text, and a click in its middle.
QQuickItem* itemOf(QQuickWindow& window, const char* name) {
    auto* item = window.findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!item) ADD_FAILURE() << "no item " << name;
    return item;
}
QString textOf(QQuickWindow& window, const char* name) {
    QQuickItem* item = itemOf(window, name);
    return item ? item->property("text").toString() : QString();
}
void clickIn(QQuickWindow& window, const char* name) {
    QQuickItem* item = itemOf(window, name);
    if (!item) return;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    test::processEvents();
}

// The recent archived messages are indented by two spaces, the status's detail by three.
bool isArchivedSubject(const QString& label) {
    return label.startsWith(QStringLiteral("  ")) && !label.startsWith(QStringLiteral("   "));
}

// Subjects of archived messages whose marks a menu could take for mnemonics.
const std::vector<const char*> kMarkedSubjects = {"A & B & C", "john_doe_report", "a_&b", "R&&D __init__", "&_&"};

// Logs one archived message for each subject, as the agent does.
void archiveMessages(const std::vector<const char*>& subjects) {
    ProcessingLogManager agentLog;
    for (const char* subject : subjects)
        agentLog.addEntry(ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "shop@example.com", {},
                                                   subject, "body", true, "promotion", false, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

// The marked subjects as the menu lists them, the newest first.
std::vector<QString> markedSubjectsNewestFirst() {
    std::vector<QString> subjects;
    for (const char* subject : kMarkedSubjects) subjects.insert(subjects.begin(), QString::fromUtf8(subject));
    return subjects;
}

const std::string kCountAndCommands =
    "---\n"
    "Last 5 archived emails [off] [hidden]\n"
    "No emails archived yet [off]\n"
    "View Full Log\n"
    "---\n"
    "Edit Prompt\n"
    "Settings\n"
    "Give Feedback / Report Bug\u2026 [off]\n"
    "---\n"
    "Quit Vellumtide\n";

class TrayTest : public ::testing::Test {
protected:
    static void startDisplay() {
        display = new test::Xvfb(test::Xvfb::start());
        for (const auto& [name, value] : display->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The display, the tray host and the application stay for every test of the program (one
    // QApplication per process); the servers are stopped by their pids at the end.
    static void stopDisplay() {
        delete display;
        display = nullptr;
    }
    static test::Xvfb* display;

    std::unique_ptr<QtAppShell> makeShell(QUrl wizardView = {}) {
        QtAppShell::Options options;
        options.tabSource = [](SettingsTab) { return QUrl(); };
        options.onboardingViewUrl = wizardView;
        auto shell = std::make_unique<QtAppShell>(options);
        services = std::make_unique<ShellServices>(inner, *shell);
        shell->createMenubar(*services);
        return shell;
    }

    test::TestAppServices::Parts parts() {
        test::TestAppServices::Parts p;
        p.mainThread = &mainThread;
        p.scheduler = &scheduler;
        p.accountManager = &accounts;
        p.counter = &counter;
        return p;
    }

    test::TempDir dir{"tray"};
    QtMainThread mainThread;
    ManualScheduler scheduler;
    Defaults& shared = Defaults::forFile(dir / "shared.json");
    DailyArchiveCounter counter{&shared};
    AccountManager accounts{&shared};
    test::TestAppServices inner{parts()};
    std::unique_ptr<ShellServices> services;
};

// The menu as Qt draws it itself, open, in the light appearance and the dark one: pictures
// `name`-light and `name`-dark.
void screenshotMenuLightAndDark(QMenu& menu, const std::string& name) {
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        test::processEvents();
        menu.popup(QPoint(40, 40));
        ASSERT_TRUE(test::processEventsUntil([&] { return menu.isVisible(); }));
        test::processEvents();
        test::screenshot(menu, QString::fromStdString(name + (dark ? "-dark" : "-light")));
        menu.hide();
        test::processEvents();
    }
    Appearance::instance().setDark(false);
}

class TrayWithHostTest : public TrayTest {
protected:
    static void SetUpTestSuite() {
        startDisplay();
        host = new test::TrayHost;  // before the application: it sets the session bus
        test::qtApp();
    }
    static void TearDownTestSuite() {
        delete host;
        host = nullptr;
        stopDisplay();
    }
    static test::TrayHost* host;
};
test::TrayHost* TrayWithHostTest::host = nullptr;
test::Xvfb* TrayTest::display = nullptr;

TEST_F(TrayWithHostTest, ExportedMenuFollowsEachState) {
    auto shell = makeShell();
    MenubarController& controller = shell->trayIcon()->controller();
    ASSERT_FALSE(host->itemService().isEmpty()) << "Qt did not publish its tray icon";
    ASSERT_TRUE(test::processEventsUntil([&] { return controller.archived() && controller.state().hasNoAccounts; }));

    test::processEventsUntil([&] { return layout(host->menu()).find("No Email") != std::string::npos; });
    EXPECT_EQ(layout(host->menu()),
              "\u26A0\uFE0F No Email Account Connected [off]\n"
              "   Connect an account to start filtering [off]\n"
              "Add Account\u2026\n"
              "---\n"
              "0 emails archived in the last 24 hours [off]\n" + kCountAndCommands);
    EXPECT_EQ(host->toolTip().toStdString(), controller.toolTip());

    // An update, a Google account's refused sign-in and archived messages, one with "&".
    controller.handleAccounts(false);
    controller.handleUpdateCheck({true, "2.0"});
    controller.handleEvent(TriageEvent::authError(UUID::random(), "expired"), true);
    archiveMessages({"Weekly digest", "Deals & offers"});
    ASSERT_TRUE(test::processEventsUntil([&] { return controller.currentArchivedCount() == 2; }));
    EXPECT_EQ(layout(host->menu()),
              "Update to version 2.0 available\n"
              "---\n"
              "\u26A0\uFE0F Account Sign-In Required [off]\n"
              "   Email monitoring is paused [off]\n"
              "Sign In Again\u2026\n"
              "---\n"
              "2 emails archived in the last 24 hours [off]\n"
              "---\n"
              "Last 5 archived emails [off]\n"
              // "&" is doubled for the toolkit, which hands the panel its first "&" as the
              // mnemonic mark "_": the panel draws "Deals & offers".
              "  Deals _& offers [off]\n"
              "  Weekly digest [off]\n"
              "View Full Log\n"
              "---\n"
              "Edit Prompt\n"
              "Settings\n"
              "Give Feedback / Report Bug\u2026 [off]\n"
              "---\n"
              "Quit Vellumtide\n");
    EXPECT_EQ(host->toolTip().toStdString(), "Vellumtide - 2 emails archived in the last 24 hours");
}

// A model file that could not be loaded: the menu says so and offers the download again, as the
// panel gets it and as Qt draws it itself, in both appearances.
TEST_F(TrayWithHostTest, AModelThatCouldNotBeLoadedIsSaidSoWithTheDownloadOffered) {
    auto shell = makeShell();
    MenubarController& controller = shell->trayIcon()->controller();
    ASSERT_FALSE(host->itemService().isEmpty()) << "Qt did not publish its tray icon";
    ASSERT_TRUE(test::processEventsUntil([&] { return controller.archived() && controller.state().hasNoAccounts; }));
    controller.handleAccounts(false);
    controller.handleModelStatus(
        ModelStatus::couldNotLoad("/home/dana/.local/share/vellumtide/models/qwen2.5-3b-instruct-q4_k_m.gguf",
                                  "The model file could not be loaded: it is cut short (it holds 4194304 bytes of the "
                                  "1929903264 its weights need)"),
        false);
    test::processEventsUntil([&] { return layout(host->menu()).find("Could Not Be Loaded") != std::string::npos; });
    EXPECT_EQ(layout(host->menu()),
              "\u26A0\uFE0F AI Model Could Not Be Loaded [off]\n"
              "   Email processing is paused [off]\n"
              "Download Model Again\n"
              "---\n"
              "0 emails archived in the last 24 hours [off]\n" + kCountAndCommands);

    screenshotMenuLightAndDark(shell->trayIcon()->menu(), "tray-menu-model-could-not-load");
}

// An account whose server refused to make its archive folder: the menu names the missing folder
// in the server's words and offers the account settings, as the panel gets it and as Qt draws it
// itself, in both appearances.
TEST_F(TrayWithHostTest, AMissingArchiveFolderIsToldInTheServersWords) {
    auto shell = makeShell();
    MenubarController& controller = shell->trayIcon()->controller();
    ASSERT_FALSE(host->itemService().isEmpty()) << "Qt did not publish its tray icon";
    ASSERT_TRUE(test::processEventsUntil([&] { return controller.archived() && controller.state().hasNoAccounts; }));
    controller.handleAccounts(false);
    controller.handleEvent(TriageEvent::archiveFolder(
        UUID::random(), "The server refused to create \"INBOX.Archive\": Invalid mailbox name."));
    test::processEventsUntil([&] { return layout(host->menu()).find("No Archive Folder") != std::string::npos; });
    EXPECT_EQ(layout(host->menu()),
              "\u26A0\uFE0F No Archive Folder [off]\n"
              "   The server refused to create \"INBOX.Archive\": Invalid mailbox name. [off]\n"
              "Open Account Settings\u2026\n"
              "---\n"
              "0 emails archived in the last 24 hours [off]\n" + kCountAndCommands);

    screenshotMenuLightAndDark(shell->trayIcon()->menu(), "tray-menu-no-archive-folder");
}

TEST_F(TrayWithHostTest, APanelDrawsEverySubjectAsItIs) {
    auto shell = makeShell();
    MenubarController& controller = shell->trayIcon()->controller();
    ASSERT_FALSE(host->itemService().isEmpty());
    EXPECT_TRUE(shell->trayIcon()->exportsMenuOverDBus());
    archiveMessages(kMarkedSubjects);
    ASSERT_TRUE(test::processEventsUntil([&] { return controller.currentArchivedCount() == 5; }));
    std::vector<QString> drawn;
    for (const auto& item : host->menu())
        if (isArchivedSubject(item.label)) drawn.push_back(drawnByPanel(item.label.mid(2)));
    EXPECT_EQ(drawn, markedSubjectsNewestFirst());
}

TEST_F(TrayWithHostTest, ClickedEntriesOpenTheSettingsAndAskBeforeQuitting) {
    auto shell = makeShell();
    ASSERT_FALSE(host->itemService().isEmpty());
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->trayIcon()->controller().archived().has_value(); }));

    ASSERT_TRUE(host->click("Settings"));
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->settingsWindow() != nullptr; }));
    EXPECT_EQ(shell->settingsWindow()->title(), "General");
    EXPECT_EQ(inner.openedTabs(), std::vector<SettingsTab>{SettingsTab::general});
    ASSERT_TRUE(host->click("View Full Log"));
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->settingsWindow() && shell->settingsWindow()->title() == "Activity"; }));

    ASSERT_TRUE(host->click("Quit Vellumtide"));
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->trayIcon()->quitAlert() != nullptr; }));
    QQuickWindow* alert = shell->trayIcon()->quitAlert();
    ASSERT_TRUE(test::processEventsUntil([&] { return alert->isExposed(); }));
    EXPECT_EQ(alert->title(), "Vellumtide");
    EXPECT_EQ(alert->modality(), Qt::ApplicationModal);
    EXPECT_EQ(textOf(*alert, "alertTitle"), "Quit Vellumtide?");
    EXPECT_EQ(textOf(*alert, "alertMessage"), "Vellumtide will stop processing emails when closed.");
    // Wide enough for its sentence.
    EXPECT_EQ(itemOf(*alert, "alertMessage")->property("lineCount").toInt(), 1);
    EXPECT_EQ(textOf(*alert, "alertCheckBox"), "Do not show this again");
    EXPECT_EQ(textOf(*alert, "alertDefaultButton"), "Quit");
    EXPECT_EQ(textOf(*alert, "alertCancelButton"), "Cancel");
    // The check box's frame and the buttons show in both appearances.
    test::LightAndDark pictures;
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        test::processEvents();
        (dark ? pictures.dark : pictures.light) = test::screenshot(*alert, dark ? "quit-confirmation-dark" : "quit-confirmation-light");
        test::expectFieldSeen(dark ? pictures.dark : pictures.light, *itemOf(*alert, "alertCheckBoxIndicator"),
                              dark ? "the check box (dark)" : "the check box (light)");
    }
    Appearance::instance().setDark(false);
    test::expectControlsTakeAppearance(pictures, {{{itemOf(*alert, "alertCancelButton"), true}}}, "quit alert");
    EXPECT_EQ(inner.quitRequestCount(), 0);

    clickIn(*alert, "alertDefaultButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return inner.quitRequestCount() == 1; }));
    EXPECT_FALSE(Defaults::standard().boolForKey(MenubarController::kSkipQuitConfirmationKey));
    EXPECT_TRUE(test::processEventsUntil([&] { return !shell->trayIcon()->quitAlert(); }));
}

TEST_F(TrayWithHostTest, TheQuitAlertsCheckBoxIsStoredOnlyWhenQuitting) {
    auto shell = makeShell();
    TrayIcon& tray = *shell->trayIcon();
    const auto openAlert = [&]() -> QQuickWindow* {
        tray.controller().perform(MenuCommand::quit);
        if (!test::processEventsUntil([&] { return tray.quitAlert() && tray.quitAlert()->isExposed(); })) return nullptr;
        return tray.quitAlert();
    };
    // Ticked, then Escape: nothing is stored and the application goes on.
    QQuickWindow* alert = openAlert();
    ASSERT_TRUE(alert);
    clickIn(*alert, "alertCheckBox");
    EXPECT_TRUE(alert->property("checked").toBool());
    QTest::keyClick(alert, Qt::Key_Escape);
    ASSERT_TRUE(test::processEventsUntil([&] { return !tray.quitAlert(); }));
    EXPECT_EQ(inner.quitRequestCount(), 0);
    EXPECT_FALSE(Defaults::standard().contains(MenubarController::kSkipQuitConfirmationKey));

    // Ticked, then Return (the default button, Quit): stored, and the application quits.
    alert = openAlert();
    ASSERT_TRUE(alert);
    EXPECT_FALSE(alert->property("checked").toBool());  // a new alert starts unticked
    clickIn(*alert, "alertCheckBox");
    test::screenshot(*alert, "quit-confirmation-ticked");
    itemOf(*alert, "alertDefaultButton")->forceActiveFocus();
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return inner.quitRequestCount() == 1; }));
    EXPECT_TRUE(Defaults::standard().boolForKey(MenubarController::kSkipQuitConfirmationKey));
    Defaults::standard().remove(MenubarController::kSkipQuitConfirmationKey);
}

// The update alerts the tray shows now.
int shownUpdateAlerts() {
    int shown = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->objectName() == "updateCheckFailure" && window->isVisible()) ++shown;
    return shown;
}

TEST_F(TrayWithHostTest, AnUpdateItemThatOpensNoPageSaysWhyInOneAlert) {
    auto shell = makeShell();
    TrayIcon& tray = *shell->trayIcon();
    ASSERT_FALSE(host->itemService().isEmpty());
    tray.controller().handleAccounts(false);
    tray.controller().handleUpdateCheck({true, "2.0"});
    const QString item = QStringLiteral("Update to version 2.0 available");
    ASSERT_TRUE(test::processEventsUntil([&] { return layout(host->menu()).starts_with(item.toStdString()); }));

    const std::string noBrowser = "No web browser could be opened. The update's file is at this address:";
    const std::string address = "https://example.test/v20.tar.gz";
    inner.updateCheckAnswer = {false, noBrowser, address};
    ASSERT_TRUE(host->click(item));
    ASSERT_TRUE(test::processEventsUntil([&] { return tray.updateAlert() && tray.updateAlert()->isExposed(); }));
    QQuickWindow* alert = tray.updateAlert();
    EXPECT_EQ(alert->title(), "Vellumtide");
    EXPECT_EQ(textOf(*alert, "alertMessage").toStdString(), noBrowser);
    // The address on a line of its own, whole.
    EXPECT_EQ(textOf(*alert, "alertAddress").toStdString(), address);
    EXPECT_EQ(itemOf(*alert, "alertAddress")->property("lineCount").toInt(), 1);
    // Wide enough for its sentence.
    EXPECT_EQ(itemOf(*alert, "alertMessage")->property("lineCount").toInt(), 1);
    // The feed's texts are never read as markup.
    for (const char* text : {"alertMessage", "alertAddress"}) EXPECT_EQ(itemOf(*alert, text)->property("textFormat").toInt(), 0);
    EXPECT_EQ(alert->modality(), Qt::NonModal);
    EXPECT_EQ(textOf(*alert, "alertDefaultButton"), "OK");
    EXPECT_FALSE(itemOf(*alert, "alertCancelButton")->isVisible());
    EXPECT_FALSE(itemOf(*alert, "alertCheckBox")->isVisible());
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        test::processEvents();
        test::screenshot(*alert, dark ? "update-check-failure-dark" : "update-check-failure-light");
    }
    Appearance::instance().setDark(false);

    // An address longer than a line is broken where the line is full, and shown whole.
    const std::string longAddress = "https://downloads.example.test/releases/stable/linux/x86_64/" +
                                    std::string(test::kLongAddress) + "/vellumtide-2.0.tar.gz";
    inner.updateCheckAnswer = {false, noBrowser, longAddress};
    ASSERT_TRUE(host->click(item));
    ASSERT_TRUE(test::processEventsUntil([&] { return textOf(*alert, "alertAddress").toStdString() == longAddress; }));
    EXPECT_GT(itemOf(*alert, "alertAddress")->property("lineCount").toInt(), 1);
    test::screenshot(*alert, "update-check-failure-longest");

    // Clicked again while the alert is up: the new outcome in the same alert.
    const std::string noFeed = "No update information could be loaded. Check your internet connection and try again.";
    inner.updateCheckAnswer = {false, noFeed};
    ASSERT_TRUE(host->click(item));
    ASSERT_TRUE(test::processEventsUntil([&] { return textOf(*alert, "alertMessage").toStdString() == noFeed; }));
    EXPECT_EQ(tray.updateAlert(), alert);
    EXPECT_EQ(shownUpdateAlerts(), 1);
    EXPECT_FALSE(itemOf(*alert, "alertAddress")->isVisible());

    clickIn(*alert, "alertDefaultButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return !tray.updateAlert(); }));

    // The page opened: nothing to tell.
    inner.updateCheckAnswer = {true, ""};
    ASSERT_TRUE(host->click(item));
    ASSERT_TRUE(test::processEventsUntil([&] { return inner.updateCheckCount() == 4; }));
    test::processEvents();
    EXPECT_FALSE(tray.updateAlert());
    EXPECT_EQ(shownUpdateAlerts(), 0);
}

// The tray's warning sections as the panel reads them: {no account, model not ready}.
std::pair<bool, bool> warningSections(test::TrayHost& host) {
    const std::string shown = layout(host.menu());
    return {shown.find("No Email Account Connected") != std::string::npos,
            shown.find("AI Model Not Ready") != std::string::npos};
}

TEST_F(TrayWithHostTest, AnAccountAddedWhileNoModelExistsEndsOnlyTheNoAccountWarning) {
    test::SecretService secrets;  // on the tray host's bus: the test process has one session bus
    test::DovecotServer::Options serverOptions;
    serverOptions.extraUsers = {{"dana@example.test", "dana-Pass-1"}};
    test::DovecotServer server(serverOptions);
    test::ScopedEnv trust("SSL_CERT_FILE", server.caCert().string());
    ModelDownloadManager models{ModelDownloadManager::Options{}};  // no model file in this home
    EmailTriageAgent::Options agentOptions;
    agentOptions.mainThread = &mainThread;
    EmailTriageAgent agent(accounts, std::make_shared<FoundationModelsDecisionMaker>(),
                           std::make_shared<ProcessingLogManager>(), [] { return PromptInputs{}; }, [] {}, agentOptions);
    inner.parts_.modelManager = &models;
    inner.parts_.triageAgent = &agent;
    // The account's start waits for a model file, as the application's does, for the whole test.
    inner.localModel = false;
    auto shell = makeShell();
    ASSERT_FALSE(host->itemService().isEmpty());
    ASSERT_TRUE(test::processEventsUntil([&] { return warningSections(*host) == std::pair{true, true}; }));

    // Added through the account sheet's model, started as the Accounts tab starts a new account.
    AccountsTabViewModel tab(*services);
    AccountSetupModel setup(*services);
    setup.setEmail("dana@example.test");
    setup.emailDidChange();
    setup.setManualHost("127.0.0.1");
    setup.setManualPort(QString::number(server.port()));
    setup.setPassword("dana-Pass-1");
    setup.saveAccount(accounts, tab.accountAddedCompletion());
    ASSERT_TRUE(test::processEventsUntil([&] { return !accounts.accounts().empty(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(test::processEventsUntil([&] { return warningSections(*host) == std::pair{false, true}; },
                                         std::chrono::seconds(1)))
        << layout(host->menu());
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return inner.accountMonitoring().modelWaits().contains(accounts.accounts().front().id); }));
    EXPECT_FALSE(agent.isMonitoring(accounts.accounts().front().id));
    inner.tasks().stopAll();
    inner.accountMonitoring().shutDown();
}

class TrayWithoutHostTest : public TrayTest {
protected:
    static void SetUpTestSuite() {
        startDisplay();
        test::qtApp();
    }
    static void TearDownTestSuite() { stopDisplay(); }
};

TEST_F(TrayWithoutHostTest, SettingsWindowOpensWhenNoTrayHostCameInTenSeconds) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    auto shell = makeShell();
    EXPECT_FALSE(shell->trayIcon()->isShown());
    scheduler.advance(9.5);
    EXPECT_FALSE(shell->settingsWindow());
    scheduler.advance(0.5);
    ASSERT_TRUE(shell->settingsWindow());
    EXPECT_EQ(shell->settingsWindow()->title(), "General");
}

TEST_F(TrayWithoutHostTest, AtAFirstStartTheWizardStaysTheOnlyWindowWhenNoTrayHostCame) {
    test::writeTextFile(dir / "Wizard.qml",
                        "import QtQuick\nimport Vellumtide.Ui\nItem {\n    required property AppHandle app\n"
                        "    signal dismissRequested()\n}\n");
    auto shell = makeShell(QUrl::fromLocalFile(QString::fromStdString((dir / "Wizard.qml").string())));
    shell->openOnboardingWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->onboardingWindow() && shell->onboardingWindow()->isVisible(); }));
    scheduler.advance(10);
    test::processEvents();
    EXPECT_FALSE(shell->settingsWindow());
    EXPECT_TRUE(shell->onboardingWindow()->isVisible());
}

TEST_F(TrayWithoutHostTest, ATrayHostThatComesLateGetsTheIcon) {
    auto shell = makeShell();
    EXPECT_FALSE(shell->trayIcon()->isShown());
    scheduler.advance(3);
    display->startTray();  // the panel starts after the application (autostart)
    // The icon is looked for every second of the clock; the clock stops short of the ten.
    ASSERT_TRUE(test::processEventsUntil([&] {
        if (scheduler.now() < 9) scheduler.advance(0.05);
        return shell->trayIcon()->isShown();
    }));
    scheduler.advance(20);
    EXPECT_FALSE(shell->settingsWindow());
    EXPECT_TRUE(shell->trayIcon()->systemTrayIcon().isVisible());
    // The toolkit draws this tray's menu itself: every subject as it is there too.
    EXPECT_FALSE(shell->trayIcon()->exportsMenuOverDBus());
    archiveMessages(kMarkedSubjects);
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->trayIcon()->controller().currentArchivedCount() == 5; }));
    std::vector<QString> drawn;
    for (QAction* action : shell->trayIcon()->menu().actions())
        if (isArchivedSubject(action->text())) drawn.push_back(action->iconText());  // as drawn, trimmed
    EXPECT_EQ(drawn, markedSubjectsNewestFirst());
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    display->screenshot(test::screenshotDir() / "tray-in-panel.png");
}

}  // namespace
}  // namespace vt
