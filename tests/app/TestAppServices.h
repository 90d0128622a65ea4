#pragma once

#include "app/AccountMonitoring.h"
#include "app/AppServices.h"
#include "app/NetworkPathMonitor.h"
#include "platform/Clock.h"
#include "platform/TaskRunner.h"

#include <atomic>
#include <memory>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// AppServices over the real services a test makes itself (any left null throws when asked
// for), recording the delegate operations the code under test calls. accountMonitoring() is the
// real one over the given account store and agent, on a network that is always up and waits that
// pass at once; its model check (and hasLocalModel) answers `localModel`: after setting it true,
// modelArrives() starts the accounts that waited.
class TestAppServices final : public AppServices {
public:
    struct Parts {
        MainThread* mainThread = nullptr;
        Scheduler* scheduler = nullptr;
        AccountManager* accountManager = nullptr;
        EmailTriageAgent* triageAgent = nullptr;
        ModelDownloadManager* modelManager = nullptr;
        AnalyticsManager* analytics = nullptr;
        BetaTesterManager* betaTesterManager = nullptr;
        VersionManager* versionManager = nullptr;
        DailyArchiveCounter* counter = nullptr;
        OnboardingStateManager* onboardingStateManager = nullptr;
        // When given, checkForUpdates runs it and hands the outcome to the main thread, as the
        // application delegate does.
        SelfUpdater* updater = nullptr;
    };

    explicit TestAppServices(Parts parts);
    ~TestAppServices() override;

    MainThread& mainThread() override;
    Scheduler& scheduler() override;
    TaskRunner& tasks() override { return tasks_; }
    AccountManager& accountManager() override;
    EmailTriageAgent& triageAgent() override;
    ModelDownloadManager& modelManager() override;
    AnalyticsManager& analytics() override;
    BetaTesterManager& betaTesterManager() override;
    VersionManager& versionManager() override;
    DailyArchiveCounter* counter() override { return parts_.counter; }
    OnboardingStateManager& onboardingStateManager() override;

    bool hasLocalModel() override;
    AccountMonitoring& accountMonitoring() override;
    void modelArrives();
    void reauthenticate(const UUID& accountId) override;
    void openSettings(SettingsTab tab) override;
    // Recorded as openSettings is.
    void openSettingsUnlessAWindowShows(SettingsTab tab) override;
    void rerunSetupGuide() override;
    // Runs parts_.updater, else answers with `updateCheckAnswer`; posted to the main thread.
    void checkForUpdates(UpdateCheckDone done) override;
    void requestQuit() override;
    WebPageOpener webPageOpener() override;

    Parts parts_;
    std::atomic<bool> localModel{true};
    // What the keyring's Reconnect let the secret store ask for: one unlock more each.
    std::atomic<int> keyringUnlocksAllowed{0};
    // When set, the model check of every start asks this instead of `localModel`.
    std::function<bool()> modelCheck;
    bool webPageOpens = true;  // what the stand-in browser answers
    UpdateCheckResult updateCheckAnswer{true, ""};

    // What was called, in order (guarded by mutex; read with the accessors from any thread).
    std::vector<UUID> reauthenticatedAccounts() const;
    std::vector<SettingsTab> openedTabs() const;
    std::vector<std::string> openedPages() const;
    int rerunSetupGuideCount() const;
    int updateCheckCount() const;
    int quitRequestCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<UUID> reauthenticated_;
    std::vector<SettingsTab> tabs_;
    std::vector<std::string> pages_;
    int reruns_ = 0, updateChecks_ = 0, quits_ = 0;
    class UpNetwork final : public NetworkPathMonitor {
    public:
        bool waitUntilSatisfied(std::stop_token stop) override { return !stop.stop_requested(); }
    };
    class PassingSleeper final : public Sleeper {
    public:
        double now() override { return 0; }
        bool sleep(double, std::stop_token stop) override { return !stop.stop_requested(); }
    };
    UpNetwork network_;
    PassingSleeper sleeper_;
    std::once_flag monitoringMade_;
    std::unique_ptr<AccountMonitoring> monitoring_;
    TaskRunner tasks_;  // last: stopped first
};

}  // namespace vt::test
