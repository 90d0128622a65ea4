#include "LaunchHarness.h"

#include "app/DailyArchiveCounter.h"
#include "app/FakeLogind.h"
#include "app/LogindSleepWakeMonitor.h"
#include "app/MenubarController.h"
#include "app/MenubarMenu.h"
#include "app/MenubarView.h"
#include "app/ResumeDetector.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "decision/LlamaDecisionMaker.h"
#include "decision/ModelFiles.h"
#include "fixtures/DBusDaemon.h"
#include "fixtures/GgufFile.h"
#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/UnlockPrompts.h"
#include "onboarding/OnboardingStateManager.h"
#include "platform/CancellationError.h"
#include "platform/Defaults.h"
#include "platform/LoginItem.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "records/ProcessingLogManager.h"
#include "settings/AccountRowModel.h"
#include "settings/AccountsTabViewModel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::LaunchHarness;
using test::pump;
using test::pumpFor;

std::string item(const std::string& build, const std::string& status, const std::string& reason = "") {
    std::string s = "<item><enclosure url=\"https://example.test/" + build + "\" sparkle:version=\"" + build +
                    "\" sparkle:shortVersionString=\"1.0\"/><vellumtide:status>" + status + "</vellumtide:status>";
    if (!reason.empty()) s += "<vellumtide:statusReason>" + reason + "</vellumtide:statusReason>";
    return s + "</item>";
}

LaunchHarness::Options supportedFeed() {
    LaunchHarness::Options options;
    options.feedItems = item("10", "supported");
    return options;
}

// A supported build on a machine without a mail server.
LaunchHarness::Options withoutMailServer() {
    LaunchHarness::Options options = supportedFeed();
    options.dovecot = false;
    return options;
}

// A user past onboarding starts the application.
AppDelegate& launchOnboarded(LaunchHarness& h) {
    h.completeOnboarding();
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    return d;
}

// The status stream's `downloaded`, as the test sees it, with the moment it was seen.
class DownloadWatch {
public:
    explicit DownloadWatch(ModelDownloadManager& models) : stream_(models.statusStream()) {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (auto status = stream_->pop(stop))
                if (status->kind() == ModelStatus::Kind::downloaded) {
                    promise_.set_value(std::chrono::steady_clock::now());
                    return;
                }
        });
    }
    std::shared_future<std::chrono::steady_clock::time_point> downloaded() const { return future_; }

private:
    std::shared_ptr<Channel<ModelStatus>> stream_;
    std::promise<std::chrono::steady_clock::time_point> promise_;
    std::shared_future<std::chrono::steady_clock::time_point> future_ = promise_.get_future().share();
    std::jthread thread_;
};

bool ready(const std::shared_future<std::chrono::steady_clock::time_point>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(AppDelegateLaunch, WholeSequenceOnTheRealServicesInOrderThenTheDownloadStartsTheAccount) {
    LaunchHarness::Options options = supportedFeed();
    options.realModel = true;
    LaunchHarness h(options);
    EmailAccount alice = h.addAccount("alice", "alicepw");
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();

    // Synchronously: the counter, the agent with the stand-in, the tray, then the gate.
    EXPECT_EQ(h.shell().names(), (std::vector<std::string>{"createMenubar", "openOnboardingWindow"}));
    ASSERT_TRUE(d.counter());
    std::size_t fallback =
        h.lineIndex("[Vellumtide] Model not downloaded, so messages wait for it: no on-device model stands in on Linux").value_or(99);
    std::size_t menubar = h.lineIndex("[Vellumtide] Menubar controller initialized with count: 0").value_or(99);
    std::size_t reading = h.lineIndex("[Vellumtide] Reading hasCompletedOnboarding: false").value_or(99);
    std::size_t gate = h.lineIndex("[Vellumtide] Onboarding not complete, opening onboarding window").value_or(99);
    EXPECT_LT(fallback, menubar);
    EXPECT_LT(menubar, reading);
    EXPECT_LT(reading, gate);
    EXPECT_EQ(h.shell().calls()[1].logLinesBefore, gate + 1);
    // No task has run a step yet: they begin on later turns of the loop.
    for (const char* taskLine : {"[VersionManager]", "Initializing analytics", "AI model", "IMAP accounts"})
        EXPECT_EQ(h.lineCount(taskLine), 0u) << taskLine;

    ASSERT_TRUE(pump([&] {
        return h.lineCount("[Vellumtide] Version is supported") && h.lineCount("[Vellumtide] First installation tracking complete") &&
               h.lineCount("[Vellumtide] AI model not downloaded — messages wait for it; download it from the Model tab or the "
                           "first-run window") &&
               h.lineCount("[Vellumtide] Waiting for AI model download before starting IMAP agent…");
    })) << h.log().joined();
    std::size_t analytics = *h.lineIndex("[Vellumtide] Initializing analytics...");
    EXPECT_GT(analytics, gate);
    EXPECT_GT(*h.lineIndex("[VersionManager] Fetched fresh appcast from network"), gate);
    EXPECT_LT(analytics, *h.lineIndex("[Vellumtide] Analytics initialized, tracking first installation..."));
    EXPECT_LT(*h.lineIndex("[Vellumtide] Analytics initialized"), *h.lineIndex("[Vellumtide] First installation tracking complete"));
    EXPECT_LT(*h.lineIndex("[VersionManager] Current version: 1.0 (build 10)"),
              *h.lineIndex("[VersionManager] Version 1.0 is supported and up to date"));
    EXPECT_TRUE(pump([&] { return h.eventCount("app_start") == 1 && h.eventCount("installation_first") == 1; }));

    // No model file: the server sees no login.
    pumpFor(300ms);
    EXPECT_EQ(h.logins("alice"), 0u);
    EXPECT_FALSE(d.hasLocalModel());
    EXPECT_EQ(h.lineCount("Starting IMAP agent for"), 0u);

    DownloadWatch watch(h.models());
    h.models().downloadModel();
    ASSERT_TRUE(pump([&] { return ready(watch.downloaded()); }, 300s));
    // Installed at once by the application's own subscription.
    ASSERT_TRUE(pump([&] { return d.hasLocalModel(); }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - watch.downloaded().get(), 1s);
    EXPECT_EQ(h.lineCount("[Vellumtide] Using LlamaDecisionMaker (pipeline) with model at " +
                          LaunchHarness::modelFileInContainer().string()),
              1u);

    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Started monitoring account: alice@example.test"); })) << h.log().joined();
    EXPECT_LT(*h.lineIndex("[Vellumtide] AI model ready, updating decision maker"),
              *h.lineIndex("[Vellumtide] Starting IMAP agent for 1 account(s)"));
    EXPECT_LT(*h.lineIndex("[Vellumtide] Starting IMAP agent for 1 account(s)"),
              *h.lineIndex("[Vellumtide] Started monitoring account: alice@example.test"));
    EXPECT_TRUE(pump([&] { return h.logins("alice") >= 1; }));
    EXPECT_TRUE(pump([&] { return h.shell().count("refreshHasNoAccounts") == 1; }));

    // The account idles: a new message is decided by the local model and archived.
    ASSERT_TRUE(pump([&] { return d.triageAgent().ensureMonitoringState(alice.id)->status().isConnected(); }));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));
    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Added entry to processing log"); }, 300s)) << h.log().joined();
    std::vector<ProcessingLogEntry> entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].decisionSource, "llama_pipeline");
    EXPECT_FALSE(entries[0].errorOccurred) << entries[0].errorMessage.value_or("");
    EXPECT_TRUE(entries[0].decision);
    EXPECT_TRUE(pump([&] { return h.server().messages("alice", "Archive").size() == 1; }));
    EXPECT_TRUE(h.shell().allOnMainThread());
}

TEST(AppDelegateLaunch, CompletedOnboardingStaysInTheTrayAndNoAccountMeansOnlyThatLine) {
    LaunchHarness h(withoutMailServer());
    h.completeOnboarding();
    EmailAccount off = h.addAccountAt("127.0.0.1", 1, "off", "pw");
    off.isEnabled = false;
    h.accounts().updateAccount(off);
    AppDelegate& d = h.makeDelegate();
    EXPECT_EQ(h.updater().starts, 1);  // started when the delegate is made
    d.handleLaunch();
    EXPECT_EQ(h.shell().names(), (std::vector<std::string>{"createMenubar"}));
    EXPECT_TRUE(h.lineCount("[Vellumtide] Onboarding already complete, staying in menubar-only mode"));
    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] No IMAP accounts configured, agent not started"); }));
    pumpFor(200ms);
    EXPECT_EQ(h.lineCount("Waiting for AI model"), 0u);
    EXPECT_EQ(h.shell().count("refreshHasNoAccounts"), 0u);

    // What the tray and the tabs ask of the delegate.
    d.openSettings(SettingsTab::activity);
    d.checkForUpdates({});
    d.rerunSetupGuide();
    EXPECT_EQ(h.updater().checks, 1);
    EXPECT_EQ(h.shell().names(), (std::vector<std::string>{"createMenubar", "openSettings:4", "openOnboardingWindow"}));
    EXPECT_FALSE(Defaults::shared().contains(OnboardingStateManager::kHasCompletedKey));
    EXPECT_TRUE(h.lineCount("[Vellumtide] Reset onboarding state for setup guide re-run"));
}

// "Launch Vellumtide at login" switched on by a version that wrote no TryExec: the session would
// go on trying to start the program once it is gone, and the General tab shows the entry as on.
TEST(AppDelegateLaunch, ALoginEntryOfAnOlderVersionIsWrittenAgainWithTryExecAtStart) {
    LaunchHarness h(withoutMailServer());
    const LoginItem login = LoginItem::mainApp();
    ASSERT_EQ(login.desktopFile(), autostartDirectory() / "vellumtide.desktop");
    const std::string older = "[Desktop Entry]\nType=Application\nName=Vellumtide\nComment=Keeps your inboxes free of noise\n"
                              "Exec=" + LoginItem::quotedExecArgument(login.executable()) +
                              "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    std::filesystem::create_directories(login.desktopFile().parent_path());
    test::writeTextFile(login.desktopFile(), older);
    ASSERT_TRUE(login.isEnabled());

    launchOnboarded(h);
    const std::string written = "[Vellumtide] Login entry " + login.desktopFile().string() + " now names its program in TryExec";
    ASSERT_TRUE(pump([&] { return h.lineCount(written) == 1; })) << h.log().joined();
    EXPECT_EQ(test::readTextFile(login.desktopFile()), login.desktopEntry());
    EXPECT_NE(login.desktopEntry().find("\nTryExec=" + login.executable() + "\n"), std::string::npos);
    EXPECT_TRUE(login.isEnabled());
}

// A login entry the user has made their own (arguments after the program, a translation, a key
// of the desktop, a comment, a mode of their choice): with TryExec it is left byte for byte at
// start; without, it gains the TryExec line naming the program its Exec starts, and only that.
TEST(AppDelegateLaunch, ALoginEntryTheUserKeepsIsLeftAsItIsAtStartAndAnOlderOneOnlyGainsTryExec) {
    for (const bool hasTryExec : {true, false}) {
        SCOPED_TRACE(hasTryExec ? "with TryExec" : "without TryExec");
        LaunchHarness h(withoutMailServer());
        const LoginItem login = LoginItem::mainApp();
        const std::string tryExec = "TryExec=" + login.executable() + "\n";
        const std::string before = "[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=Vellumtide\n"
                                   "Name[de]=Vellumtide räumt auf\n"
                                   "# started after the panel\n"
                                   "Comment=Keeps your inboxes free of noise\n";
        const std::string after = "Exec=" + LoginItem::quotedExecArgument(login.executable()) + " -platform xcb\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n"
                                  "X-GNOME-Autostart-Delay=30\n";
        const std::string kept = before + (hasTryExec ? tryExec : "") + after;
        std::filesystem::create_directories(login.desktopFile().parent_path());
        test::writeTextFile(login.desktopFile(), kept);
        std::filesystem::permissions(login.desktopFile(), std::filesystem::perms(0600));
        ASSERT_TRUE(login.isEnabled());

        AppDelegate& d = launchOnboarded(h);
        // Posted after the launch's own steps: once it has run, the login entry's task has started.
        bool launched = false;
        d.mainThread().post([&] { launched = true; });
        ASSERT_TRUE(pump([&] { return launched && d.tasks().running() == 0; })) << h.log().joined();

        EXPECT_EQ(test::readTextFile(login.desktopFile()), hasTryExec ? kept : before + tryExec + after);
        EXPECT_EQ(std::filesystem::status(login.desktopFile()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0600));
        EXPECT_EQ(h.lineCount("[Vellumtide] Login entry " + login.desktopFile().string()), hasTryExec ? 0u : 1u)
            << h.log().joined();
        EXPECT_TRUE(login.isEnabled());
    }
}

TEST(AppDelegateLaunch, ModelFileGoneWhileTheStatusSaysDownloadedIsReported) {
    LaunchHarness h(withoutMailServer());
    h.completeOnboarding();
    h.installModelFile();
    // The manager starts `downloaded`; the file goes before launch.
    h.makeDelegate();
    std::filesystem::remove(LaunchHarness::modelFileInContainer());
    h.delegate().handleLaunch();
    EXPECT_TRUE(h.lineCount("[Vellumtide] Model not downloaded, so messages wait for it: no on-device model stands in on Linux"));
    ASSERT_TRUE(pump([&] {
        return h.lineCount("[Vellumtide] AI model not downloaded — messages wait for it; download it from the Model tab or the "
                           "first-run window");
    }));
    EXPECT_TRUE(h.lineCount("[Vellumtide Model] Model file missing from disk — resetting status"));
    EXPECT_EQ(h.models().status().kind(), ModelStatus::Kind::notDownloaded);
}

TEST(AppDelegateModel, DownloadInstallsTheDecisionMakerWithoutAStartAndAnUnchangedFileIsKept) {
    LaunchHarness h(withoutMailServer());
    AppDelegate& d = launchOnboarded(h);
    ASSERT_TRUE(pump([&] { return h.lineCount("No IMAP accounts configured"); }));
    EXPECT_FALSE(d.hasLocalModel());
    EXPECT_TRUE(std::dynamic_pointer_cast<FoundationModelsDecisionMaker>(d.triageAgent().decisionMaker()));

    DownloadWatch watch(h.models());
    h.models().downloadModel();
    ASSERT_TRUE(pump([&] { return ready(watch.downloaded()); }, 60s));
    ASSERT_TRUE(pump([&] { return d.hasLocalModel(); }, 1s));
    auto llama = std::dynamic_pointer_cast<LlamaDecisionMaker>(d.triageAgent().decisionMaker());
    ASSERT_TRUE(llama);
    EXPECT_EQ(llama->modelPath(), LaunchHarness::modelFileInContainer().string());
    EXPECT_EQ(llama->mode(), LlamaPromptMode::pipeline);

    // The same file reported again keeps the installed decision maker (and its loaded model).
    h.models().updateStatus(ModelStatus::downloaded(LaunchHarness::modelFileInContainer().string()));
    pumpFor(200ms);
    EXPECT_EQ(d.triageAgent().decisionMaker(), llama);
    EXPECT_EQ(h.lineCount("[Vellumtide] Using LlamaDecisionMaker"), 1u);
}

TEST(AppDelegateModel, AnAccountStartedFromTheSettingsWaitsForTheModelFile) {
    LaunchHarness h(supportedFeed());
    AppDelegate& d = launchOnboarded(h);
    ASSERT_TRUE(pump([&] { return h.lineCount("No IMAP accounts configured"); }));
    EmailAccount alice = h.addAccount("alice", "alicepw");

    std::promise<std::string> outcome;
    std::jthread start([&](std::stop_token stop) {
        try {
            d.accountMonitoring().start(alice.id, stop);
            outcome.set_value("started");
        } catch (const CancellationError&) {
            outcome.set_value("cancelled");
        } catch (const std::exception& e) {
            outcome.set_value(e.what());
        }
    });
    auto result = outcome.get_future();
    ASSERT_TRUE(pump([&] { return h.lineCount("Waiting for AI model download before starting IMAP agent…"); }));
    pumpFor(300ms);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(h.logins("alice"), 0u);

    h.models().downloadModel();
    ASSERT_TRUE(pump([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(result.get(), "started");
    EXPECT_TRUE(d.triageAgent().isMonitoring(alice.id));
    EXPECT_TRUE(pump([&] { return h.logins("alice") >= 1; }));

    // The file goes: the monitored account waits for the next one, as a start without one does.
    std::filesystem::remove(LaunchHarness::modelFileInContainer());
    h.models().validatedStatus();
    ASSERT_TRUE(pump([&] {
        return h.lineCount("Waiting for AI model download before starting IMAP agent…") == 2 &&
               !d.triageAgent().isMonitoring(alice.id) && d.accountMonitoring().modelWaits().contains(alice.id);
    })) << h.log().joined();
    // A start given up while it waits ends with the cancellation.
    std::promise<std::string> second;
    std::jthread waiting([&](std::stop_token stop) {
        try {
            d.accountMonitoring().start(alice.id, stop);
            second.set_value("started");
        } catch (const CancellationError&) {
            second.set_value("cancelled");
        }
    });
    ASSERT_TRUE(pump([&] { return h.lineCount("Waiting for AI model download before starting IMAP agent…") == 3; }));
    waiting.request_stop();
    EXPECT_EQ(second.get_future().get(), "cancelled");
}

TEST(AppDelegateModel, StartsWhileTheModelIsMissingShareOneWaitAndTheDownloadStartsTheAccountOnce) {
    LaunchHarness h(supportedFeed());
    h.completeOnboarding();
    EmailAccount alice = h.addAccount("alice", "alicepw");
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.lineCount("Waiting for AI model download before starting IMAP agent…") == 1; }));
    // The launch's start has ended: waiting holds no worker.
    ASSERT_TRUE(pump([&] { return h.lineCount("First installation tracking complete") && d.tasks().running() == 0; }));

    // Every wake asks again, and so does the settings' start of the same account.
    const std::size_t timers = h.scheduler().pending();
    for (std::size_t wake = 1; wake <= 3; ++wake) {
        SCOPED_TRACE(wake);
        ASSERT_TRUE(pump([&, released = h.sleepWake().sleep()] { return released->load(); }));
        h.sleepWake().wake();
        h.scheduler().advance(1);
        ASSERT_TRUE(pump([&] { return h.eventCount("reconnect_after_wake") == wake && h.scheduler().pending() == timers + 1; }));
        h.scheduler().advance(3);
        ASSERT_TRUE(pump([&] {
            return h.lineCount("Waiting for AI model download before starting IMAP agent…") == wake + 1 && d.tasks().running() == 0;
        })) << h.log().joined();
    }
    std::promise<std::string> outcome;
    std::jthread settingsStart([&](std::stop_token stop) {
        try {
            d.accountMonitoring().start(alice.id, stop);
            outcome.set_value("started");
        } catch (const std::exception& e) {
            outcome.set_value(e.what());
        }
    });
    ASSERT_TRUE(pump([&] { return h.lineCount("Waiting for AI model download before starting IMAP agent…") == 5; }));
    EXPECT_EQ(h.logins("alice"), 0u);

    h.models().downloadModel();
    auto result = outcome.get_future();
    ASSERT_TRUE(pump([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s)) << h.log().joined();
    EXPECT_EQ(result.get(), "started");
    ASSERT_TRUE(pump([&] { return d.tasks().running() == 0 && h.logins("alice") >= 1; }));
    pumpFor(300ms);
    // One start, reported once, and the tray asked once.
    EXPECT_EQ(h.lineCount("[Vellumtide] AI model ready, updating decision maker"), 1u);
    EXPECT_EQ(h.lineCount("[Vellumtide] Starting IMAP agent for 1 account(s)"), 1u);
    EXPECT_EQ(h.lineCount("[Vellumtide] Started monitoring account: alice@example.test"), 1u);
    EXPECT_EQ(h.shell().count("refreshHasNoAccounts"), 1u);
    EXPECT_TRUE(d.triageAgent().isMonitoring(alice.id));
}

// ghost's server refuses connections while the network is down: its failed start waits for the
// network, then 2 s, and is tried once more. alice, after it in the list, is monitored meanwhile:
// no account's start waits for another's.
TEST(AppDelegateStart, AFailedStartIsRetriedOnceAfterTheNetworkReturnsAndHoldsBackNoOtherAccount) {
    LaunchHarness h(supportedFeed());
    h.completeOnboarding();
    h.installModelFile();
    h.addAccountAt("127.0.0.1", test::freeTcpPort(), "ghost", "pw");
    h.addAccount("alice", "alicepw");
    h.network().set(false);
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Will retry when network becomes available") && h.network().waits() == 1; }))
        << h.log().joined();
    EXPECT_TRUE(h.lineCount("[Vellumtide] Failed to start monitoring ghost@example.test: "));
    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Started monitoring account: alice@example.test"); })) << h.log().joined();
    EXPECT_TRUE(pump([&] { return h.logins("alice") >= 1; }));
    // ghost still waits for the network.
    EXPECT_EQ(h.lineCount("Retry after network restore"), 0u) << h.log().joined();

    h.network().set(true);
    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Retry after network restore also failed for ghost@example.test: "); }))
        << h.log().joined();
    auto delays = h.sleeper().delays();
    EXPECT_NE(std::find(delays.begin(), delays.end(), 2.0), delays.end());
    EXPECT_EQ(h.lineCount("Failed to start monitoring ghost@example.test"), 1u);  // no third attempt
    EXPECT_EQ(h.lineCount("[Vellumtide] Started monitoring account: alice@example.test"), 1u);
    EXPECT_EQ(h.lineCount("alice@example.test after network restored"), 0u);
}

// Starts alice with the local model and analytics running.
void launchMonitoringAlice(LaunchHarness& h, EmailAccount& alice) {
    h.completeOnboarding();
    h.installModelFile();
    alice = h.addAccount("alice", "alicepw");
    h.makeDelegate().handleLaunch();
    ASSERT_TRUE(pump([&] {
        return h.lineCount("[Vellumtide] Started monitoring account: alice@example.test") &&
               h.lineCount("First installation tracking complete");
    })) << h.log().joined();
    ASSERT_TRUE(pump([&] { return h.delegate().triageAgent().ensureMonitoringState(alice.id)->status().isConnected(); }));
}

TEST(AppDelegateWake, WakeAndScreensWakeWithinOneSecondGiveOneRestartNoSoonerThanFourSecondsAfterTheWake) {
    LaunchHarness h(supportedFeed());
    EmailAccount alice;
    launchMonitoringAlice(h, alice);
    const std::size_t loginsBefore = h.logins("alice");
    const std::size_t timers = h.scheduler().pending();
    const double wokeAt = h.scheduler().now();

    h.sleepWake().wake();
    EXPECT_TRUE(h.lineCount("[Vellumtide] Wake event (didWake) — scheduling IMAP restart"));
    h.scheduler().advance(0.5);
    h.sleepWake().screensWake();
    EXPECT_TRUE(h.lineCount("[Vellumtide] Wake event (screensDidWake) — scheduling IMAP restart"));
    h.scheduler().advance(0.99);
    pumpFor(100ms);
    EXPECT_EQ(h.lineCount("Restarting IMAP agent after wake"), 0u);
    h.scheduler().advance(0.01);
    EXPECT_EQ(h.lineCount("[Vellumtide] Restarting IMAP agent after wake"), 1u);

    // The event goes out, every monitor stops, then the 3 s pause is scheduled.
    ASSERT_TRUE(pump([&] { return h.scheduler().pending() == timers + 1 && h.eventCount("reconnect_after_wake") == 1; }));
    EXPECT_FALSE(h.delegate().triageAgent().isMonitoring(alice.id));
    h.scheduler().advance(2.9);
    pumpFor(300ms);
    EXPECT_EQ(h.lineCount("Started monitoring account: alice@example.test"), 1u);
    EXPECT_FALSE(h.delegate().triageAgent().isMonitoring(alice.id));
    h.scheduler().advance(0.1);
    EXPECT_GE(h.scheduler().now() - wokeAt, 4.0);
    ASSERT_TRUE(pump([&] { return h.lineCount("Started monitoring account: alice@example.test") == 2; })) << h.log().joined();
    EXPECT_TRUE(pump([&] { return h.logins("alice") > loginsBefore; }));
    pumpFor(200ms);
    EXPECT_EQ(h.eventCount("reconnect_after_wake"), 1u);
    EXPECT_EQ(h.lineCount("Restarting IMAP agent after wake"), 1u);
}

TEST(AppDelegateWake, OneResumeRestartsOnceHoweverLateTheUnlockAndAnUnlockAloneRestartsNothing) {
    LaunchHarness h(supportedFeed());
    test::DBusDaemon bus("system");
    const QString address = QString::fromStdString(bus.address());
    auto logindConnection = QDBusConnection::connectToBus(address, "wake-logind");
    auto saverConnection = QDBusConnection::connectToBus(address, "wake-screensaver");
    auto systemConnection = QDBusConnection::connectToBus(address, "wake-app-system");
    auto sessionConnection = QDBusConnection::connectToBus(address, "wake-app-session");
    {
        test::FakeLogind logind(logindConnection);
        test::FakeScreenSaver screenSaver(saverConnection);
        LogindSleepWakeMonitor monitor(systemConnection, sessionConnection);
        h.sleepWakeOverride = &monitor;
        EmailAccount alice;
        launchMonitoringAlice(h, alice);
        ASSERT_TRUE(pump([&] { return logind.locksHeld() == 1; }));
        pumpFor(200ms);  // the screen saver's match rule is in place
        const std::size_t timers = h.scheduler().pending();
        const char* ignored = "[Vellumtide] Wake event (ScreenSaver ActiveChanged(false)) — no sleep since the last restart, nothing to restart";

        // An unlock without a sleep: the connections stay.
        screenSaver.sendActiveChanged(false);
        ASSERT_TRUE(pump([&] { return h.lineCount(ignored) == 1; })) << h.log().joined();
        h.scheduler().advance(5);
        pumpFor(200ms);
        EXPECT_EQ(h.lineCount("Restarting IMAP agent after wake"), 0u);
        EXPECT_TRUE(h.delegate().triageAgent().isMonitoring(alice.id));

        // A resume, and the unlock 5 s after it.
        logind.sendPrepareForSleep(true);
        ASSERT_TRUE(pump([&] { return logind.locksHeld() == 0; }));
        logind.sendPrepareForSleep(false);
        ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Wake event (logind PrepareForSleep(false)) — scheduling IMAP restart"); }));
        h.scheduler().advance(1);
        ASSERT_TRUE(pump([&] { return h.eventCount("reconnect_after_wake") == 1 && h.scheduler().pending() == timers + 1; }));
        h.scheduler().advance(3);
        ASSERT_TRUE(pump([&] { return h.lineCount("Started monitoring account: alice@example.test") == 2; })) << h.log().joined();
        h.scheduler().advance(1);
        screenSaver.sendActiveChanged(true);
        screenSaver.sendActiveChanged(false);
        ASSERT_TRUE(pump([&] { return h.lineCount(ignored) == 2; })) << h.log().joined();
        h.scheduler().advance(5);
        pumpFor(300ms);
        EXPECT_EQ(h.lineCount("[Vellumtide] Restarting IMAP agent after wake"), 1u);
        EXPECT_EQ(h.eventCount("reconnect_after_wake"), 1u);
        EXPECT_EQ(h.lineCount("Started monitoring account: alice@example.test"), 2u);
        EXPECT_TRUE(h.delegate().triageAgent().isMonitoring(alice.id));
        h.delegate().shutDown();
    }
    for (const char* name : {"wake-logind", "wake-screensaver", "wake-app-system", "wake-app-session"})
        QDBusConnection::disconnectFromBus(name);
}

// The delegate's own sleep and wake monitor, where no system bus can be reached: the clocks alone
// find the resume.
TEST(AppDelegateWake, WithoutASystemBusAResumeTheClocksFoundRestartsTheAgentOnce) {
    test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    LaunchHarness h(supportedFeed());
    ResumeDetector::ClockPair clocks{5000, 100};
    h.ownSleepWakeWithClocks = [&clocks] { return clocks; };
    EmailAccount alice;
    launchMonitoringAlice(h, alice);
    EXPECT_TRUE(h.lineCount("[Vellumtide] WARNING: No system bus, sleep and wake are not followed"));
    const std::size_t timers = h.scheduler().pending();
    // Awake, the clocks keep step: nothing happens.
    clocks = {clocks.boottime + 10, clocks.monotonic + 10};
    h.scheduler().advance(10);
    pumpFor(100ms);
    EXPECT_EQ(h.lineCount("Wake event"), 0u);

    // Two hours suspended: the next tick finds them, and the agent restarts once.
    clocks = {clocks.boottime + 7200 + 5, clocks.monotonic + 5};
    h.scheduler().advance(5);
    EXPECT_TRUE(h.lineCount("[Vellumtide] Wake event (boot clock ahead by 7200 s) — scheduling IMAP restart"));
    h.scheduler().advance(1);
    ASSERT_TRUE(pump([&] { return h.eventCount("reconnect_after_wake") == 1 && h.scheduler().pending() == timers + 1; }));
    h.scheduler().advance(3);
    ASSERT_TRUE(pump([&] { return h.lineCount("Started monitoring account: alice@example.test") == 2; })) << h.log().joined();
    h.scheduler().advance(30);
    pumpFor(200ms);
    EXPECT_EQ(h.eventCount("reconnect_after_wake"), 1u);
    EXPECT_TRUE(h.delegate().triageAgent().isMonitoring(alice.id));
    h.delegate().shutDown();
}

TEST(AppDelegateSleep, SleepClosesEveryConnectionBeforeTheInhibitorIsReleased) {
    LaunchHarness h(supportedFeed());
    test::DBusDaemon bus("system");
    auto logindConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fake-logind");
    auto appConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "application");
    {
        test::FakeLogind logind(logindConnection);
        LogindSleepWakeMonitor monitor(appConnection, std::nullopt);
        h.sleepWakeOverride = &monitor;
        EmailAccount alice;
        launchMonitoringAlice(h, alice);
        ASSERT_TRUE(pump([&] { return logind.locksHeld() == 1 && h.openConnectionsToServer() > 0; }));

        std::atomic<int> openAtRelease{-1};
        logind.onRelease([&] { openAtRelease = static_cast<int>(h.openConnectionsToServer()); });
        logind.sendPrepareForSleep(true);
        ASSERT_TRUE(pump([&] { return openAtRelease >= 0; })) << h.log().joined();
        EXPECT_EQ(openAtRelease, 0);
        EXPECT_TRUE(h.lineCount("[Vellumtide] System going to sleep — disconnecting IMAP"));
        EXPECT_FALSE(h.delegate().triageAgent().isMonitoring(alice.id));

        logind.sendPrepareForSleep(false);
        ASSERT_TRUE(pump([&] { return logind.locksHeld() == 1; }));
        EXPECT_TRUE(h.lineCount("[Vellumtide] Wake event (logind PrepareForSleep(false)) — scheduling IMAP restart"));
        h.delegate().shutDown();
    }
    QDBusConnection::disconnectFromBus("fake-logind");
    QDBusConnection::disconnectFromBus("application");
}

TEST(AppDelegateSleep, ManualSleepLetsTheDelayGoOnlyAfterTheStop) {
    LaunchHarness h(supportedFeed());
    EmailAccount alice;
    launchMonitoringAlice(h, alice);
    auto released = h.sleepWake().sleep();
    ASSERT_TRUE(pump([&] { return released->load(); }));
    EXPECT_FALSE(h.delegate().triageAgent().isMonitoring(alice.id));
    EXPECT_FALSE(h.delegate().triageAgent().hasClient(alice.id));
}

TEST(AppDelegateVersion, BlockedFeedStopsTheAgentAndKeepsItStopped) {
    LaunchHarness::Options options;
    options.feedItems = item("10", "blocked", "Data loss bug.");
    LaunchHarness h(options);
    h.completeOnboarding();
    h.installModelFile();
    EmailAccount alice = h.addAccount("alice", "alicepw");
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.shell().count("showBlockedVersionWindow:Data loss bug.") == 1; })) << h.log().joined();
    EXPECT_TRUE(h.lineCount("[Vellumtide] Version BLOCKED: Data loss bug."));
    EXPECT_TRUE(d.isVersionBlocked());
    // However the launch's start and the check met, the start has ended and every monitor is
    // stopped.
    ASSERT_TRUE(pump([&] {
        return h.lineCount("[Vellumtide] Mail agent stopped: this version is blocked") &&
               (h.lineCount("Version blocked, IMAP agent not started") ||
                h.lineCount("[Vellumtide] Failed to start monitoring alice@example.test: This version of Vellumtide is blocked") ||
                h.lineCount("[Vellumtide] Started monitoring account: alice@example.test"));
    })) << h.log().joined();
    EXPECT_EQ(h.lineCount("Will retry when network becomes available"), 0u);
    pumpFor(300ms);
    EXPECT_FALSE(d.triageAgent().isMonitoring(alice.id));
    EXPECT_EQ(h.openConnectionsToServer(), 0u);

    // Onboarding completion, a wake and the settings start nothing while blocked.
    std::size_t refused = h.lineCount("Version blocked, IMAP agent not started");
    NotificationCenter::defaultCenter().post(kOnboardingDidCompleteNotification);
    ASSERT_TRUE(pump([&] { return h.lineCount("Version blocked, IMAP agent not started") == refused + 1; }));
    std::promise<std::string> outcome;
    std::jthread start([&](std::stop_token stop) {
        try {
            d.accountMonitoring().start(alice.id, stop);
            outcome.set_value("started");
        } catch (const Error& e) {
            outcome.set_value(e.localizedDescription());
        }
    });
    auto text = outcome.get_future();
    ASSERT_TRUE(pump([&] { return text.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(text.get(), "This version of Vellumtide is blocked: no mail is processed until it is updated.");
    pumpFor(300ms);
    EXPECT_FALSE(d.triageAgent().isMonitoring(alice.id));
}

TEST(AppDelegateVersion, DeprecatedAndUpdateAvailableOnlyLog) {
    struct Row {
        std::string items;
        std::string line;
    };
    const Row rows[] = {
        {item("10", "deprecated", "Please update."), "[Vellumtide] Version deprecated: Please update."},
        {item("11", "supported") + item("10", "supported"), "[Vellumtide] Update available: 1.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        LaunchHarness::Options options;
        options.dovecot = false;
        options.feedItems = row.items;
        LaunchHarness h(options);
        h.completeOnboarding();
        h.makeDelegate().handleLaunch();
        ASSERT_TRUE(pump([&] { return h.lineCount(row.line); })) << h.log().joined();
        EXPECT_EQ(h.shell().count("showBlockedVersionWindow"), 0u);
        EXPECT_FALSE(h.delegate().isVersionBlocked());
        Defaults::standard().remove(VersionManager::kCacheDataKey);
        Defaults::standard().remove(VersionManager::kCacheTimestampKey);
    }
}

TEST(AppDelegateQuit, QuitWaitsForAppQuitAtTheAnalyticsServiceThenExits) {
    LaunchHarness h(withoutMailServer());
    AppDelegate& d = launchOnboarded(h);
    ASSERT_TRUE(pump([&] { return h.lineCount("First installation tracking complete"); }));
    h.holdEvent("app_quit");
    d.requestQuit();
    d.requestQuit();  // a repeat while quitting does nothing
    // The shell hears at once that quitting began (later starts are not answered from then on).
    EXPECT_EQ(h.shell().count("quitBegan"), 1u);
    ASSERT_TRUE(pump([&] { return h.eventCount("app_quit") == 1; }));
    pumpFor(300ms);
    EXPECT_EQ(h.shell().count("exitApplication"), 0u);
    h.releaseEvent();
    ASSERT_TRUE(pump([&] { return h.shell().count("exitApplication") == 1; }));
    pumpFor(100ms);
    EXPECT_EQ(h.eventCount("app_quit"), 1u);
    EXPECT_EQ(h.shell().count("exitApplication"), 1u);
}

TEST(AppDelegateQuit, QuitWithAnalyticsSwitchedOffOrNotConfiguredStillExits) {
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "switched off" : "not configured");
        LaunchHarness::Options options = supportedFeed();
        options.dovecot = false;
        options.analyticsConfigured = configured;
        LaunchHarness h(options);
        h.completeOnboarding();
        Defaults::shared().setBool(AnalyticsManager::kEnabledKey, !configured);
        AppDelegate& d = h.makeDelegate();
        d.handleLaunch();
        if (!configured) {
            ASSERT_TRUE(pump([&] {
                return h.lineCount("[Vellumtide] Analytics not initialized: no analytics client identifier is configured");
            }));
            EXPECT_FALSE(h.analytics().isInitialized());
            EXPECT_EQ(h.lineCount("Analytics initialized, tracking"), 0u);
        } else {
            ASSERT_TRUE(pump([&] { return h.lineCount("First installation tracking complete"); }));
        }
        d.requestQuit();
        ASSERT_TRUE(pump([&] { return h.shell().count("exitApplication") == 1; }));
        EXPECT_EQ(h.eventCount("app_quit"), 0u);
        Defaults::shared().remove(AnalyticsManager::kEnabledKey);
    }
}

TEST(AppDelegateReauthentication, OAuthAccountSignsInOnceAtATimeAndRestarts) {
    // Made before the harness: a sign-in task may still be inside the hook when the test's last
    // check has passed, and the harness ends those tasks before these go.
    std::promise<void> consent;
    auto given = consent.get_future().share();
    std::atomic<int> signIns{0};
    LaunchHarness h(supportedFeed());
    h.completeOnboarding();
    h.installModelFile();
    EmailAccount account;
    account.id = UUID::random();
    account.provider = EmailProvider::gmail;
    account.email = "alice";  // the server's user name, which XOAUTH2 sends
    account.imapHost = "127.0.0.1";
    account.imapPort = h.server().port();
    account.authType = AuthType::oauth2;
    h.accounts().addAccount(account, IMAPCredentials::oauth2("alice", "expired-token", "refresh-1",
                                                                  Date::now().addingTimeInterval(3600)));
    EmailAccount password = h.addAccount("bob", "bobpw", false);

    h.signIn = [&](std::stop_token stop) {
        ++signIns;
        while (given.wait_for(20ms) != std::future_status::ready)
            if (stop.stop_requested()) throw CancellationError();
        return IMAPCredentials::oauth2("", "good-token-alice", "refresh-2", Date::now().addingTimeInterval(3600));
    };
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.lineCount("Retry after network restore also failed for alice: "); })) << h.log().joined();

    d.reauthenticate(account.id);
    EXPECT_TRUE(h.lineCount("[Vellumtide] Starting re-authentication for alice"));
    d.reauthenticate(account.id);
    EXPECT_TRUE(h.lineCount("[Vellumtide] Already re-authenticating account " + account.id.string() + ", skipping"));
    ASSERT_TRUE(pump([&] { return signIns == 1; }));

    // Password accounts and unknown ones: nothing at all.
    std::size_t lines = h.log().lines().size();
    d.reauthenticate(password.id);
    d.reauthenticate(UUID::random());
    EXPECT_EQ(h.log().lines().size(), lines);

    consent.set_value();
    ASSERT_TRUE(pump([&] { return h.lineCount("[Vellumtide] Re-authentication successful for alice"); })) << h.log().joined();
    EXPECT_TRUE(d.triageAgent().isMonitoring(account.id));
    EXPECT_EQ(signIns, 1);
    // Over: a new request signs in again.
    ASSERT_TRUE(pump([&] {
        d.reauthenticate(account.id);
        return signIns == 2;
    }));
}

TEST(AppDelegateTimers, CounterAndModelChecksRunOnTheirIntervals) {
    LaunchHarness h(withoutMailServer());
    AppDelegate& d = launchOnboarded(h);
    ASSERT_TRUE(pump([&] { return h.lineCount("No IMAP accounts configured"); }));
    DailyArchiveCounter* counter = d.counter();
    ASSERT_TRUE(counter);

    Date now = Date::now();
    Defaults::shared().set(DailyArchiveCounter::kStorageKey,
                           {{"count", 5}, {"lastResetDate", now.timeIntervalSinceReferenceDate}, {"isEnabled", true}});
    h.scheduler().advance(29.9);
    EXPECT_EQ(counter->currentCount(), 0);
    h.scheduler().advance(0.1);
    EXPECT_EQ(counter->currentCount(), 5);
    EXPECT_TRUE(counter->isEnabled());
    ASSERT_TRUE(pump([&] {
        return h.lineCount("[Vellumtide] AI model not found on disk — download from Settings to resume processing") == 1;
    }));

    // A document of yesterday is reset by the hourly timer.
    Date yesterday = now.addingTimeInterval(-86400 * 1.5);
    Defaults::shared().set(DailyArchiveCounter::kStorageKey,
                           {{"count", 7}, {"lastResetDate", yesterday.timeIntervalSinceReferenceDate}, {"isEnabled", true}});
    h.scheduler().advance(3570);
    auto stored = Defaults::shared().value(DailyArchiveCounter::kStorageKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["count"], 0);
    EXPECT_EQ(counter->currentCount(), 0);
    EXPECT_TRUE(pump([&] { return h.lineCount("AI model not found on disk") == 120; }));
}

TEST(AppDelegateServices, OnboardingCompletionStartsTheAgentWithoutADoubleMonitor) {
    LaunchHarness h(supportedFeed());
    h.installModelFile();
    EmailAccount alice = h.addAccount("alice", "alicepw");
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.lineCount("Started monitoring account: alice@example.test") == 1; }));
    NotificationCenter::defaultCenter().post(kOnboardingDidCompleteNotification);
    ASSERT_TRUE(pump([&] { return h.lineCount("Started monitoring account: alice@example.test") == 2; }));
    EXPECT_TRUE(h.lineCount("[Vellumtide] Onboarding completed — starting IMAP agent"));
    EXPECT_TRUE(d.triageAgent().isMonitoring(alice.id));
    EXPECT_EQ(&d.triageAgent(), &d.triageAgent());
    EXPECT_EQ(h.lineCount("[Vellumtide] Using LlamaDecisionMaker (pipeline) with model at"), 1u);
}

TEST(AppDelegateAccountsTab, ASwitchFlippedWhileTheModelIsMissingShowsTheStoredFlagAndOffEndsTheWait) {
    LaunchHarness h(supportedFeed());
    h.completeOnboarding();
    EmailAccount alice = h.addAccount("alice", "alicepw", false);
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.lineCount("No IMAP accounts configured"); }));
    AccountsTabViewModel tab(d);
    ASSERT_TRUE(pump([&] { return !tab.isLoading(); }));
    const QString id = QString::fromStdString(alice.id.string());
    auto stored = [&] { return h.accounts().accounts().front().isEnabled; };

    // On: stored and shown at once, while the start waits for the model file.
    tab.toggleAccount(id);
    ASSERT_TRUE(pump([&] { return stored() && tab.row(id)->isEnabled() && tab.row(id)->isWaitingForModel(); }));
    ASSERT_TRUE(pump([&] { return h.lineCount("Waiting for AI model download before starting IMAP agent…") == 1; }));
    pumpFor(300ms);
    EXPECT_TRUE(tab.row(id)->isEnabled());
    EXPECT_EQ(tab.row(id)->statusText(), "Waiting for AI model");

    // Off again: the wait ends with it.
    tab.toggleAccount(id);
    ASSERT_TRUE(pump([&] { return !stored() && !tab.row(id)->isEnabled() && !tab.row(id)->isWaitingForModel(); }));
    ASSERT_TRUE(pump([&] { return d.tasks().running() == 0; }));
    EXPECT_FALSE(d.accountMonitoring().modelWaits().contains(alice.id));

    // The download starts nothing that was switched off.
    h.models().downloadModel();
    ASSERT_TRUE(pump([&] { return d.hasLocalModel(); }, 60s));
    pumpFor(300ms);
    EXPECT_EQ(h.logins("alice"), 0u);
    EXPECT_FALSE(d.triageAgent().isMonitoring(alice.id));
    EXPECT_FALSE(tab.row(id)->isEnabled());

    // On once more, now with the model: it starts.
    tab.toggleAccount(id);
    ASSERT_TRUE(pump([&] { return d.triageAgent().isMonitoring(alice.id) && tab.row(id)->isEnabled(); }));
    EXPECT_TRUE(pump([&] { return h.logins("alice") >= 1; }));
    d.shutDown();
}

TEST(AppDelegateAccountsTab, AnAccountSwitchedOffWhileItsStartConnectsEndsItsSessionAndStaysUnmonitored) {
    LaunchHarness h(withoutMailServer());
    test::ScriptedImapPeer::Options peerOptions;
    peerOptions.certificate = h.ca().serverCert;
    peerOptions.key = h.ca().serverKey;
    test::ScriptedImapPeer peer({test::kSlowGreetingScript}, peerOptions);
    h.completeOnboarding();
    h.installModelFile();
    EmailAccount dana = h.addAccountAt("127.0.0.1", peer.port(), "dana", "pw");
    dana.isEnabled = false;
    h.accounts().updateAccount(dana);
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return h.lineCount("No IMAP accounts configured"); }));
    AccountsTabViewModel tab(d);
    ASSERT_TRUE(pump([&] { return !tab.isLoading(); }));
    const QString id = QString::fromStdString(dana.id.string());

    tab.toggleAccount(id);
    ASSERT_TRUE(pump([&] { return peer.handshakeCompleted(0) && tab.row(id) && tab.row(id)->isEnabled(); })) << h.log().joined();
    tab.toggleAccount(id);
    ASSERT_TRUE(pump([&] { return d.tasks().running() == 0 && !h.accounts().accounts().front().isEnabled; }));
    EXPECT_FALSE(d.triageAgent().isMonitoring(dana.id));
    pumpFor(500ms);
    EXPECT_FALSE(d.triageAgent().isMonitoring(dana.id));
    EXPECT_FALSE(d.triageAgent().hasClient(dana.id));
    // The server saw the session end, and no other.
    EXPECT_TRUE(peer.waitForScripts(1, 5s));
    EXPECT_EQ(peer.connectionCount(), 1u);
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    d.shutDown();
}

TEST(AppDelegateReauthentication, ANewSignInSupersedesAStartWithTheOldTokensUnderWay) {
    LaunchHarness h(supportedFeed());
    h.addInfo({{"GoogleOAuthTokenEndpoint", h.https().url("/token")}});
    // The old refresh token's answer comes only when the test says so: a refusal.
    std::mutex mutex;
    std::condition_variable answer;
    bool answered = false;
    std::atomic<int> refreshes{0};
    h.https().route("POST", "/token", [&](const test::HttpsRequest&) {
        ++refreshes;
        std::unique_lock lock(mutex);
        answer.wait_for(lock, 20s, [&] { return answered; });
        return test::HttpsResponse::json(400, R"({"error": "invalid_grant"})");
    });
    auto refuse = [&] {
        {
            std::lock_guard lock(mutex);
            answered = true;
        }
        answer.notify_all();
    };
    h.completeOnboarding();
    h.installModelFile();
    EmailAccount account;
    account.id = UUID::random();
    account.provider = EmailProvider::gmail;
    account.email = "alice";
    account.imapHost = "127.0.0.1";
    account.imapPort = h.server().port();
    account.authType = AuthType::oauth2;
    h.accounts().addAccount(account, IMAPCredentials::oauth2("alice", "old-token", "refresh-1",
                                                                  Date::now().addingTimeInterval(60)));
    h.signIn = [](std::stop_token) {
        return IMAPCredentials::oauth2("", "good-token-alice", "refresh-2", Date::now().addingTimeInterval(3600));
    };
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_TRUE(pump([&] { return refreshes == 1; })) << h.log().joined();

    d.reauthenticate(account.id);
    pumpFor(500ms);
    refuse();
    ASSERT_TRUE(pump([&] {
        return h.lineCount("[Vellumtide] Re-authentication successful for alice") ||
               h.lineCount("[Vellumtide] Re-authentication failed for alice");
    })) << h.log().joined();
    EXPECT_EQ(h.lineCount("[Vellumtide] Re-authentication failed for alice"), 0u) << h.log().joined();
    EXPECT_EQ(h.lineCount("[Vellumtide] Re-authentication successful for alice"), 1u);
    EXPECT_TRUE(d.triageAgent().isMonitoring(account.id));
    EXPECT_TRUE(pump([&] { return h.logins("alice") >= 1; }));
    EXPECT_FALSE(d.triageAgent().ensureMonitoringState(account.id)->status().authErrorMessage());
    refuse();
    d.shutDown();
}

LaunchHarness::Options realModelOptions() {
    LaunchHarness::Options options = supportedFeed();
    options.realModel = true;
    return options;
}

// A user through the setup with the model in place and one account, alice's, launched.
AppDelegate& launchAliceWithTheModel(LaunchHarness& h, EmailAccount& alice) {
    h.completeOnboarding();
    h.installModelFile();
    alice = h.addAccount("alice", "alicepw");
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    return d;
}

// Within a minute, the monitoring of `account` is connected; a failure carries the log.
::testing::AssertionResult connectsWithinAMinute(LaunchHarness& h, AppDelegate& d, const EmailAccount& account) {
    if (pump([&] { return d.triageAgent().ensureMonitoringState(account.id)->status().isConnected(); }, 60s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never connected: " << h.log().joined();
}

// The processing log's entries once it holds `count` (waiting up to `timeout`) and a moment
// longer, in which one too many would come.
std::vector<ProcessingLogEntry> entriesOnceThereAre(LaunchHarness& h, std::size_t count, std::chrono::seconds timeout) {
    EXPECT_TRUE(pump([&] { return ProcessingLogManager().getAllEntries().size() >= count; }, timeout)) << h.log().joined();
    pumpFor(300ms);
    return ProcessingLogManager().getAllEntries();
}

// An entry of a message the model decided to archive, without an error.
void expectArchivedByTheModel(const ProcessingLogEntry& entry) {
    EXPECT_FALSE(entry.errorOccurred) << entry.errorMessage.value_or("");
    EXPECT_EQ(entry.decisionSource, "llama_pipeline");
    EXPECT_TRUE(entry.decision);
}

// The model file deleted behind the application's back while "Weekly newsletter" arrives for
// alice: within a minute the account stops and waits for a model.
::testing::AssertionResult waitsForTheModelOnceItsFileIsGone(LaunchHarness& h, AppDelegate& d, const EmailAccount& alice) {
    std::filesystem::remove(LaunchHarness::modelFileInContainer());
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));
    if (pump([&] { return d.accountMonitoring().modelWaits().contains(alice.id) && !d.triageAgent().isMonitoring(alice.id); },
             60s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not waiting for the model: " << h.log().joined();
}

// Once a model is back (within `timeout`): the newsletter that came while alice waited is
// its one entry, archived by the model, and the account is monitored again.
void expectTheNewsletterArchivedOnceTheModelIsBack(LaunchHarness& h, AppDelegate& d, const EmailAccount& alice,
                                                   std::chrono::seconds timeout) {
    const std::vector<ProcessingLogEntry> entries = entriesOnceThereAre(h, 1, timeout);
    ASSERT_EQ(entries.size(), 1u);
    expectArchivedByTheModel(entries[0]);
    EXPECT_EQ(entries[0].subject, "Weekly newsletter");
    EXPECT_TRUE(pump([&] { return h.server().messages("alice", "Archive").size() == 1; }));
    EXPECT_TRUE(d.triageAgent().isMonitoring(alice.id));
}

TEST(AppDelegateModel, MailArrivingWhileAnotherVariantDownloadsIsDecidedOnceItIsInPlaceWithoutErrorEntries) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));

    // The Model tab's choice of the other variant: the active file goes, the other one comes.
    h.holdOtherModel();
    h.models().selectVariantAndDownload(ModelVariant::qwen7B);
    ASSERT_TRUE(pump([&] { return h.models().status().kind() == ModelStatus::Kind::downloading; }));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Monthly digest", "All the news."));
    pumpFor(1500ms);
    EXPECT_TRUE(ProcessingLogManager().getAllEntries().empty());

    h.releaseOtherModel();
    const std::vector<ProcessingLogEntry> entries = entriesOnceThereAre(h, 2, 300s);
    ASSERT_EQ(entries.size(), 2u);
    for (const ProcessingLogEntry& entry : entries) {
        SCOPED_TRACE(entry.subject);
        expectArchivedByTheModel(entry);
    }
    EXPECT_TRUE(pump([&] { return h.server().messages("alice", "Archive").size() == 2; }));
    auto llama = std::dynamic_pointer_cast<LlamaDecisionMaker>(d.triageAgent().decisionMaker());
    ASSERT_TRUE(llama);
    EXPECT_EQ(llama->modelPath(), (LaunchHarness::modelFileInContainer().parent_path() /
                                   std::string(ModelVariant(ModelVariant::qwen7B).fileName()))
                                      .string());
    d.shutDown();
}

// The model file deleted behind the Model tab's back (a file manager, a clean-up): the account
// stops at the first message it cannot decide and waits for a model as a start without one does;
// a new download starts it, and its catch-up decides what came meanwhile, with no error entries.
TEST(AppDelegateModel, AModelFileDeletedOutsideTheApplicationLeavesTheAccountWaitingWithoutErrorEntries) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));

    ASSERT_TRUE(waitsForTheModelOnceItsFileIsGone(h, d, alice));
    EXPECT_TRUE(ProcessingLogManager().getAllEntries().empty());

    h.models().downloadModel();
    expectTheNewsletterArchivedOnceTheModelIsBack(h, d, alice, 300s);
    d.shutDown();
}

// The model file deleted behind the application's back and then put back by hand (a backup
// restored with its times): the 30 s check finds it, and the account that waited for it starts;
// its catch-up decides what came meanwhile, with no error entries and no new download.
TEST(AppDelegateModel, AModelFilePutBackByHandIsFoundByThePeriodicCheckAndStartsTheWaitingAccount) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));

    ASSERT_TRUE(waitsForTheModelOnceItsFileIsGone(h, d, alice));
    h.scheduler().advance(30);
    const std::string missing = "[Vellumtide] AI model not found on disk — download from Settings to resume processing";
    ASSERT_TRUE(pump([&] { return h.lineCount(missing) == 1; })) << h.log().joined();

    std::filesystem::copy_file(h.offeredModel(), LaunchHarness::modelFileInContainer());
    std::filesystem::last_write_time(LaunchHarness::modelFileInContainer(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    h.scheduler().advance(30);
    expectTheNewsletterArchivedOnceTheModelIsBack(h, d, alice, 120s);
    EXPECT_FALSE(d.accountMonitoring().modelWaits().contains(alice.id));
    EXPECT_EQ(h.lineCount(missing), 1u);
    EXPECT_EQ(h.models().status(), ModelStatus::downloaded(LaunchHarness::modelFileInContainer().string()));
    EXPECT_EQ(h.lineCount("[Vellumtide Model] Starting download"), 0u);
    d.shutDown();
}

// What a tray made now shows of the model: that it could not be loaded, with the download offered.
::testing::AssertionResult trayOffersTheModelAgain(AppDelegate& d);

// The model file deleted and put back by hand, but half of it: the periodic check does not take
// it for the model. The account keeps waiting, with no entry for what came meanwhile, and the
// tray says the model could not be loaded. Once the copy is whole the account starts, and its
// catch-up decides what came.
TEST(AppDelegateModel, AModelFilePutBackHalfWrittenIsNotTakenAndTheMessageWaitsUntilTheWholeFileIsThere) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));
    ASSERT_TRUE(waitsForTheModelOnceItsFileIsGone(h, d, alice));

    const auto aWhileAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string whole = test::readTextFile(h.offeredModel());
    test::writeTextFile(LaunchHarness::modelFileInContainer(), whole.substr(0, whole.size() / 2));
    std::filesystem::last_write_time(LaunchHarness::modelFileInContainer(), aWhileAgo);
    h.scheduler().advance(30);
    ASSERT_TRUE(pump([&] { return !h.models().status().unusableFile().empty(); })) << h.log().joined();
    EXPECT_EQ(h.models().status().unusableFile(), LaunchHarness::modelFileInContainer().string());
    pumpFor(1500ms);
    EXPECT_TRUE(ProcessingLogManager().getAllEntries().empty());
    EXPECT_TRUE(d.accountMonitoring().modelWaits().contains(alice.id));
    EXPECT_FALSE(d.triageAgent().isMonitoring(alice.id));
    EXPECT_TRUE(trayOffersTheModelAgain(d));

    test::writeTextFile(LaunchHarness::modelFileInContainer(), whole);
    std::filesystem::last_write_time(LaunchHarness::modelFileInContainer(), aWhileAgo);
    h.scheduler().advance(30);
    expectTheNewsletterArchivedOnceTheModelIsBack(h, d, alice, 120s);
    EXPECT_EQ(h.lineCount("[Vellumtide Model] Starting download"), 0u);
    d.shutDown();
}

// A model file whole as a file that the library will not load (no architecture it knows): the
// first message leaves no entry and waits, the account stops to wait for a model, and the tray
// says the model could not be loaded. Downloading it again brings the model, and the message is
// decided.
TEST(AppDelegateModel, AModelThatFailsToLoadLeavesTheMessageUndecidedWithoutAnEntryUntilItIsDownloadedAgain) {
    LaunchHarness h(realModelOptions());
    h.completeOnboarding();
    std::filesystem::create_directories(LaunchHarness::modelFileInContainer().parent_path());
    test::writeTextFile(LaunchHarness::modelFileInContainer(), test::wholeGgufBytes(64 << 10));
    EmailAccount alice = h.addAccount("alice", "alicepw");
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    ASSERT_EQ(h.models().status(), ModelStatus::downloaded(LaunchHarness::modelFileInContainer().string()));
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));

    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));
    ASSERT_TRUE(pump([&] { return d.accountMonitoring().modelWaits().contains(alice.id) && !d.triageAgent().isMonitoring(alice.id); },
                     60s))
        << h.log().joined();
    EXPECT_EQ(h.models().status(), ModelStatus::couldNotLoad(LaunchHarness::modelFileInContainer().string(),
                                                             "The model file could not be loaded"));
    EXPECT_EQ(h.lineCount("[Vellumtide Model] Model file at " + LaunchHarness::modelFileInContainer().string() +
                          " could not be loaded"),
              1u);
    pumpFor(1500ms);
    EXPECT_TRUE(ProcessingLogManager().getAllEntries().empty());
    EXPECT_TRUE(trayOffersTheModelAgain(d));
    // The periodic check leaves the file it was told of alone.
    h.scheduler().advance(30);
    pumpFor(500ms);
    EXPECT_FALSE(h.models().status().unusableFile().empty());
    EXPECT_FALSE(d.triageAgent().isMonitoring(alice.id));

    h.models().downloadModel();
    expectTheNewsletterArchivedOnceTheModelIsBack(h, d, alice, 300s);
    d.shutDown();
}

// A scripted model that keeps every message, where the harness's own archives it.
const std::string kKeepEveryMessageAnswer =
    R"({"emailDescription": "a personal note", "isPersonal": true, "isTimeSensitive": false, )"
    R"("matchedKeepRule": "personal mail", "matchedArchiveRule": "", "shouldArchive": false, )"
    R"("reasoning": "A friend wrote it."})";

// `bytes` moved onto the model's path as a file copied beside it and renamed into place by hand,
// dated a while ago as a copy that keeps the original's times.
void moveModelFileOnto(const std::string& bytes) {
    const auto beside = LaunchHarness::modelFileInContainer().string() + ".copy";
    test::writeTextFile(beside, bytes);
    std::filesystem::last_write_time(beside, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::filesystem::rename(beside, LaunchHarness::modelFileInContainer());
}

// The model file replaced by hand while the application runs with its model loaded: the next
// message is decided by the new file, and the periodic check follows (the decision maker of the
// new file takes over, with no second load). A replacement that is no whole model, found by the
// periodic check, leaves the model not ready: the account waits with no entry and the tray says
// so; a whole one after it decides what came meanwhile.
TEST(AppDelegateModel, AModelFileReplacedWhileTheApplicationRunsDecidesTheNextMessage) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));
    std::vector<ProcessingLogEntry> entries = entriesOnceThereAre(h, 1, 60s);
    ASSERT_EQ(entries.size(), 1u);
    expectArchivedByTheModel(entries[0]);

    const std::string keeping = test::readTextFile(test::scriptedModelFile(kKeepEveryMessageAnswer));
    moveModelFileOnto(keeping);
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Lunch on Friday?", "Are you free?"));
    entries = entriesOnceThereAre(h, 2, 60s);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subject, "Lunch on Friday?");
    EXPECT_FALSE(entries[0].errorOccurred) << entries[0].errorMessage.value_or("");
    EXPECT_EQ(entries[0].decisionSource, "llama_pipeline");
    EXPECT_FALSE(entries[0].decision) << "decided by the model of the file that was replaced";
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 1u);

    const std::string replaced = "[Vellumtide Model] Model file at " + LaunchHarness::modelFileInContainer().string() +
                                 " was replaced \u2014 using the new file";
    const std::string installs = "[Vellumtide] Using LlamaDecisionMaker (pipeline) with model at";
    const std::size_t installsBefore = h.lineCount(installs);
    h.scheduler().advance(30);
    ASSERT_TRUE(pump([&] { return h.lineCount(installs) == installsBefore + 1; })) << h.log().joined();
    EXPECT_EQ(h.lineCount(replaced), 1u);
    EXPECT_EQ(h.models().status(), ModelStatus::downloaded(LaunchHarness::modelFileInContainer().string()));
    EXPECT_EQ(h.lineCount("[Vellumtide Llama] Loading model from"), 2u);

    // Half a model, found by the periodic check.
    moveModelFileOnto(keeping.substr(0, keeping.size() / 2));
    h.scheduler().advance(30);
    ASSERT_TRUE(pump([&] { return !h.models().status().unusableFile().empty(); })) << h.log().joined();
    ASSERT_TRUE(pump([&] { return d.accountMonitoring().modelWaits().contains(alice.id) && !d.triageAgent().isMonitoring(alice.id); }))
        << h.log().joined();
    EXPECT_TRUE(trayOffersTheModelAgain(d));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Monthly digest", "All the news."));
    pumpFor(1500ms);
    EXPECT_EQ(ProcessingLogManager().getAllEntries().size(), 2u);

    moveModelFileOnto(test::readTextFile(h.offeredModel()));
    h.scheduler().advance(30);
    entries = entriesOnceThereAre(h, 3, 120s);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].subject, "Monthly digest");
    expectArchivedByTheModel(entries[0]);
    EXPECT_TRUE(pump([&] { return h.server().messages("alice", "Archive").size() == 2; }));
    EXPECT_TRUE(d.triageAgent().isMonitoring(alice.id));
    EXPECT_EQ(h.lineCount("[Vellumtide Llama] Loading model from"), 3u);
    EXPECT_EQ(h.lineCount("[Vellumtide Model] Starting download"), 0u);
    d.shutDown();
}

// Messages too big in their headers, from the server to the log: each is decided (the model is
// shown its headers cut) and stored with every text bounded, so the log stays small.
TEST(AppDelegateModel, MessagesWithAMegabyteOfSubjectOrThousandsOfRecipientsAreDecidedAndStoredBounded) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));

    std::string megabyte;
    while (megabyte.size() < (1 << 20)) megabyte += "Huge sale today ";
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage(megabyte, "Everything must go."));
    std::string manyRecipients = test::DovecotServer::makeMessage("Weekly digest", "All the news.");
    std::string to = "To: ";
    for (int i = 0; i < 5000; ++i) to += (i ? ",\r\n member" : "member") + std::to_string(i) + "@lists.example.test";
    const auto line = manyRecipients.find("To: Alice <alice@example.test>");
    ASSERT_NE(line, std::string::npos);
    manyRecipients.replace(line, std::string_view("To: Alice <alice@example.test>").size(), to);
    h.server().deliver("alice", "INBOX", manyRecipients);

    const std::vector<ProcessingLogEntry> entries = entriesOnceThereAre(h, 2, 180s);
    ASSERT_EQ(entries.size(), 2u);
    const std::string marker(ProcessingLogEntry::kTruncationMarker);
    for (const ProcessingLogEntry& entry : entries) {
        SCOPED_TRACE(entry.subject.substr(0, 40));
        expectArchivedByTheModel(entry);
        EXPECT_LE(entry.subject.size(), ProcessingLogEntry::kMaxFieldBytes);
        std::size_t recipientBytes = 0;
        for (const std::string& recipient : entry.recipients.to) recipientBytes += recipient.size();
        EXPECT_LE(recipientBytes, ProcessingLogEntry::kMaxRecipientListBytes);
    }
    const ProcessingLogEntry& huge = entries[0].subject == "Weekly digest" ? entries[1] : entries[0];
    const ProcessingLogEntry& many = entries[0].subject == "Weekly digest" ? entries[0] : entries[1];
    EXPECT_TRUE(huge.subject.starts_with("Huge sale today Huge sale today "));
    EXPECT_TRUE(huge.subject.ends_with(marker));
    ASSERT_FALSE(many.recipients.to.empty());
    EXPECT_EQ(many.recipients.to.front(), "member0@lists.example.test");
    EXPECT_EQ(many.recipients.to.back(), marker);
    EXPECT_LT(std::filesystem::file_size(*ProcessingLogManager().logDirectoryURL() / ProcessingLogManager::kFileName),
              32u * 1024);
    EXPECT_TRUE(pump([&] { return h.server().messages("alice", "Archive").size() == 2; }));
    d.shutDown();
    // Nor do the log lines and events that name such a message carry its headers whole.
    for (const std::string& line : h.log().lines()) EXPECT_LT(line.size(), 8u * 1024) << line.substr(0, 200);
}

// What the tray shows, as its controller draws it.
class ShownTray final : public MenubarView {
public:
    void showIcon(const MenubarIconState& shown) override { icon = shown; }
    void showToolTip(const std::string& text) override { toolTip = text; }
    void showMenu(const std::vector<MenuEntry>& shown) override { menu = shown; }
    void askToQuit() override {}
    void showUpdateCheckFailure(const std::string&, const std::string&) override {}

    bool hasItem(const std::string& text) const {
        return std::any_of(menu.begin(), menu.end(), [&](const MenuEntry& e) { return e.visible && e.text == text; });
    }

    MenubarIconState icon;
    std::string toolTip;
    std::vector<MenuEntry> menu;
};

::testing::AssertionResult trayOffersTheModelAgain(AppDelegate& d) {
    ShownTray tray;
    MenubarController::Options options;
    options.checkForUpdate = [](std::stop_token) { return MenubarController::UpdateCheck{}; };
    options.followAgentEvents = false;
    MenubarController controller(d, tray, options);
    controller.start();
    // The tooltip is left out: a count read that ends later writes its own over it.
    if (!pump([&] { return tray.hasItem("\u26A0\uFE0F AI Model Could Not Be Loaded"); }))
        return ::testing::AssertionFailure() << "the tray does not say so";
    if (!tray.hasItem("Download Model Again")) return ::testing::AssertionFailure() << "no download offered";
    if (!tray.icon.showWarning) return ::testing::AssertionFailure() << "no warning on the icon";
    return ::testing::AssertionSuccess();
}

// The archive folder deleted on the server: the moves of what the model archives fail, and the
// log stores each as an archive decision with its error. The tray counts and lists none of
// them: its count is that of the entries archived without an error.
TEST(AppDelegateModel, MovesThatFailBecauseTheArchiveFolderIsGoneAreNotCountedAsArchived) {
    LaunchHarness h(realModelOptions());
    EmailAccount alice;
    AppDelegate& d = launchAliceWithTheModel(h, alice);
    ASSERT_TRUE(connectsWithinAMinute(h, d, alice));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));
    ASSERT_TRUE(pump([&] { return h.server().messages("alice", "Archive").size() == 1; }, 120s)) << h.log().joined();

    h.server().deleteMailbox("alice", "Archive");
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Monthly digest", "All the news."));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Flash sale", "Everything must go."));
    const std::vector<ProcessingLogEntry> entries = entriesOnceThereAre(h, 3, 120s);
    ASSERT_EQ(entries.size(), 3u);
    std::size_t failedMoves = 0;
    for (const ProcessingLogEntry& entry : entries) {
        SCOPED_TRACE(entry.subject);
        EXPECT_TRUE(entry.decision);
        failedMoves += entry.errorOccurred;
    }
    ASSERT_EQ(failedMoves, 2u);
    ASSERT_FALSE(entries[2].errorOccurred);
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), 2u);

    EXPECT_EQ(summarizeArchived(entries, Date::now()),
              (ArchivedSummary{1, {"Weekly newsletter"}}));
    ShownTray tray;
    MenubarController::Options options;
    options.checkForUpdate = [](std::stop_token) { return MenubarController::UpdateCheck{}; };
    options.followAgentEvents = false;
    auto controller = std::make_unique<MenubarController>(d, tray, options);
    controller->start();
    ASSERT_TRUE(pump([&] { return controller->archived().has_value(); }));
    EXPECT_EQ(controller->currentArchivedCount(), 1);
    controller->menuWillOpen();
    ASSERT_TRUE(pump([&] { return tray.hasItem("1 email archived in the last 24 hours"); })) << h.log().joined();
    EXPECT_TRUE(tray.hasItem("  Weekly newsletter"));
    EXPECT_FALSE(tray.hasItem("  Monthly digest"));
    EXPECT_FALSE(tray.hasItem("  Flash sale"));
    EXPECT_EQ(tray.icon.badgeCount, 1);
    controller.reset();
    d.shutDown();
}

// The server turns the start's logins away, too many connections being open for the account:
// no sign-in is asked for; the start is retried after its pauses, the account's row showing the
// server's words meanwhile, and the account is monitored once the server lets it in.
TEST(AppDelegateStart, AStartTurnedAwayForTooManyConnectionsIsRetriedShowingTheServersWords) {
    LaunchHarness h(withoutMailServer());
    const std::string greeting = "S: * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] ready\n";
    const std::string login = "C: $ LOGIN \"dana\" \"pw\"\n";
    const std::string words = "[LIMIT] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)";
    const std::string refused = greeting + login + "S: $ NO " + words + "\nE\n";
    const std::string loggedIn = greeting + login + "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS] Logged in\n";
    test::ScriptedImapPeer::Options peerOptions;
    peerOptions.certificate = h.ca().serverCert;
    peerOptions.key = h.ca().serverKey;
    test::ScriptedImapPeer peer({refused, refused,
                                 loggedIn +
                                     "C: $ LIST \"\" \"*\"\n"
                                     "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"\n"
                                     "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\"\n"
                                     "S: $ OK List done\n"
                                     "C: $ SELECT \"INBOX\"\n"
                                     "S: * 0 EXISTS\n"
                                     "S: * OK [UIDVALIDITY 7] UIDs valid\n"
                                     "S: * OK [UIDNEXT 1] Predicted next UID\n"
                                     "S: $ OK [READ-WRITE] Select completed\n"
                                     "C: $ LOGOUT\n"
                                     "S: * BYE Logging out\n"
                                     "S: $ OK Logout completed\n",
                                 loggedIn +
                                     "C: $ EXAMINE \"INBOX\"\n"
                                     "S: * 0 EXISTS\n"
                                     "S: * OK [UIDNEXT 1] Predicted next UID\n"
                                     "S: $ OK [READ-ONLY] Examine completed\n"
                                     "C: $ IDLE\n"
                                     "S: + idling\n"
                                     "C: DONE\n"
                                     "S: $ OK Idle completed\n"},
                                peerOptions);
    h.completeOnboarding();
    h.installModelFile();
    EmailAccount dana = h.addAccountAt("127.0.0.1", peer.port(), "dana", "pw");
    std::atomic<bool> pausing{false};
    std::promise<void> rowRead;
    std::shared_future<void> read = rowRead.get_future().share();
    h.sleeper().onSleep = [&](double seconds, double) {
        if (seconds >= 30 && !pausing.exchange(true)) read.wait_for(20s);
    };
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    AccountsTabViewModel tab(d);
    const QString id = QString::fromStdString(dana.id.string());
    ASSERT_TRUE(pump([&] { return pausing.load(); })) << h.log().joined();
    const QString shown = QString::fromStdString("Login failed: " + words);
    EXPECT_TRUE(pump([&] { return tab.row(id) && tab.row(id)->statusText() == shown; }))
        << (tab.row(id) ? tab.row(id)->statusText().toStdString() : "no row");
    EXPECT_FALSE(tab.row(id) && tab.row(id)->showsReconnect());
    EXPECT_FALSE(d.triageAgent().ensureMonitoringState(dana.id)->status().authErrorMessage());
    rowRead.set_value();

    ASSERT_TRUE(pump([&] { return d.triageAgent().isMonitoring(dana.id); }, 60s)) << h.log().joined();
    EXPECT_TRUE(pump([&] { return d.triageAgent().ensureMonitoringState(dana.id)->status().isConnected(); }));
    EXPECT_EQ(h.lineCount("[Vellumtide] Failed to start monitoring dana@example.test: Login failed: " + words), 1u);
    EXPECT_EQ(h.lineCount("[Vellumtide] Retry after network restore also failed for dana@example.test: Login failed: " + words), 1u);
    EXPECT_EQ(h.lineCount("Started monitoring account dana@example.test after retrying"), 1u);
    d.shutDown();
    EXPECT_TRUE(peer.waitForScripts(4));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// The server refuses connections for `refusedFor` seconds after the launch (on the injected
// clock), then answers: the account is monitored at most 6 minutes later, without a wake, and
// its row shows the failure meanwhile.
void expectMonitoredSoonAfterTheServerAnswers(double refusedFor) {
    {
        const std::string user = "alice";
        LaunchHarness h(supportedFeed());
        h.completeOnboarding();
        h.installModelFile();
        EmailAccount alice = h.addAccount(user, "alicepw");
        h.server().stop();  // connections are refused
        std::atomic<bool> answering{false};
        std::atomic<bool> pausing{false};
        std::promise<void> rowRead;
        std::shared_future<void> read = rowRead.get_future().share();
        h.sleeper().onSleep = [&](double seconds, double now) {
            // The first long pause waits until the test has read the row.
            if (seconds >= 30 && !pausing.exchange(true)) read.wait_for(20s);
            if (now >= refusedFor && !answering.exchange(true)) h.server().start();
        };
        AppDelegate& d = h.makeDelegate();
        d.handleLaunch();
        AccountsTabViewModel tab(d);
        const QString id = QString::fromStdString(alice.id.string());
        ASSERT_TRUE(pump([&] { return pausing.load(); })) << h.log().joined();
        const std::string failed = "[Vellumtide] Failed to start monitoring " + user + "@example.test: ";
        auto line = h.lineIndex(failed);
        ASSERT_TRUE(line) << h.log().joined();
        const QString failure = QString::fromStdString(h.log().lines()[*line].substr(failed.size()));
        EXPECT_TRUE(pump([&] { return tab.row(id) && tab.row(id)->statusText() == failure; })) << failure.toStdString();
        rowRead.set_value();

        ASSERT_TRUE(pump([&] { return d.triageAgent().isMonitoring(alice.id); }, 60s)) << h.log().joined();
        const double monitoredAt = h.sleeper().now();
        EXPECT_GE(monitoredAt, refusedFor);
        EXPECT_LE(monitoredAt - refusedFor, 360.0);
        EXPECT_TRUE(pump([&] { return h.logins(user) >= 1; }));
        EXPECT_TRUE(pump([&] { return tab.row(id) && tab.row(id)->statusText() != failure; }));
        // The first two attempts say what they always said; no wake came.
        EXPECT_EQ(h.lineCount(failed), 1u);
        EXPECT_EQ(h.lineCount("[Vellumtide] Will retry when network becomes available"), 1u);
        EXPECT_EQ(h.lineCount("[Vellumtide] Retry after network restore also failed for " + user + "@example.test: "), 1u);
        EXPECT_EQ(h.lineCount("Restarting IMAP agent after wake"), 0u);
        EXPECT_EQ(h.eventCount("reconnect_after_wake"), 0u);
        d.shutDown();
    }
}

TEST(AppDelegateStart, AnAccountWhoseServerRefusesForThreeMinutesIsMonitoredSoonAfterItAnswersWithoutAWake) {
    expectMonitoredSoonAfterTheServerAnswers(180);
}

TEST(AppDelegateStart, AnAccountWhoseServerRefusesForTwentyMinutesIsRetriedEveryFiveMinutesAtMost) {
    expectMonitoredSoonAfterTheServerAnswers(1200);
}

// The keyring is locked when the application starts (a desktop that logs in by itself leaves it
// so) and opens minutes later, while mail comes in. The Secret Service is asked to unlock it once
// (on a desktop, one dialog), however often the start is retried; the account's row says the
// keyring is locked, and its Reconnect asks once more; the account starts as soon as the keyring
// opens, not at the end of the pause its retries are in, and the message that came meanwhile is
// archived and logged once.
TEST(AppDelegateStart, AKeyringLockedAtTheStartIsAskedToUnlockOnceAndItsAccountStartsAsSoonAsItOpens) {
    LaunchHarness h(realModelOptions());
    h.completeOnboarding();
    h.installModelFile();
    EmailAccount alice = h.addAccount("alice", "alicepw");
    // Monitored in an earlier run: what arrives from now on is caught up.
    h.accounts().updateLastProcessedUID(alice.id, 1);
    h.secrets().lock();
    test::UnlockPrompts prompts;
    // The start's attempts at 0, 2, 32, 92 and 212 s pass; the pause of 300 s after them waits.
    h.sleeper().holdFrom(300);
    AppDelegate& d = h.makeDelegate();
    d.handleLaunch();
    AccountsTabViewModel tab(d);
    const QString id = QString::fromStdString(alice.id.string());
    const std::string again = "[Vellumtide] Start of alice@example.test failed again: ";
    ASSERT_TRUE(pump([&] { return h.sleeper().held() == 1; }, 60s)) << h.log().joined();
    EXPECT_EQ(h.lineCount(again), 3u) << h.log().joined();
    EXPECT_EQ(h.lineCount("[Vellumtide] Failed to start monitoring alice@example.test: The keyring is locked"), 1u)
        << h.log().joined();
    EXPECT_TRUE(pump([&] { return tab.row(id) && tab.row(id)->statusText() == "Keyring locked"; }))
        << (tab.row(id) ? tab.row(id)->statusText().toStdString() : "no row");
    EXPECT_TRUE(tab.row(id) && tab.row(id)->showsReconnect());
    EXPECT_TRUE(pump([&] { return prompts.count() >= 1; }));
    EXPECT_EQ(prompts.count(), 1u);
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly newsletter", "This week's deals."));

    // Reconnect: asked once more, at once (no prompter here either: dismissed again).
    tab.reconnectAccount(id);
    EXPECT_TRUE(pump([&] { return h.lineCount(again) == 4 && h.sleeper().held() == 1; })) << h.log().joined();
    EXPECT_TRUE(pump([&] { return prompts.count() >= 2; }));
    EXPECT_EQ(prompts.count(), 2u);
    EXPECT_EQ(tab.row(id)->statusText(), "Keyring locked");
    EXPECT_TRUE(ProcessingLogManager().getAllEntries().empty());

    h.secrets().unlock();
    expectTheNewsletterArchivedOnceTheModelIsBack(h, d, alice, 120s);
    // The pause was never waited out.
    EXPECT_LT(h.sleeper().now(), 212.0 + 300.0);
    EXPECT_EQ(h.lineCount("[Vellumtide] The keyring is unlocked — starting 1 account(s) that waited for it"), 1u);
    EXPECT_EQ(h.lineCount("[Vellumtide] Started monitoring account alice@example.test after retrying"), 1u);
    EXPECT_TRUE(pump([&] { return tab.row(id) && tab.row(id)->statusText() != "Keyring locked"; }));
    EXPECT_FALSE(tab.row(id)->showsReconnect());
    EXPECT_EQ(prompts.count(), 2u);
    d.shutDown();
}

}  // namespace
}  // namespace vt
