#pragma once

#include "accounts/AccountManager.h"
#include "app/AppShell.h"
#include "app/NetworkPathMonitor.h"
#include "app/QtMainThread.h"
#include "app/ResumeDetector.h"
#include "app/SelfUpdater.h"
#include "app/SleepWakeMonitor.h"
#include "app/VersionManager.h"
#include "decision/ModelDownloadManager.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/SecretService.h"
#include "fixtures/TestSupport.h"
#include "platform/Clock.h"
#include "platform/Scheduler.h"
#include "records/AnalyticsManager.h"
#include "shell/AppDelegate.h"

#include <QCoreApplication>
#include <QThread>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// Turns the Qt main loop (this thread) until `done` holds; false after `timeout`.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Turns the main loop for `span`.
void pumpFor(std::chrono::milliseconds span);

// The Qt half as the application's logic sees it: every call recorded, in order, with the
// number of log lines written before it.
class RecordingShell final : public AppShell {
public:
    struct Call {
        std::string what;
        std::size_t logLinesBefore = 0;
    };
    explicit RecordingShell(const LogCapture& log) : log_(log) {}

    void createMenubar(AppServices&) override { record("createMenubar"); }
    void refreshHasNoAccounts() override { record("refreshHasNoAccounts"); }
    void openSettings(SettingsTab tab) override { record("openSettings:" + std::to_string(rawValue(tab))); }
    void openSettingsUnlessAWindowShows(SettingsTab tab) override {
        record("openSettingsUnlessAWindowShows:" + std::to_string(rawValue(tab)));
    }
    void openOnboardingWindow() override { record("openOnboardingWindow"); }
    void showBlockedVersionWindow(const std::string& reason) override { record("showBlockedVersionWindow:" + reason); }
    void quitBegan() override { record("quitBegan"); }
    void exitApplication() override { record("exitApplication"); }

    std::vector<Call> calls() const { return calls_; }
    std::vector<std::string> names() const;
    std::size_t count(std::string_view what) const;
    bool allOnMainThread() const { return allOnMain_; }

private:
    void record(std::string what);
    const LogCapture& log_;
    std::vector<Call> calls_;
    bool allOnMain_ = true;
};

// The waits of seconds inside workers: each is recorded and passes at once, unless the test holds
// waits as long as it names.
class InstantSleeper final : public Sleeper {
public:
    double now() override;
    bool sleep(double seconds, std::stop_token stop) override;
    std::vector<double> delays() const;
    // From now on, a wait of at least `seconds` lasts until its stop (the clock does not move for
    // it) or until release(); shorter ones pass as before.
    void holdFrom(double seconds);
    void release();
    // The waits held now.
    int held() const;
    // Told of every wait after the clock moved by it, on the waiting thread (set before the
    // delegate is made).
    std::function<void(double seconds, double now)> onSleep;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any holdChanged_;
    std::vector<double> delays_;
    double now_ = 0;
    std::optional<double> holdFrom_;
    int held_ = 0;
};

// A network path the test switches.
class SwitchedNetwork final : public NetworkPathMonitor {
public:
    explicit SwitchedNetwork(bool satisfied = true) : satisfied_(satisfied) {}
    bool waitUntilSatisfied(std::stop_token stop) override;
    void set(bool satisfied);
    int waits() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    bool satisfied_;
    int waits_ = 0;
};

// Sleep and wake events the test sends (main thread), recording what the handler holds.
class ManualSleepWake final : public SleepWakeMonitor {
public:
    void start(Handlers handlers) override { handlers_ = std::move(handlers); }
    // Sends will-sleep; the returned flag turns true once the application lets the delay go.
    std::shared_ptr<std::atomic<bool>> sleep();
    void wake() { handlers_.didWake("didWake"); }
    void screensWake() { handlers_.screensDidWake("screensDidWake"); }

private:
    Handlers handlers_;
};

class CountingUpdater final : public SelfUpdater {
public:
    void start() override { ++starts; }
    void checkForUpdates(UpdateCheckDone) override { ++checks; }
    int starts = 0;
    int checks = 0;
};

// The whole application's logic on real services: a Dovecot server, the Secret Service, the
// settings files of a fresh home, one HTTPS server (trusted like Dovecot) serving the update
// feed, the analytics service and the model file, a Qt main loop on this thread with a manual
// scheduler. The delegate is made by makeDelegate() with the doubles the test chose.
class LaunchHarness {
public:
    struct Options {
        bool dovecot = true;
        bool analyticsConfigured = true;
        std::string buildVersion = "10";
        // The feed: one item per build, status; served at /appcast.xml.
        std::string feedItems;
        // The model file offered and installed: a real scripted model that archives every
        // message (it takes seconds to find or make), or a small stand-in that only passes for
        // one until something is decided with it.
        bool realModel = false;
    };

    static constexpr const char* kModelPath = "/Qwen/Qwen2.5-3B-Instruct-GGUF/resolve/main/qwen2.5-3b-instruct-q4_k_m.gguf";
    // The other variant's file, the same model under its name; its answer waits for
    // releaseOtherModel() while holdOtherModel() holds it.
    static constexpr const char* kOtherModelPath =
        "/uploader/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf";

    LaunchHarness() : LaunchHarness(Options{}) {}
    explicit LaunchHarness(Options options);
    ~LaunchHarness();

    AppDelegate& makeDelegate();
    AppDelegate& delegate() { return *delegate_; }

    DovecotServer& server() { return *server_; }
    SecretService& secrets() { return *secrets_; }
    // The one account store the delegate is given.
    AccountManager& accounts() { return *accounts_; }
    HttpsServer& https() { return *https_; }
    // The CA the HTTPS server's certificate comes from when there is no Dovecot (trusted).
    const TestCA& ca() const { return *ca_; }
    RecordingShell& shell() { return shell_; }
    ManualScheduler& scheduler() { return scheduler_; }
    InstantSleeper& sleeper() { return sleeper_; }
    SwitchedNetwork& network() { return network_; }
    ManualSleepWake& sleepWake() { return manualSleepWake_; }
    CountingUpdater& updater() { return updater_; }
    ModelDownloadManager& models() { return *models_; }
    AnalyticsManager& analytics() { return *analytics_; }
    VersionManager& versions() { return *versions_; }
    LogCapture& log() { return log_; }
    QtMainThread& mainThread() { return *mainThread_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The sleep and wake events the delegate hears (the manual ones when null); set before
    // makeDelegate().
    SleepWakeMonitor* sleepWakeOverride = nullptr;
    // When set (before makeDelegate()), neither: the delegate's own monitor (logind on the
    // system bus, and the clocks) hears them, comparing these clocks.
    std::function<ResumeDetector::ClockPair()> ownSleepWakeWithClocks;
    // What a re-authentication's browser sign-in does (none: it fails).
    std::function<IMAPCredentials(std::stop_token)> signIn;

    // The scripted model that archives every message.
    static const std::filesystem::path& archivingModel();
    // The model file this harness offers and installs (see Options::realModel).
    std::filesystem::path offeredModel() const;
    // Puts the model file in place before launch, as a finished download leaves it.
    void installModelFile();
    // The selected variant's file in the container.
    static std::filesystem::path modelFileInContainer();

    // An account of a Dovecot user with password credentials (or at host:port).
    EmailAccount addAccount(const std::string& user, const std::string& password, bool enabled = true);
    EmailAccount addAccountAt(const std::string& host, std::uint16_t port, const std::string& user,
                              const std::string& password);
    void completeOnboarding();

    // Logins the Dovecot server accepted for `user` (its log).
    std::size_t logins(const std::string& user) const;
    // Connections this process holds open to the Dovecot server now.
    std::size_t openConnectionsToServer() const;
    // The analytics events received, by name.
    std::vector<std::string> events() const;
    std::size_t eventCount(const std::string& name) const;
    // Holds every analytics answer for `name` until releaseEvent.
    void holdEvent(const std::string& name);
    void releaseEvent();
    void holdOtherModel();
    void releaseOtherModel();
    // Adds information keys (the service addresses stay).
    void addInfo(const nlohmann::json& keys);

    // Log lines containing `fragment`; the index of the first such line at or after `from`.
    std::size_t lineCount(std::string_view fragment) const;
    std::optional<std::size_t> lineIndex(std::string_view fragment, std::size_t from = 0) const;

private:
    Options options_;
    TempDir dir_{"launch"};
    LogCapture log_;
    int argc_ = 0;
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<QtMainThread> mainThread_;
    std::unique_ptr<SecretService> secrets_;
    std::unique_ptr<DovecotServer> server_;
    std::unique_ptr<TestCA> ca_;
    std::unique_ptr<ScopedEnv> trust_;
    std::unique_ptr<ScopedEnv> info_;
    std::unique_ptr<HttpsServer> https_;
    std::unique_ptr<AccountManager> accounts_;
    std::unique_ptr<AnalyticsManager> analytics_;
    std::unique_ptr<VersionManager> versions_;
    std::unique_ptr<ModelDownloadManager> models_;
    ManualScheduler scheduler_;
    InstantSleeper sleeper_;
    SwitchedNetwork network_;
    ManualSleepWake manualSleepWake_;
    CountingUpdater updater_;
    RecordingShell shell_{log_};

    mutable std::mutex eventMutex_;
    std::condition_variable eventReleased_;
    std::string heldEvent_;
    bool released_ = false;
    bool otherModelHeld_ = false;
    nlohmann::json infoKeys_;

    std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace vt::test
