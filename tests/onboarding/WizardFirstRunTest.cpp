// A first run as a person meets it: the application's own delegate and windows on a virtual
// display with a tray host, Dovecot, a local HTTPS server for the model, the analytics service
// and the update feed. The wizard is walked with the mouse and the keyboard from the welcome
// screen to its end; completion starts the mail agent; the next start stays in the tray.
#include "WizardView.h"

#include "LaunchHarness.h"
#include "ModelFiles.h"
#include "app/QtScheduler.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/SecretService.h"
#include "fixtures/Xvfb.h"
#include "onboarding/InboxCleanupController.h"
#include "onboarding/OnboardingStateManager.h"
#include "shell/AppDelegate.h"
#include "shell/QtAppShell.h"
#include "shell/QtTestApp.h"
#include "shell/ScrollBarProbe.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vt {
namespace {

using namespace std::chrono_literals;
using Step = OnboardingStep;

constexpr const char* kDana = "dana@example.test";
constexpr const char* kDanaPassword = "dana-Pass-1";
const std::string k3BPath = "/Qwen/Qwen2.5-3B-Instruct-GGUF/resolve/main/qwen2.5-3b-instruct-q4_k_m.gguf";
const std::string kArchiveAnswer =
    R"({"emailDescription": "a newsletter", "isPersonal": false, "isTimeSensitive": false, )"
    R"("matchedKeepRule": "", "matchedArchiveRule": "newsletters", "shouldArchive": true, )"
    R"("reasoning": "It matches the archive rule for newsletters."})";

// The virtual display with its tray host, made before the application object (which takes the
// display it finds) and stopped by its pids when the program's tests are over.
class WizardFirstRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::Xvfb::Options options;
        options.tray = true;
        options.width = 1280;
        options.height = 800;
        xvfb = new test::Xvfb(test::Xvfb::start(options));
        for (const auto& [name, value] : xvfb->environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
    }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    static test::Xvfb* xvfb;
};
test::Xvfb* WizardFirstRun::xvfb = nullptr;

// The machine around the application: servers, secrets, settings.
struct World {
    test::TempDir dir{"first-run"};
    test::SecretService secrets;
    test::DovecotServer server{[] {
        test::DovecotServer::Options options;
        options.extraUsers = {{kDana, kDanaPassword}};
        options.rawlog = true;
        return options;
    }()};
    test::ScopedEnv trust{"SSL_CERT_FILE", server.caCert().string()};
    test::HttpsServer https{server.dir() / "tls" / "server.crt", server.dir() / "tls" / "server.key"};
    test::ScopedEnv info{"VELLUMTIDE_INFO_FILE", (dir / "info.json").string()};
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> skippedAt;  // the "last_step" of each "onboarding_skipped"

    World() {
        test::writeTextFile(dir / "info.json", nlohmann::json{
                                                   {"AppcastURL", https.url("/appcast.xml")},
                                                   {"AnalyticsServiceURL", https.baseURL()},
                                                   {"AnalyticsClientID", "first-run-client"},
                                                   {"AnalyticsClientSecret", "sec_0123456789abcdef0123"},
                                                   {"ModelHostingBaseURL", https.baseURL() + "/"},
                                               }
                                                   .dump());
        const auto model = test::scriptedModelFile(kArchiveAnswer);
        for (const char* method : {"GET", "HEAD"}) {
            https.route(method, k3BPath, [model](const test::HttpsRequest& request) {
                test::HttpsResponse response = test::HttpsServer::fileResponse(request, model);
                // Half of it, a pause, then the rest: the screen shows the download's progress.
                response.pauseAfterBytes = response.body.size() / 2;
                response.pauseFor = 1500ms;
                return response;
            });
        }
        https.route("GET", "/appcast.xml", [](const test::HttpsRequest&) {
            return test::HttpsResponse::text(200, "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel></channel></rss>",
                                             "application/xml");
        });
        https.route("POST", "/track", [this](const test::HttpsRequest& request) {
            std::lock_guard lock(mutex);
            try {
                const nlohmann::json payload = nlohmann::json::parse(request.body)["payload"];
                events.push_back(payload["name"].get<std::string>());
                if (events.back() == "onboarding_skipped") skippedAt.push_back(payload["properties"]["last_step"]);
            } catch (...) {
            }
            return test::HttpsResponse::json(200, "{}");
        });
        const std::string from = "\"The Weekly\" <news@weekly.test>";
        server.deliver(kDana, "INBOX", test::DovecotServer::makeMessage("Weekly digest", "Five reads.", from));
        server.deliver(kDana, "INBOX", test::DovecotServer::makeMessage("Spring sale", "Everything half off.", from));
        server.deliver(kDana, "INBOX", test::DovecotServer::makeMessage("Your order has shipped", "On its way.", from));
    }
    ~World() { https.stop(); }
    std::size_t eventCount(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), name);
    }
    std::vector<std::string> skipped() {
        std::lock_guard lock(mutex);
        return skippedAt;
    }
};

// The application as main() assembles it, with the machine's sleep, network and updater left
// out.
struct Application {
    QtMainThread mainThread;
    QtScheduler scheduler;
    test::ManualSleepWake sleepWake;
    test::SwitchedNetwork network;
    test::CountingUpdater updater;
    QtAppShell shell;
    std::unique_ptr<AppDelegate> delegate;

    Application() {
        AppDelegate::Options options;
        options.mainThread = &mainThread;
        options.scheduler = &scheduler;
        options.sleepWake = &sleepWake;
        options.network = &network;
        options.updater = &updater;
        options.openWebPage = [](const std::string&) { return true; };
        delegate = std::make_unique<AppDelegate>(shell, options);
        shell.attach(*delegate);
        delegate->handleLaunch();
    }
    ~Application() {
        shell.detach();
        delegate->shutDown();
        delegate.reset();
        test::processEvents();
    }
};

class FirstRun {
public:
    FirstRun(Application& app, test::Xvfb& display) : app_(app), display_(display) {}

    QQuickWindow* window() const { return app_.shell.onboardingWindow(); }
    QQuickItem* rootView() const {
        QQuickItem* loader = window() ? test::findItem(window()->contentItem(), "onboardingLoader") : nullptr;
        return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    }
    OnboardingCoordinator* coordinator() const {
        return rootView() ? rootView()->property("coordinator").value<OnboardingCoordinator*>() : nullptr;
    }
    QQuickItem* screen() const { return rootView() ? rootView()->property("screen").value<QQuickItem*>() : nullptr; }
    // The step's screen, slid fully in.
    bool at(Step step, std::chrono::milliseconds timeout = 30s) const {
        return test::processEventsUntil(
            [&] {
                return coordinator() && coordinator()->currentStep() == step && screen() && screen()->x() == 0 &&
                       !rootView()->property("leaving").value<QQuickItem*>();
            },
            timeout);
    }
    QQuickItem* item(const QString& name) const { return test::findItem(screen(), name); }
    // Waits until the item shows and takes input, then presses it.
    void press(const QString& name, std::chrono::milliseconds timeout = 30s) {
        ASSERT_TRUE(test::processEventsUntil([&] { return item(name) && item(name)->isVisible() && item(name)->isEnabled(); },
                                             timeout))
            << name.toStdString();
        test::clickItem(item(name));
    }
    void type(const QString& field, const QString& text, bool replace = false) {
        press(field);
        if (replace) QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        for (QChar c : text) {
            QTest::keyClick(window(), c.toLatin1());
            test::processEvents();
        }
        const QString now = item(field)->property("text").toString();
        EXPECT_TRUE(replace ? now == text : now.endsWith(text)) << field.toStdString() << ": " << now.toStdString();
    }
    void key(Qt::Key key) {
        QTest::keyClick(window(), key);
        test::processEvents();
    }
    template <class T>
    T* controller() const {
        return screen() ? screen()->findChild<T*>() : nullptr;
    }
    // The whole display, once the window has drawn what it now holds.
    void screenshot(const std::string& name) {
        test::settle(std::chrono::milliseconds(400));
        display_.screenshot(test::screenshotDir() / (name + ".png"));
    }

private:
    Application& app_;
    test::Xvfb& display_;
};

TEST_F(WizardFirstRun, TheWholeWizardInTheRealWindowThenTheAgentRunsAndTheNextStartStaysInTheTray) {
    test::qtApp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    World world;
    {
        Application app;
        FirstRun run(app, *xvfb);
        ASSERT_TRUE(test::processEventsUntil([&] { return run.window() && run.window()->isExposed(); }, 20s));
        EXPECT_EQ(run.window()->size(), QSize(520, 720));

        // Welcome: the button comes at 1.5 s and leads to the download first.
        ASSERT_TRUE(run.at(Step::welcome));
        run.press("welcomeButton");
        // Once the download screen has slid fully in.
        ASSERT_TRUE(run.at(Step::modelDownload));
        run.screenshot("first-run-1-welcome-pressed");

        // The model: downloaded with progress, then on by itself.
        run.press("downloadButton");
        ASSERT_TRUE(test::processEventsUntil([&] {
            auto* percent = run.item("percentText");
            return percent && percent->isVisible() && percent->property("text").toString() != "0% downloaded";
        }, 30s));
        run.screenshot("first-run-2-downloading");
        ASSERT_TRUE(run.at(Step::accountConnection, 60s));

        // The account: address, the fallback guide, the regular password, the test's server.
        run.type("emailField", kDana);
        run.key(Qt::Key_Return);
        run.press("standardPasswordButton");
        run.type("manualHostField", "127.0.0.1", true);
        run.type("manualPortField", QString::number(world.server.port()), true);
        run.type("passwordField", kDanaPassword);
        run.screenshot("first-run-3-account");
        run.key(Qt::Key_Return);

        // The rules kept as they are; they run past the editor's box, and its scroll bar shows it.
        ASSERT_TRUE(run.at(Step::customizePrompt, 60s));
        run.screenshot("first-run-3b-rules");
        ASSERT_TRUE(run.item("rulesScrollBar"));
        EXPECT_TRUE(test::scrollHandleDrawn(*run.item("rulesScrollBar"), run.window()->grabWindow()));
        run.press("rulesPrimaryButton");

        // The trial: three messages decided by the local model; one unticked, two moved.
        ASSERT_TRUE(run.at(Step::inboxCleanup));
        run.press("sendButton", 60s);
        auto* trial = run.controller<InboxCleanupController>();
        ASSERT_TRUE(trial);
        ASSERT_TRUE(test::processEventsUntil([&] { return trial->phase() == InboxCleanupController::Phase::results; }, 120s));
        ASSERT_EQ(trial->selectedCount(), 3);
        std::uint32_t keep = 0;
        for (const auto& e : trial->emails())
            if (e.subject == "Your order has shipped") keep = e.uid;
        run.press("checkbox-" + QString::number(keep));
        run.screenshot("first-run-4-results");
        run.press("archiveButton");
        ASSERT_TRUE(test::processEventsUntil([&] { return trial->phase() == InboxCleanupController::Phase::archived; }, 60s));
        EXPECT_EQ(trial->movedCount(), 2);
        EXPECT_EQ(world.server.messages(kDana, "Archive").size(), 2u);
        ASSERT_EQ(world.server.messages(kDana, "INBOX").size(), 1u);
        EXPECT_NE(world.server.messages(kDana, "INBOX")[0].content.find("Your order has shipped"), std::string::npos);
        run.screenshot("first-run-5-archived");

        // Closing completes onboarding and starts the mail agent: the server sees IDLE.
        run.press("closeWindowButton");
        EXPECT_TRUE(test::processEventsUntil([&] { return !app.shell.onboardingWindow(); }, 10s));
        EXPECT_TRUE(OnboardingStateManager().hasCompletedOnboarding());
        EXPECT_TRUE(test::processEventsUntil([&] {
            for (const auto& line : world.server.clientLines(kDana))
                if (line.find(" IDLE") != std::string::npos) return true;
            return false;
        }, 30s));
        EXPECT_TRUE(test::processEventsUntil([&] { return world.eventCount("onboarding_completed") == 1; }, 20s));
        EXPECT_EQ(world.eventCount("onboarding_skipped"), 0u);
        run.screenshot("first-run-6-tray");
    }
    {
        // The next start: the tray only.
        test::LogCapture log;
        Application app;
        test::processEventsUntil([] { return false; }, 1500ms);
        EXPECT_FALSE(app.shell.onboardingWindow());
        EXPECT_TRUE(log.contains("[Vellumtide] Onboarding already complete, staying in menubar-only mode"));
        EXPECT_FALSE(log.contains("Onboarding not complete"));
    }
}

TEST_F(WizardFirstRun, ClosingTheWindowOnAnyStepReportsThatStepOnceAndTheNextStartOpensTheWizardAgain) {
    test::qtApp();
    World world;
    const std::pair<Step, const char*> steps[] = {
        {Step::welcome, "welcome"},
        {Step::modelDownload, "apple_intelligence_setup"},
        {Step::accountConnection, "account_connection"},
        {Step::customizePrompt, "customize_prompt"},
        {Step::inboxCleanup, "customize_prompt"},
        {Step::completion, "completion"},
    };
    std::vector<std::string> expected;
    for (const auto& [step, lastStep] : steps) {
        SCOPED_TRACE(caseName(step));
        test::LogCapture log;
        Application app;
        FirstRun run(app, *xvfb);
        // Not finished before: this start opens the wizard again, on its first screen.
        ASSERT_TRUE(run.at(Step::welcome));
        EXPECT_TRUE(log.contains("[Vellumtide] Onboarding not complete, opening onboarding window"));
        test::WizardHarness::walkTo(*run.coordinator(), step);
        ASSERT_TRUE(run.at(step));
        // An event tracked before analytics is set up is dropped by design; on a loaded machine
        // the welcome screen can be up before the launch's analytics task has run.
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return log.contains("[Vellumtide] Analytics initialized, tracking first installation..."); }, 30s));
        run.window()->close();  // the window's close box
        ASSERT_TRUE(test::processEventsUntil([&] { return !app.shell.onboardingWindow(); }, 10s));
        expected.push_back(lastStep);
        EXPECT_TRUE(test::processEventsUntil([&] { return world.skipped().size() >= expected.size(); }, 20s));
        EXPECT_EQ(world.skipped(), expected);
        EXPECT_FALSE(OnboardingStateManager().hasCompletedOnboarding());
    }
    {
        // Finished on the completion screen: no skip, though the window closes all the same.
        Application app;
        FirstRun run(app, *xvfb);
        ASSERT_TRUE(run.at(Step::welcome));
        test::WizardHarness::walkTo(*run.coordinator(), Step::completion);
        ASSERT_TRUE(run.at(Step::completion));
        run.press("closeButton");
        ASSERT_TRUE(test::processEventsUntil([&] { return !app.shell.onboardingWindow(); }, 10s));
        EXPECT_TRUE(test::processEventsUntil([&] { return world.eventCount("onboarding_completed") == 1; }, 20s));
    }
    {
        test::LogCapture log;
        Application app;
        test::processEventsUntil([] { return false; }, 1500ms);
        EXPECT_FALSE(app.shell.onboardingWindow());
        EXPECT_TRUE(log.contains("[Vellumtide] Onboarding already complete, staying in menubar-only mode"));
    }
    EXPECT_EQ(world.skipped(), expected);
}

}  // namespace
}  // namespace vt
