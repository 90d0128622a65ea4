// The tray's controller over real services: the flags, the tooltip that the last change wrote,
// the icon's marker, the count read again after the agent stored an entry, and the commands.
#include "accounts/AccountManager.h"
#include "app/AppcastFetcher.h"
#include "app/BrowserUpdater.h"
#include "app/DailyArchiveCounter.h"
#include "app/MenubarController.h"
#include "app/QtMainThread.h"
#include "app/TestAppServices.h"
#include "app/VersionManager.h"
#include "decision/ModelDownloadManager.h"
#include "decision/ModelStatus.h"
#include "fixtures/GgufFile.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/Scheduler.h"
#include "platform/TaskRunner.h"
#include "records/ProcessingLogEntry.h"
#include "records/ProcessingLogManager.h"
#include "shell/QtTestApp.h"
#include "triage/TriageEvent.h"

#include <QApplication>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vt {
namespace {

// Drives the tray controller through its commands and handler calls, then reads the outcome from a
// view that records what it was shown and from test services that record what was asked of them.
// Handler calls made directly are checked on the next line. Work begun by start(), by a store
// change or by an update check arrives later through the main thread, so those tests process
// events before they look. Temporary settings files and a manual scheduler keep each test to its
// own state. The update tests put a real VersionManager over a feed held in memory, first alone
// and then behind a BrowserUpdater.
class RecordingView final : public MenubarView {
public:
    void showIcon(const MenubarIconState& icon) override { this->icon = icon; }
    // Tooltips are kept as a history while icon and menu keep just the latest value, because a
    // warning tooltip may be overwritten before the test gets to look and must still be provable
    // afterwards.
    void showToolTip(const std::string& text) override { toolTips.push_back(text); }
    void showMenu(const std::vector<MenuEntry>& menu) override { this->menu = menu; }
    void askToQuit() override { ++quitQuestions; }
    void showUpdateCheckFailure(const std::string& message, const std::string& address) override {
        // Message and address are folded into one string so a single comparison covers both. An
        // alert without an address stays as the bare message, with no separator.
        updateAlerts.push_back(address.empty() ? message : message + " | " + address);
    }

    MenubarIconState icon;
    std::vector<std::string> toolTips;
    std::vector<MenuEntry> menu;
    int quitQuestions = 0;
    std::vector<std::string> updateAlerts;

    // A hidden entry counts as absent, and the text must match exactly, indentation included: an
    // archived subject is found as "  Second", not as "Second".
    bool hasItem(const std::string& text) const {
        for (const MenuEntry& e : menu)
            if (e.text == text && e.visible) return true;
        return false;
    }
};

// The entry is stamped with the present moment, so it falls inside the 24-hour count. The first
// true marks it as archived; with false there it would not raise the count.
ProcessingLogEntry archivedEntry(std::string subject) {
    return ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "news@example.com", {},
                                    std::move(subject), "body", true, "newsletter", false, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

class MenubarControllerTest : public ::testing::Test {
protected:
    // The last flag is the switch for the count badge. It is turned on before a controller exists,
    // so a test that sees no count marker knows the reason is a zero count or a stronger marker.
    // The body runs after all members are built, so counter is ready to use.
    MenubarControllerTest() {
        counter.saveState({0, Date::now(), true});
    }

    static MenubarController::Options withoutUpdateCheck(bool watchLogFile = false) {
        MenubarController::Options options;
        // An empty result stands in for the real check, so starting a controller fetches no feed
        // and update state changes just where a test asks for it.
        options.checkForUpdate = [](std::stop_token) { return MenubarController::UpdateCheck{}; };
        options.watchLogFile = watchLogFile;
        return options;
    }

    // Agent events and model status are not followed here, so the tests' own handler calls are the
    // sole source of both and nothing can slip in between two expectations. A test that needs the
    // live model status has to build its controller by hand.
    std::unique_ptr<MenubarController> makeController(MenubarController::Options options) {
        options.followAgentEvents = false;
        options.followModelStatus = false;
        // The skip-confirmation choice for quitting is stored in these defaults, so they point to
        // the test's own file and one test's answer cannot silence the question in another.
        options.standardDefaults = &standard;
        return std::make_unique<MenubarController>(services, view, options);
    }

    static EmailAccount storedAccount(const std::string& email, AuthType authType = AuthType::password) {
        EmailAccount account;
        account.id = UUID::random();
        account.email = email;
        account.imapHost = "127.0.0.1";
        account.authType = authType;
        return account;
    }

    // A controller over a store of its own that holds `stored` (changes to it reach the
    // controller as the application's would), started and through its first count.
    MenubarController& startOverStoredAccounts(const std::vector<EmailAccount>& stored) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const EmailAccount& account : stored) list.push_back(account.toJSON());
        // The list is written before the store over the same defaults is created, so the store
        // finds these accounts from its first read and the controller does not begin with the
        // no-account warning.
        shared.set(std::string(AccountManager::kAccountsKey), list);
        store_.emplace(&shared);
        // The copied parts still point to the fixture's main thread, scheduler and counter; the
        // account manager alone is replaced. Calls made through this controller are recorded in
        // storeServices(), not in services.
        test::TestAppServices::Parts parts = services.parts_;
        parts.accountManager = &*store_;
        storeServices_.emplace(parts);
        MenubarController::Options options = withoutUpdateCheck();
        options.followAgentEvents = false;
        options.followModelStatus = false;
        options.standardDefaults = &standard;
        storeController_ = std::make_unique<MenubarController>(*storeServices_, view, options);
        storeController_->start();
        // Accounts are read before the log, so once a count exists the account state is settled
        // too. The check is an EXPECT because a fatal gtest assertion can be used only in a
        // function that returns void, and this one returns a reference.
        EXPECT_TRUE(test::processEventsUntil([&] { return storeController_->archived().has_value(); }));
        return *storeController_;
    }
    AccountManager& store() { return *store_; }
    test::TestAppServices& storeServices() { return *storeServices_; }

    // The application comes first: the main thread posts to it.
    QApplication& app = test::qtApp();
    QtMainThread mainThread;
    ManualScheduler scheduler;
    // Members are initialised in the order they are declared: the directory must exist before the
    // defaults files in it, the defaults before the counter and the account manager, and all of
    // these before services, which takes their addresses.
    test::TempDir dir{"menubar"};
    Defaults& standard = Defaults::forFile(dir / "standard.json");
    Defaults& shared = Defaults::forFile(dir / "shared.json");
    // The counter and the account manager share one defaults file, separate from the standard one
    // that holds the quit choice.
    DailyArchiveCounter counter{&shared};
    AccountManager accounts{&shared};
    // The lambda is called on the spot and its result builds the services. It stores bare
    // pointers, so the members it names have to be declared above this one.
    test::TestAppServices services{[this] {
        test::TestAppServices::Parts parts;
        parts.mainThread = &mainThread;
        parts.scheduler = &scheduler;
        parts.accountManager = &accounts;
        parts.counter = &counter;
        return parts;
    }()};
    RecordingView view;

private:
    // Destruction runs in reverse order: the controller goes first, then the services it refers
    // to, then the store those services point to. Reordering these three would leave a live
    // controller with dangling references.
    std::optional<AccountManager> store_;
    std::optional<test::TestAppServices> storeServices_;
    std::unique_ptr<MenubarController> storeController_;
};

TEST_F(MenubarControllerTest, TheLastChangeWritesTheTooltipAndTheWarningDotOutranksTheBadges) {
    auto controller = makeController(withoutUpdateCheck());
    controller->start();
    // The plain name is what start() shows before any background read has finished, which is why
    // the first tooltip is checked and not the latest.
    EXPECT_EQ(view.toolTips.front(), "Vellumtide");
    // The empty account store and the empty log are read by the worker.
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->archived() && controller->state().hasNoAccounts; }));
    // The account list is read before the log: the warning tooltip came first, the count's last.
    EXPECT_NE(std::find(view.toolTips.begin(), view.toolTips.end(), "Vellumtide - No email account connected"),
              view.toolTips.end());
    EXPECT_EQ(controller->toolTip(), "Vellumtide - 0 emails archived in the last 24 hours");
    // Tooltip and marker follow different rules. The tooltip shows the latest change, here the
    // count, while the marker shows the strongest state that still holds, here the missing
    // account.
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);

    const UUID a = UUID::random(), b = UUID::random();
    controller->handleAccounts(false);
    EXPECT_EQ(controller->toolTip(), "Vellumtide - 0 emails archived in the last 24 hours");
    // The badge switch is on, yet there is no count marker: a count of 0 draws none. The same
    // switch gives a count marker later, when the count is 7.
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::none);

    controller->handleModelStatus(ModelStatus::notDownloaded(), true);
    EXPECT_EQ(controller->toolTip(), "Vellumtide - AI model download required");
    // The flag says whether the account can be signed in again from the menu. True offers "Sign In
    // Again", false leads to the account settings instead.
    controller->handleEvent(TriageEvent::authError(a, "refused"), true);
    EXPECT_EQ(controller->toolTip(), "Vellumtide - Account sign-in required");
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);
    EXPECT_TRUE(view.hasItem("Sign In Again\u2026"));

    // A count refresh while a warning holds: the count wording, the dot stays.
    controller->handleArchived({7, {"Sale"}});
    EXPECT_EQ(controller->toolTip(), "Vellumtide - 7 emails archived in the last 24 hours");
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);
    // The badge number is updated even while the warning dot hides it, so the right count appears
    // as soon as the warnings clear.
    EXPECT_EQ(view.icon.badgeCount, 7);

    // Another account's connection leaves the first account's sign-in need; its own clears it.
    controller->handleEvent(TriageEvent::authError(b, "refused"), false);
    controller->handleEvent(TriageEvent::connected(a));
    EXPECT_TRUE(view.hasItem("\u26A0\uFE0F Account Sign-In Required"));
    EXPECT_TRUE(view.hasItem("Open Account Settings\u2026"));
    controller->handleEvent(TriageEvent::connected(b));
    EXPECT_FALSE(view.hasItem("\u26A0\uFE0F Account Sign-In Required"));
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);  // the model is still missing

    controller->handleModelStatus(ModelStatus::downloading(0.5), false);
    EXPECT_TRUE(view.hasItem("   Downloading\u2026 50%"));
    // The last open warning ends here, so the tooltip falls back to the count and the marker to
    // the count badge. Both still use the 7 from before; no new count was delivered.
    controller->handleModelStatus(ModelStatus::downloaded("/m.gguf"), false);
    EXPECT_EQ(controller->toolTip(), "Vellumtide - 7 emails archived in the last 24 hours");
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::count);

    // An update: its badge before the count, its tooltip, and the item.
    controller->handleUpdateCheck({true, "2.0"});
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::update);
    EXPECT_EQ(controller->toolTip(), "Vellumtide - Update to version 2.0 available");
    EXPECT_TRUE(view.hasItem("Update to version 2.0 available"));

    // The count badge follows the counter's switch.
    controller->handleUpdateCheck({false, std::nullopt});
    EXPECT_EQ(controller->toolTip(), "Vellumtide - 7 emails archived in the last 24 hours");
    // The change is made on the counter and not on the controller. The marker is checked with no
    // event processing in between, so the controller has to redraw within this call.
    counter.saveState({0, Date::now(), false});
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::none);
    counter.saveState({0, Date::now(), true});
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::count);
}

// A model file in place that is no whole model: the tray says it could not be loaded, in its
// menu, its tooltip and its warning dot, and the menu's "Download Model Again" downloads it.
TEST_F(MenubarControllerTest, AModelFileThatCouldNotBeLoadedIsSaidSoAndTheMenuDownloadsItAgain) {
    test::TestCA ca = test::TestCA::make(dir / "ca");
    // The download goes over real TLS to a local server. Its certificate comes from the test's own
    // authority, which has to be trusted for the length of this test or the connection would fail.
    test::ScopedEnv trust("SSL_CERT_FILE", ca.caCert.string());
    test::HttpsServer hosting(ca);
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", (dir / "info.json").string());
    // The hosting address is read from the info file, so this sends the model download to the
    // local server. It has to be in place before the model manager is created.
    test::writeTextFile(dir / "info.json", nlohmann::json{{"ModelHostingBaseURL", hosting.baseURL()}}.dump());
    const std::string whole = test::wholeGgufBytes(1 << 20);
    test::writeTextFile(dir / "served.gguf", whole);
    hosting.serveFile("/Qwen/Qwen2.5-3B-Instruct-GGUF/resolve/main/qwen2.5-3b-instruct-q4_k_m.gguf", dir / "served.gguf");
    const auto file = *sharedContainerDirectory() / "models" / "qwen2.5-3b-instruct-q4_k_m.gguf";
    std::filesystem::create_directories(file.parent_path());
    // Half of the model is written: 1 << 19 is 524288 of the 1048576 bytes served. The file exists
    // under the right name but is cut short, which is a different state from no file at all.
    test::writeTextFile(file, whole.substr(0, 1 << 19));
    // A variant selected earlier would make the manager look for another file name. With the key
    // removed it falls back to the default variant, whose file was just written.
    Defaults::shared().remove("selectedModelVariant");

    ModelDownloadManager models;
    // The precondition for the rest: the manager itself must report this file as unusable,
    // otherwise the menu checks below would test some other state.
    ASSERT_EQ(models.status().unusableFile(), file.string());
    test::TestAppServices::Parts parts;
    parts.mainThread = &mainThread;
    parts.scheduler = &scheduler;
    parts.accountManager = &accounts;
    parts.counter = &counter;
    parts.modelManager = &models;
    test::TestAppServices withModels(parts);
    // Model status following is left at its default here, unlike in makeController. The warning
    // and its end have to reach the controller from the manager, without a handler call by the
    // test.
    MenubarController::Options options = withoutUpdateCheck();
    options.followAgentEvents = false;
    options.standardDefaults = &standard;
    auto controller = std::make_unique<MenubarController>(withModels, view, options);
    controller->start();
    ASSERT_TRUE(test::processEventsUntil([&] { return view.hasItem("\u26A0\uFE0F AI Model Could Not Be Loaded"); }));
    EXPECT_TRUE(controller->state().modelCouldNotLoad);
    EXPECT_TRUE(view.hasItem("   Email processing is paused"));
    EXPECT_TRUE(view.hasItem("Download Model Again"));
    // The two model warnings exclude each other: a file that cannot be loaded replaces the general
    // "Not Ready" wording.
    EXPECT_FALSE(view.hasItem("\u26A0\uFE0F AI Model Not Ready"));
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);
    // The fixture's account store is empty, which is a warning of its own. With it cleared, the
    // tooltip is written again and names the warning that is left, the model.
    controller->handleAccounts(false);
    EXPECT_EQ(controller->toolTip(), "Vellumtide - AI model could not be loaded");

    controller->perform(MenuCommand::downloadModel);
    ASSERT_TRUE(test::processEventsUntil([&] { return !controller->state().isModelMissing; }));
    EXPECT_EQ(models.status(), ModelStatus::downloaded(file.string()));
    // The whole content is compared, so the half file must have been replaced and not kept or
    // added to. The request count below shows that a single download did it.
    EXPECT_EQ(test::readTextFile(file), whole);
    EXPECT_FALSE(view.hasItem("Download Model Again"));
    EXPECT_FALSE(controller->state().modelCouldNotLoad);
    EXPECT_EQ(hosting.requestCount(), 1u);
    // The controller is released while the services and the model manager it refers to still
    // exist.
    controller.reset();
}

// An account whose sign-in expired and that is then switched off or removed leaves nobody to
// sign in: its warning goes with it, while another account's stays.
TEST_F(MenubarControllerTest, ASignInWarningGoesWhenItsAccountIsSwitchedOffOrRemoved) {
    const EmailAccount google = storedAccount("g@example.com", AuthType::oauth2);
    const EmailAccount password = storedAccount("p@example.com");
    MenubarController& controller = startOverStoredAccounts({google, password});

    controller.handleEvent(TriageEvent::authError(password.id, "refused"), false);
    // The Google failure is reported second on purpose. The latest failure picks the menu item, so
    // "Sign In Again" shows although the password account needs attention too.
    controller.handleEvent(TriageEvent::authError(google.id, "expired"), true);
    EXPECT_TRUE(view.hasItem("Sign In Again\u2026"));
    EXPECT_EQ(controller.toolTip(), "Vellumtide - Account sign-in required");

    // The Google account switched off: its need goes, the password account's stays.
    store().setEnabled(google.id, false);
    ASSERT_TRUE(test::processEventsUntil([&] { return !view.hasItem("Sign In Again\u2026"); }));
    // The title stays while the remedy changes: the one account left in need cannot be signed in
    // from the menu, so the item leads to its settings.
    EXPECT_TRUE(view.hasItem("\u26A0\uFE0F Account Sign-In Required"));
    EXPECT_TRUE(view.hasItem("Open Account Settings\u2026"));
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);

    // The password account removed: no warning is left, and the tooltip says the count again.
    store().removeAccount(password.id);
    ASSERT_TRUE(test::processEventsUntil([&] { return !view.hasItem("\u26A0\uFE0F Account Sign-In Required"); }));
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::none);
    EXPECT_EQ(controller.toolTip(), "Vellumtide - 0 emails archived in the last 24 hours");
    EXPECT_FALSE(controller.state().hasNoAccounts);  // the switched-off account is still there
}

// An account whose server refused to make its archive folder: the menu names the folder in the
// server's words, the tooltip and the warning dot tell of it, until a move to its archive folder
// works again, or the account is switched off.
TEST_F(MenubarControllerTest, AMissingArchiveFolderIsToldInTheServersWordsUntilAMoveWorks) {
    const EmailAccount account = storedAccount("dana@example.com");
    MenubarController& controller = startOverStoredAccounts({account});
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::none);

    const std::string words = "The server refused to create \"INBOX.Archive\": Invalid mailbox name.";
    controller.handleEvent(TriageEvent::archiveFolder(account.id, words));
    EXPECT_TRUE(view.hasItem("\u26A0\uFE0F No Archive Folder"));
    EXPECT_TRUE(view.hasItem("   " + words));
    EXPECT_TRUE(view.hasItem("Open Account Settings\u2026"));
    // The warning is added above the ordinary content and does not replace it; the empty archive
    // list is still shown below.
    EXPECT_TRUE(view.hasItem("No emails archived yet"));
    EXPECT_EQ(controller.toolTip(), "Vellumtide - No archive folder");
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::warning);
    controller.perform(MenuCommand::openAccountSettings);
    // This controller was built over the second set of services, so the opened tab is recorded
    // there. The fixture's services would show nothing.
    EXPECT_EQ(storeServices().openedTabs(), std::vector<SettingsTab>{SettingsTab::accounts});

    // A connection changes nothing of it; a move that works clears it.
    controller.handleEvent(TriageEvent::connected(account.id));
    EXPECT_TRUE(view.hasItem("\u26A0\uFE0F No Archive Folder"));
    // The same event both raises and clears the warning: with words it sets the account's message,
    // with nullopt it removes it.
    controller.handleEvent(TriageEvent::archiveFolder(account.id, std::nullopt));
    EXPECT_FALSE(view.hasItem("\u26A0\uFE0F No Archive Folder"));
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::none);
    EXPECT_EQ(controller.toolTip(), "Vellumtide - 0 emails archived in the last 24 hours");

    // Switched off, the account leaves nothing to tell.
    controller.handleEvent(TriageEvent::archiveFolder(account.id, words));
    store().setEnabled(account.id, false);
    ASSERT_TRUE(test::processEventsUntil([&] { return !view.hasItem("\u26A0\uFE0F No Archive Folder"); }));
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::none);
}

TEST_F(MenubarControllerTest, AnUpdateWithoutAVersionShowsTheBadgeButNoItem) {
    MenubarController::Options options = withoutUpdateCheck();
    // An update is reported with no version to name. The badge needs the flag alone, while the
    // menu item needs a version for its text.
    options.checkForUpdate = [](std::stop_token) { return MenubarController::UpdateCheck{true, std::nullopt}; };
    auto controller = makeController(options);
    controller->start();
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->state().isUpdateAvailable; }));
    // The empty store raises the no-account warning, and the warning dot outranks the update
    // badge. It has to be cleared before the badge can show.
    controller->handleAccounts(false);
    EXPECT_EQ(view.icon.marker(), MenubarIconState::Marker::update);
    for (const MenuEntry& e : view.menu) EXPECT_NE(e.command, MenuCommand::checkForUpdates);
}

TEST_F(MenubarControllerTest, TheCountIsReadAgainOnceTheAgentHasStoredItsEntry) {
    auto log = std::make_shared<ProcessingLogManager>();
    // Watching the log file is switched on in this test alone, since a change to the file is what
    // has to trigger the new count.
    MenubarController::Options options = withoutUpdateCheck(true);
    options.log = log;
    auto controller = makeController(options);
    controller->start();
    // The first count of 0 has to be in before anything is written, so the step to 1 can come only
    // from noticing the changed file.
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->archived().has_value(); }));
    EXPECT_EQ(controller->currentArchivedCount(), 0);

    // Another manager (the agent's) writes the log file; the tray's count follows the file.
    ProcessingLogManager agentLog;
    agentLog.addEntry(archivedEntry("First"));
    // Waiting between the two writes makes each one prove a refresh of its own. With both written
    // first, one late read could jump straight to 2.
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->currentArchivedCount() == 1; }));
    agentLog.addEntry(archivedEntry("Second"));
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->currentArchivedCount() == 2; }));
    EXPECT_TRUE(view.hasItem("  Second"));
    EXPECT_EQ(controller->toolTip(), "Vellumtide - 2 emails archived in the last 24 hours");
    // A decision event alone changes nothing: its entry is not stored yet.
    controller->handleEvent(TriageEvent::decided(UUID::random(), "Third", true, "x"));
    EXPECT_EQ(controller->currentArchivedCount(), 2);
}

TEST_F(MenubarControllerTest, CommandsGoToTheServices) {
    auto controller = makeController(withoutUpdateCheck());
    controller->start();
    controller->perform(MenuCommand::openProcessingLog);
    controller->perform(MenuCommand::openPromptSettings);
    controller->perform(MenuCommand::openSettings);
    controller->perform(MenuCommand::openAccountSettings);
    controller->perform(MenuCommand::checkForUpdates);
    // Tabs are recorded in the order of the calls, so this pairs each command with its tab. The
    // update check opens none and is counted separately.
    EXPECT_EQ(services.openedTabs(), (std::vector<SettingsTab>{SettingsTab::activity, SettingsTab::filtering,
                                                               SettingsTab::general, SettingsTab::accounts}));
    EXPECT_EQ(services.updateCheckCount(), 1);

    // Sign In Again redoes a Google account's sign-in; a password account's remedy is the tab.
    const UUID google = UUID::random(), password = UUID::random();
    controller->handleEvent(TriageEvent::authError(google, "expired"), true);
    // The command acts on the sign-in failure reported last. Here that is the Google account, so
    // its id is the one handed to the services.
    controller->perform(MenuCommand::reauthorize);
    EXPECT_EQ(services.reauthenticatedAccounts(), std::vector<UUID>{google});
    controller->handleEvent(TriageEvent::authError(password, "refused"), false);
    controller->perform(MenuCommand::reauthorize);
    // Still one entry: the password account was not sent through a sign-in, though the same
    // command was performed.
    EXPECT_EQ(services.reauthenticatedAccounts().size(), 1u);
    EXPECT_EQ(services.openedTabs().back(), SettingsTab::accounts);
}

TEST_F(MenubarControllerTest, FeedbackIsOfferedOnlyWithAnHttpsFormToOpen) {
    struct Row {
        const char* name;
        std::optional<std::string> address;
        bool offered;
    };
    const Row rows[] = {{"no address (the default)", std::nullopt, false},
                        {"an address that is not https", "http://forms.example.org/vellumtide", false},
                        {"an https address", "https://forms.example.org/vellumtide", true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a file of its own (info-1.json, info-2.json, info-3.json), so no row can
        // see the address of the one before.
        const auto info = dir / ("info-" + std::to_string(++n) + ".json");
        test::writeTextFile(info, row.address ? nlohmann::json{{"FeedbackFormURL", *row.address}}.dump() : "{}");
        // The variable must be set before the controller is created, because the controller works
        // out from the info file whether feedback can be offered.
        test::ScopedEnv infoFile("VELLUMTIDE_INFO_FILE", info.string());
        auto controller = makeController(withoutUpdateCheck());
        controller->start();
        const auto feedback = std::find_if(view.menu.begin(), view.menu.end(),
                                           [](const MenuEntry& e) { return e.text == "Give Feedback / Report Bug\u2026"; });
        // Fatal on purpose: the lines below dereference the iterator. It also shows that the item
        // stays in the menu when it is not offered, merely disabled.
        ASSERT_NE(feedback, view.menu.end());
        EXPECT_EQ(feedback->enabled, row.offered);
        EXPECT_EQ(feedback->command, MenuCommand::sendFeedback);
        if (row.offered) {
            controller->perform(MenuCommand::sendFeedback);
            // The page is opened in the background, so the test waits for it. One row alone opens
            // a page, which is why the exact list of one address can be compared although the
            // services are shared by all rows.
            ASSERT_TRUE(test::eventually([&] { return !services.openedPages().empty(); }));
            EXPECT_EQ(services.openedPages(), std::vector<std::string>{*row.address});
        }
    }
}

TEST_F(MenubarControllerTest, QuitAsksUnlessToldNotToAndCancelStoresNothing) {
    auto controller = makeController(withoutUpdateCheck());
    controller->start();
    controller->perform(MenuCommand::quit);
    EXPECT_EQ(view.quitQuestions, 1);
    // The first argument is the answer, the second the ticked box. A cancelled quit drops the tick
    // as well, so the next quit asks again.
    controller->finishQuit(false, true);  // Cancel with the box ticked
    EXPECT_FALSE(standard.contains(MenubarController::kSkipQuitConfirmationKey));
    EXPECT_EQ(services.quitRequestCount(), 0);

    controller->finishQuit(true, true);
    EXPECT_TRUE(standard.boolForKey(MenubarController::kSkipQuitConfirmationKey));
    EXPECT_EQ(services.quitRequestCount(), 1);

    // The stored choice now skips the question: the number of questions stays at 1 while the quit
    // requests go from 1 to 2.
    controller->perform(MenuCommand::quit);
    EXPECT_EQ(view.quitQuestions, 1);
    EXPECT_EQ(services.quitRequestCount(), 2);
}

// An update feed served from memory.
class FeedInMemory final : public AppcastFetcher {
public:
    explicit FeedInMemory(std::string body, long status = 200) : body_(std::move(body)), status_(status) {}
    // Address and stop token are ignored, so each fetch gives the same answer, and a repeated
    // check ends as the first one did.
    Response fetch(const std::string&, std::stop_token) override { return {body_, status_}; }

private:
    std::string body_;
    long status_;
};

// Both prefixes are declared on the root because the items use them; without that the XML would
// not be well formed for a parser that knows namespaces. Items are inserted as they are, so they
// must already be valid XML.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:sparkle=\"https://updater.invalid/ns\" "
           "xmlns:vellumtide=\"https://vellumtide.invalid/ns\"><channel>" + items + "</channel></rss>";
}

std::string feedItem(const std::string& build, const std::string& shortVersion, const std::string& status) {
    return "<item><enclosure url=\"https://example.test/" + build + "\" sparkle:version=\"" + build +
           "\" sparkle:shortVersionString=\"" + shortVersion + "\"/><vellumtide:status>" + status +
           "</vellumtide:status><vellumtide:statusReason>why</vellumtide:statusReason></item>";
}

TEST(MenubarUpdateCheck, TheItemNamesOnlyANewerBuildByItsShortVersion) {
    struct Case {
        std::string name, items;
        bool badge;
        std::optional<std::string> version;
    };
    // The running build is 10 in each case. A newer build gives both badge and version (11 gives
    // "1.1"). A deprecated or blocked build 10 with nothing but 9 beside it still gives the badge,
    // but no version, since there is no newer build to name.
    const std::vector<Case> cases = {
        {"supported and newest", feedItem("10", "1.0", "supported"), false, std::nullopt},
        {"a newer build", feedItem("10", "1.0", "supported") + feedItem("11", "1.1", "supported"), true, "1.1"},
        // The newer build is reported as an update before the running build's own status is read.
        {"a newer build beside a deprecated running one",
         feedItem("10", "1.0", "deprecated") + feedItem("12", "1.2", "supported"), true, "1.2"},
        {"deprecated, nothing newer", feedItem("10", "1.0", "deprecated") + feedItem("9", "0.9", "supported"), true,
         std::nullopt},
        {"blocked, nothing newer", feedItem("10", "1.0", "blocked") + feedItem("9", "0.9", "supported"), true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps what one VersionManager stores in its defaults away
        // from the next.
        test::TempDir dir("update-check");
        VersionManager::Options options;
        options.appcastURL = "https://example.test/appcast.xml";
        options.fetcher = std::make_shared<FeedInMemory>(feed(c.items));
        options.defaults = &Defaults::forFile(dir / "standard.json");
        options.buildVersion = "10";
        options.shortVersion = "1.0";
        VersionManager versions(options);
        const MenubarController::UpdateCheck check = MenubarController::checkVersion(versions, {});
        EXPECT_EQ(check.isUpdateAvailable, c.badge);
        EXPECT_EQ(check.latestVersion, c.version);
    }
}

TEST_F(MenubarControllerTest, AnUpdateCheckThatOpensNoPageTellsTheUserWhy) {
    struct Row {
        const char* name;
        std::string items;
        long status = 200;
        bool browserStarts = true;
        std::optional<std::string> alert;  // none: the page opened, nothing is shown
    };
    // Build 20 is newer than the running 10, so the rows differ in what stops the page from
    // opening: the scheme of its address, the feed's status, or the browser.
    const std::string newest =
        "<item><enclosure url=\"https://example.test/v20.tar.gz\" sparkle:version=\"20\" sparkle:shortVersionString=\"2.0\"/></item>";
    const Row rows[] = {
        {"the page opens", newest, 200, true, std::nullopt},
        {"no https page", "<item><enclosure url=\"http://example.test/v20.tar.gz\" sparkle:version=\"20\" sparkle:shortVersionString=\"2.0\"/></item>",
         200, true, "The update feed gives no secure (https) download page for version 2.0. Please try again later."},
        {"the feed cannot be loaded", newest, 503, true,
         "No update information could be loaded. Check your internet connection and try again."},
        {"no browser", newest, 200, false,
         "No web browser could be opened. The update's file is at this address: | https://example.test/v20.tar.gz"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VersionManager::Options versionOptions;
        versionOptions.appcastURL = "https://example.test/appcast.xml";
        versionOptions.fetcher = std::make_shared<FeedInMemory>(feed(row.items), row.status);
        versionOptions.defaults = &Defaults::forFile(dir / ("versions-" + std::to_string(++n) + ".json"));
        versionOptions.buildVersion = "10";
        versionOptions.shortVersion = "1.0";
        VersionManager versions(versionOptions);
        // The updater refers to the manager, the runner and the page opener, so it is declared
        // after the first two. The controller is created last in each pass and so is destroyed
        // before all of them.
        TaskRunner tasks;
        BrowserUpdater updater(versions, tasks, services.webPageOpener());
        services.parts_.updater = &updater;
        services.webPageOpens = row.browserStarts;
        // View and services live for the whole test, so alerts are emptied for each row and checks
        // are counted from a baseline taken here.
        view.updateAlerts.clear();
        const int checksBefore = services.updateCheckCount();

        auto controller = makeController(withoutUpdateCheck());
        controller->start();
        controller->perform(MenuCommand::checkForUpdates);
        // A second click while the check runs starts no second one.
        controller->perform(MenuCommand::checkForUpdates);
        EXPECT_EQ(services.updateCheckCount(), checksBefore + 1);
        // Two steps are needed: the background task has to end, and the outcome it posted has to
        // be delivered by the main thread. Looking after the first alone could miss the alert.
        ASSERT_TRUE(test::eventually([&] { return tasks.running() == 0; }));
        test::processEvents();
        EXPECT_EQ(view.updateAlerts, row.alert ? std::vector<std::string>{*row.alert} : std::vector<std::string>{});

        // Once the outcome is in, the item checks again.
        controller->perform(MenuCommand::checkForUpdates);
        EXPECT_EQ(services.updateCheckCount(), checksBefore + 2);
        ASSERT_TRUE(test::eventually([&] { return tasks.running() == 0; }));
        test::processEvents();
        // A failing row alerts once for each completed check, so there are two by now. The ignored
        // second click added none.
        EXPECT_EQ(view.updateAlerts.size(), row.alert ? 2u : 0u);
        // The updater is local to this pass. The shared services must not keep its address once it
        // is gone.
        services.parts_.updater = nullptr;
    }
}

TEST_F(MenubarControllerTest, AnUpdateCheckEndingAfterTheControllerIsGoneShowsNothing) {
    services.updateCheckAnswer = {false, "No update information could be loaded."};
    auto controller = makeController(withoutUpdateCheck());
    controller->start();
    controller->perform(MenuCommand::checkForUpdates);
    // No events are processed between the command and this line, so the outcome is still pending
    // when the controller goes. Delivering it afterwards must neither touch the destroyed
    // controller nor reach the view, which is still alive.
    controller.reset();
    test::processEvents();  // the outcome arrives
    EXPECT_EQ(services.updateCheckCount(), 1);
    EXPECT_TRUE(view.updateAlerts.empty());
}

}  // namespace
}  // namespace vt
