#pragma once

#include "accounts/IMAPCredentials.h"
#include "app/AccountMonitoring.h"
#include "app/AppServices.h"
#include "app/ResumeDetector.h"
#include "app/VersionStatus.h"
#include "decision/LlamaDecisionMaker.h"
#include "decision/LlamaPromptMode.h"
#include "platform/FileIO.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"
#include "platform/TaskRunner.h"
#include "platform/Uuid.h"
#include "platform/WebPage.h"
#include "triage/EmailTriageAgent.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vt {

class AppShell;
class KeyringWatch;
class NetworkPathMonitor;
class SelfUpdater;
class SleepWakeMonitor;
class Sleeper;
struct EmailAccount;

// The application delegate: it owns every long-lived piece of the application (the counter, the
// account store, the mail agent, the onboarding store, the updater), runs the launch sequence,
// decides when the mail agent is told to start and stop (launch, onboarding completion, sleep,
// wake, a failed start's retry after the network returns, the keyring's unlock, a blocked
// version) and quits.
//
// Main thread only, except where AppServices says "any thread". Every blocking call into the core
// runs on a worker of tasks() and posts its result back; waits of seconds there use the sleeper,
// delays on the main thread the scheduler.
//
// The mail agent decides only with a local model: whenever the model manager reports a
// downloaded file other than the installed one, a LlamaDecisionMaker for it is installed at once
// (one subscription for the delegate's whole life; the loaded model is reused while the file is
// unchanged), and AccountMonitoring is told, so that the accounts waiting for it start; when the
// status says the file went, the accounts wait for the next one.
//
// Sleep and wake: logind's resume restarts the agent (so does a resume the clocks found where
// logind cannot be reached, ResumeDetector); the screens' wake (the session unlocked, seconds
// later) restarts it only while a sleep has had no restart yet.
class AppDelegate final : public AppServices {
public:
    // What the delegate works with. Every pointer left null, and every function left empty, is
    // the production piece, except mainThread and scheduler, which the caller gives.
    struct Options {
        MainThread* mainThread = nullptr;
        Scheduler* scheduler = nullptr;
        // The 2 s after the network wait and the agent's back-off (Sleeper::system()).
        Sleeper* sleeper = nullptr;
        // A new AccountManager over the shared suite and the Secret Service, made on first use.
        AccountManager* accountManager = nullptr;
        ModelDownloadManager* modelManager = nullptr;  // ModelDownloadManager::shared()
        AnalyticsManager* analytics = nullptr;         // AnalyticsManager::shared()
        VersionManager* versionManager = nullptr;      // VersionManager::shared()
        NotificationCenter* notifications = nullptr;   // NotificationCenter::defaultCenter()
        // One of the delegate's own over the shared suite.
        OnboardingStateManager* onboardingStateManager = nullptr;
        // logind on the system bus, the screen saver on the session bus, and the clocks.
        SleepWakeMonitor* sleepWake = nullptr;
        // The boot and monotonic clocks that monitor compares (CLOCK_BOOTTIME, CLOCK_MONOTONIC).
        std::function<ResumeDetector::ClockPair()> resumeClocks;
        // QNetworkInformation's reachability, else the kernel's default route.
        NetworkPathMonitor* network = nullptr;
        // The browser updater over the version manager.
        SelfUpdater* updater = nullptr;
        // xdg-open.
        WebPageOpener openWebPage;
        // The browser sign-in of a re-authentication (GoogleOAuth2Manager with
        // OAuth2Config::google()).
        std::function<IMAPCredentials(std::stop_token)> signIn;
        // The mail agent's own surroundings (token refresh, IMAP clients, the evaluation
        // collector ...); its main thread, sleeper and analytics come from the fields above
        // where left null.
        EmailTriageAgent::Options agentOptions;
    };

    // The fixed system prompt the agent hands every decision (847 characters, five paragraphs).
    static const std::string& systemInstructions();
    // The stored archiving rules (the default text when none valid is stored) and the system
    // prompt; reads the defaults afresh at each call. Any thread.
    static PromptInputs loadPromptInputs();

    AppDelegate(AppShell& shell, Options options);
    // shutDown(). Destroy it on the main thread while the QCoreApplication still exists.
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence: the counter, the agent and the tray, the observers and timers, the
    // version check, the onboarding gate (synchronously), then the analytics, model-file and
    // agent tasks and the renewal of an outdated login entry, which begin on later turns of the
    // main loop in that order.
    void handleLaunch();

    // Stops every worker and the model subscription, then every monitor of the mail agent, and
    // lets the agent go. The monitors hop to the main thread as they end, so when called there
    // the Qt event loop keeps turning (posted work of this delegate is dropped by then) until
    // all is done. Once; later calls and the destructor do nothing more.
    void shutDown();

    // AppServices.
    MainThread& mainThread() override { return mainThread_; }
    Scheduler& scheduler() override { return scheduler_; }
    TaskRunner& tasks() override { return tasks_; }
    AccountManager& accountManager() override;
    EmailTriageAgent& triageAgent() override;
    ModelDownloadManager& modelManager() override { return modelManager_; }
    AnalyticsManager& analytics() override { return analytics_; }
    VersionManager& versionManager() override { return versionManager_; }
    DailyArchiveCounter* counter() override { return counter_.get(); }
    OnboardingStateManager& onboardingStateManager() override { return onboarding_; }
    bool hasLocalModel() override;
    AccountMonitoring& accountMonitoring() override { return *monitoring_; }
    void reauthenticate(const UUID& accountId) override;
    void openSettings(SettingsTab tab) override;
    void openSettingsUnlessAWindowShows(SettingsTab tab) override;
    void rerunSetupGuide() override;
    void checkForUpdates(UpdateCheckDone done) override;
    // Later calls while the first quit is under way do nothing.
    void requestQuit() override;
    WebPageOpener webPageOpener() override { return openWebPage_; }

    // The decision maker for the selected model: a LlamaDecisionMaker in `mode` when its file
    // exists, else the unavailable stand-in. Any thread.
    std::shared_ptr<TriageDecisionMaker> makeDecisionMaker(LlamaPromptMode mode);

    // Starts every enabled account once the model file exists (AccountMonitoring's agent start).
    // Blocking, on a worker.
    void startIMAPAgent(std::stop_token stop) { monitoring_->startEnabledAccounts(stop); }
    // The 1 s merge of wake events into one restart (main thread).
    void scheduleRestartAfterWake();

    // Whether the launch's version check found this build blocked: the agent then stays stopped.
    bool isVersionBlocked() const { return monitoring_->isBlocked(); }

private:
    struct Alive {
        bool value = true;
    };

    void observeSystemEvents();
    void startPeriodicTimers();
    void followModelStatus(std::stop_token stop);
    void checkVersionAtLaunch();
    void applyVersionStatus(const VersionStatus& status);
    void initializeAnalyticsAtLaunch();
    void verifyModelFile();
    void renewLoginItem();
    void startAgentTask(std::string name);
    void restartIMAPAgent(std::stop_token stop);
    void onArchivedReloadCounter();

    // Installs the decision maker of the selected model when its file exists (logged as the
    // agent's start logs it); false when there is none.
    bool ensureLocalModel();
    void handleWake(const std::string& name, bool screens);
    // What a llama decision maker of ours does with a model file it cannot use: tells the
    // model manager, whose status then says the model could not be loaded.
    LlamaDecisionMaker::OnUnusableModel reportUnusableModel();
    // Installs a LlamaDecisionMaker for `path` unless one for that unchanged file is installed.
    void installLocalModel(const std::string& path);
    // Runs `fn` on the main thread later unless the delegate is gone by then.
    void onMain(std::function<void()> fn);

    AppShell& shell_;
    MainThread& mainThread_;
    Scheduler& scheduler_;
    Sleeper& sleeper_;
    ModelDownloadManager& modelManager_;
    AnalyticsManager& analytics_;
    VersionManager& versionManager_;
    NotificationCenter& notifications_;
    WebPageOpener openWebPage_;
    std::function<IMAPCredentials(std::stop_token)> signIn_;
    EmailTriageAgent::Options agentOptions_;

    // The production pieces made for fields left null.
    std::unique_ptr<OnboardingStateManager> ownOnboarding_;
    std::unique_ptr<SleepWakeMonitor> ownSleepWake_;
    std::unique_ptr<NetworkPathMonitor> ownNetwork_;
    std::unique_ptr<SelfUpdater> ownUpdater_;
    OnboardingStateManager& onboarding_;
    SleepWakeMonitor* sleepWake_;
    NetworkPathMonitor* network_;
    SelfUpdater* updater_;

    // Built on first use, from any thread.
    std::mutex servicesMutex_;
    AccountManager* accountManagerGiven_;
    std::unique_ptr<AccountManager> ownAccountManager_;
    std::unique_ptr<EmailTriageAgent> agent_;

    // The installed local model; installs are serialised by installMutex_.
    std::mutex installMutex_;
    std::optional<std::string> installedModelPath_;
    std::optional<FileSignature> installedModelSignature_;

    // Every start, wait, retry and stop of an account; made in the constructor.
    std::unique_ptr<AccountMonitoring> monitoring_;

    // Main thread only.
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
    std::unique_ptr<DailyArchiveCounter> counter_;
    std::set<UUID> reauthorizingAccounts_;
    bool quitting_ = false;
    bool launched_ = false;
    bool shutDown_ = false;
    NotificationCenter::Token onboardingObserver_;
    Scheduler::Handle wakeRestartTask_;
    bool wakeRestartPending_ = false;  // a restart waits out the 1 s merge
    bool sleptSinceRestart_ = false;   // a sleep came after the last restart began
    Scheduler::Handle wakeRestartPause_;
    Scheduler::Handle counterTimer_;
    Scheduler::Handle dayTimer_;

    std::jthread modelWatcher_;
    // From launch on: the keyring's unlock starts the accounts that waited for it.
    std::unique_ptr<KeyringWatch> keyringWatch_;
    TaskRunner tasks_;  // stopped first in the destructor
};

}  // namespace vt
