#pragma once

#include "app/AppServices.h"
#include "platform/TaskRunner.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// AppServices over the real services a test makes itself (any left null throws when asked
// for), recording the delegate operations the code under test calls. startAccount runs
// `onStartAccount` (by default the agent's startMonitoring); hasLocalModel answers `localModel`.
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
    void startAccount(const UUID& accountId, std::stop_token stop) override;
    // Records the account and runs `onStopAccount` (by default the agent's stopMonitoring).
    void stopAccount(const UUID& accountId) override;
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
    bool localModel = true;
    std::function<void(const UUID&, std::stop_token)> onStartAccount;
    std::function<void(const UUID&)> onStopAccount;
    bool webPageOpens = true;  // what the stand-in browser answers
    UpdateCheckResult updateCheckAnswer{true, ""};

    // What was called, in order (guarded by mutex; read with the accessors from any thread).
    std::vector<UUID> startedAccounts() const;
    std::vector<UUID> stoppedAccounts() const;
    std::vector<UUID> reauthenticatedAccounts() const;
    std::vector<SettingsTab> openedTabs() const;
    std::vector<std::string> openedPages() const;
    int rerunSetupGuideCount() const;
    int updateCheckCount() const;
    int quitRequestCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<UUID> started_, stopped_, reauthenticated_;
    std::vector<SettingsTab> tabs_;
    std::vector<std::string> pages_;
    int reruns_ = 0, updateChecks_ = 0, quits_ = 0;
    TaskRunner tasks_;  // last: stopped first
};

}  // namespace vt::test
