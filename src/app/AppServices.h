#pragma once

#include "app/SelfUpdater.h"
#include "app/SettingsTab.h"
#include "platform/Uuid.h"
#include "platform/WebPage.h"

#include <stop_token>

namespace vt {

class AccountManager;
class AccountMonitoring;
class AnalyticsManager;
class BetaTesterManager;
class DailyArchiveCounter;
class EmailTriageAgent;
class MainThread;
class ModelDownloadManager;
class OnboardingStateManager;
class Scheduler;
class TaskRunner;
class VersionManager;

// What the tray, the windows, the settings tabs and the wizard use of the application: its
// long-lived services (one of each for the life of the process) and the few operations of the
// application delegate they call. AppDelegate implements it; view-model tests stand in their own
// over real services. Main thread only unless a method says otherwise.
class AppServices {
public:
    virtual ~AppServices();

    virtual MainThread& mainThread() = 0;
    // Delays of the windows and the wizard (reveals, advances, debounced saves).
    virtual Scheduler& scheduler() = 0;
    // The long-lived owner of work that must run to its end when its screen goes away.
    virtual TaskRunner& tasks() = 0;

    // The one account store; any thread.
    virtual AccountManager& accountManager() = 0;
    // The one mail agent; any thread.
    virtual EmailTriageAgent& triageAgent() = 0;
    // The process-wide services; any thread.
    virtual ModelDownloadManager& modelManager() = 0;
    virtual AnalyticsManager& analytics() = 0;
    // The beta programme: BetaTesterManager::shared() unless overridden (tests stand in their own).
    virtual BetaTesterManager& betaTesterManager();
    virtual VersionManager& versionManager() = 0;
    // The tray's counter; null until launch has made it.
    virtual DailyArchiveCounter* counter() = 0;
    virtual OnboardingStateManager& onboardingStateManager() = 0;

    // Whether the agent decides with a local model file now (a llama decision maker is
    // installed). While false no message is decided: starts wait for the model. Any thread.
    virtual bool hasLocalModel() = 0;
    // Where every account's monitoring is started, waits for the model, is retried and stopped
    // (the Accounts tab, the wizard and the delegate alike); one for the life of the process.
    virtual AccountMonitoring& accountMonitoring() = 0;
    // Redoes the Google sign-in of an OAuth account and restarts it (returns at once; does
    // nothing for password accounts or while that account's sign-in is already open).
    virtual void reauthenticate(const UUID& accountId) = 0;

    virtual void openSettings(SettingsTab tab) = 0;
    // openSettings, unless a window of the application is showing already (no tray host came:
    // the application must be seen, without a second window over the wizard).
    virtual void openSettingsUnlessAWindowShows(SettingsTab tab) = 0;
    // Clears the completed flag and opens the wizard again.
    virtual void rerunSetupGuide() = 0;
    // The updater's user-initiated check: opens the newest build's download page. `done` (may be
    // empty) hears the outcome once, on the main thread.
    virtual void checkForUpdates(UpdateCheckDone done) = 0;
    // Quits the way the tray's Quit does after its confirmation: "app_quit" is sent (bounded by
    // the analytics time-out), then the application exits.
    virtual void requestQuit() = 0;
    // Opens an https address in the browser (tests stand in their own). Any thread; blocks for a
    // moment (see openWebPage): call from a worker thread.
    virtual WebPageOpener webPageOpener() = 0;
};

}  // namespace vt
