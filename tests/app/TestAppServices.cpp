/*
 * Stands in for the application's services in tests: it hands out the ones the test supplied,
 * throws for required ones left null, and only records operations such as opening settings or
 * quitting. The account monitoring is built on first use from those same services, with its own
 * network and sleeper that never block. The recorded calls sit behind one mutex, so code under
 * test may make them from any thread while the test reads copies.
 */
#include "app/TestAppServices.h"

#include "triage/EmailTriageAgent.h"

#include <stdexcept>

namespace vt::test {

namespace {
template <class T>
T& need(T* part, const char* name) {
    if (!part) throw std::logic_error(std::string("TestAppServices: no ") + name + " was given");
    return *part;
}
}  // namespace

TestAppServices::TestAppServices(Parts parts) : parts_(parts) {}

TestAppServices::~TestAppServices() {
    // Tasks are stopped first, since they may still be using the monitoring. That one is null when
    // nothing asked for it.
    tasks_.stopAll();
    if (monitoring_) monitoring_->shutDown();
}

MainThread& TestAppServices::mainThread() { return need(parts_.mainThread, "main thread"); }
Scheduler& TestAppServices::scheduler() { return need(parts_.scheduler, "scheduler"); }
AccountManager& TestAppServices::accountManager() { return need(parts_.accountManager, "account manager"); }
EmailTriageAgent& TestAppServices::triageAgent() { return need(parts_.triageAgent, "triage agent"); }
ModelDownloadManager& TestAppServices::modelManager() { return need(parts_.modelManager, "model manager"); }
AnalyticsManager& TestAppServices::analytics() { return need(parts_.analytics, "analytics manager"); }
BetaTesterManager& TestAppServices::betaTesterManager() { return need(parts_.betaTesterManager, "beta tester manager"); }
VersionManager& TestAppServices::versionManager() { return need(parts_.versionManager, "version manager"); }
OnboardingStateManager& TestAppServices::onboardingStateManager() {
    return need(parts_.onboardingStateManager, "onboarding state manager");
}

bool TestAppServices::hasLocalModel() { return localModel; }

AccountMonitoring& TestAppServices::accountMonitoring() {
    // Threads that ask at the same moment still share one instance. The account manager and agent
    // are looked up through need() only when the monitoring calls for them, so a missing one
    // throws at that call.
    std::call_once(monitoringMade_, [this] {
        AccountMonitoring::Parts parts;
        parts.mainThread = parts_.mainThread;
        parts.accountManager = [this]() -> AccountManager& { return accountManager(); };
        parts.triageAgent = [this]() -> EmailTriageAgent& { return triageAgent(); };
        parts.network = &network_;
        parts.sleeper = &sleeper_;
        parts.ensureLocalModel = [this] { return modelCheck ? modelCheck() : localModel.load(); };
        parts.allowKeyringUnlock = [this] { ++keyringUnlocksAllowed; };
        monitoring_ = std::make_unique<AccountMonitoring>(std::move(parts));
    });
    return *monitoring_;
}

void TestAppServices::modelArrives() {
    // The flag is set before the start, or the model check would still answer false for the
    // accounts that waited.
    localModel = true;
    accountMonitoring().startWaitingAccounts();
}

void TestAppServices::reauthenticate(const UUID& accountId) {
    std::lock_guard lock(mutex_);
    reauthenticated_.push_back(accountId);
}

void TestAppServices::openSettings(SettingsTab tab) {
    std::lock_guard lock(mutex_);
    tabs_.push_back(tab);
}

void TestAppServices::openSettingsUnlessAWindowShows(SettingsTab tab) { openSettings(tab); }

void TestAppServices::rerunSetupGuide() {
    std::lock_guard lock(mutex_);
    ++reruns_;
}

void TestAppServices::checkForUpdates(UpdateCheckDone done) {
    {
        // The lock covers only the count. Neither the updater nor the post runs under it, so a
        // callback that reads the counters can't deadlock on this mutex.
        std::lock_guard lock(mutex_);
        ++updateChecks_;
    }
    if (parts_.updater) {
        // The main thread is looked up now, so a missing one throws here and not inside the
        // updater's callback.
        parts_.updater->checkForUpdates([&main = mainThread(), done](const UpdateCheckResult& result) {
            if (done) main.post([done, result] { done(result); });
        });
        return;
    }
    if (done) mainThread().post([done, answer = updateCheckAnswer] { done(answer); });
}

void TestAppServices::requestQuit() {
    std::lock_guard lock(mutex_);
    ++quits_;
}

WebPageOpener TestAppServices::webPageOpener() {
    // The opener holds `this`, so it must not outlive this object.
    return [this](const std::string& url) {
        std::lock_guard lock(mutex_);
        pages_.push_back(url);
        return webPageOpens;
    };
}

std::vector<UUID> TestAppServices::reauthenticatedAccounts() const {
    std::lock_guard lock(mutex_);
    return reauthenticated_;
}
std::vector<SettingsTab> TestAppServices::openedTabs() const {
    std::lock_guard lock(mutex_);
    return tabs_;
}
std::vector<std::string> TestAppServices::openedPages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}
int TestAppServices::rerunSetupGuideCount() const {
    std::lock_guard lock(mutex_);
    return reruns_;
}
int TestAppServices::updateCheckCount() const {
    std::lock_guard lock(mutex_);
    return updateChecks_;
}
int TestAppServices::quitRequestCount() const {
    std::lock_guard lock(mutex_);
    return quits_;
}

}  // namespace vt::test
