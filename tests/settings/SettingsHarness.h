#pragma once

#include "../triage/ScriptedDecisionMaker.h"

#include "accounts/AccountManager.h"
#include "app/DailyArchiveCounter.h"
#include "app/TestAppServices.h"
#include "app/QtMainThread.h"
#include "app/ui/AppHandle.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/SecretService.h"
#include "fixtures/TestSupport.h"
#include "platform/Scheduler.h"
#include "records/AnalyticsManager.h"
#include "triage/EmailTriageAgent.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt {
class Defaults;
class ProcessingLogManager;
}  // namespace vt

namespace vt::test {

// The real services the settings views work with: a Dovecot server (trusted through its CA), a
// private Secret Service, an account store over a defaults file of its own, the main thread of
// the test's Qt application, a manual scheduler, analytics, and on demand the mail agent (with a
// scripted decision maker) and an HTTPS service that Dovecot's certificate serves (analytics
// events, Google's endpoints). Make the Qt application first.
class SettingsHarness {
public:
    struct Options {
        bool dovecot = true;
        DovecotServer::Options server;
        // Initialise analytics against https(), whose "/track" route records the events.
        bool analytics = false;
    };

    static constexpr const char* kAnalyticsClientId = "settings-test-client";

    SettingsHarness() : SettingsHarness(Options{}) {}
    explicit SettingsHarness(Options options);
    ~SettingsHarness();

    DovecotServer& server() { return *server_; }
    HttpsServer& https();
    AccountManager& accounts() { return *accountManager_; }
    Defaults& defaults() { return *defaults_; }
    TestAppServices& services() { return *services_; }
    AppHandle& app() { return *app_; }
    ManualScheduler& scheduler() { return scheduler_; }
    QtMainThread& mainThread() { return *mainThread_; }
    ScriptedDecisionMaker& decisions() { return *decisionMaker_; }
    // Made on first use (and handed to the services).
    EmailTriageAgent& agent();

    // An account of a Dovecot user at 127.0.0.1, stored with its password.
    EmailAccount addAccount(const std::string& user, const std::string& password, bool enabled = true,
                            std::optional<std::uint32_t> lastProcessedUID = std::nullopt);
    // The same under another address, signing in as `user`.
    EmailAccount addAccountAs(const std::string& email, const std::string& user, const std::string& password);
    std::optional<EmailAccount> storedAccount(const UUID& id) const;
    std::optional<EmailAccount> storedAccount(const std::string& email) const;
    // The secret stored for an account, as another process finds it.
    std::optional<std::string> secretOf(const UUID& id) const;
    // The names and own properties of the analytics events received so far.
    std::vector<std::pair<std::string, nlohmann::json>> analyticsEvents() const;

    // Stops the services' work and the agent while the main thread keeps running.
    void shutDown();

private:
    bool qtApplicationMade_;  // before the Secret Service's session bus exists
    Options options_;
    TempDir dir_;
    SecretService secrets_;
    std::unique_ptr<DovecotServer> server_;
    std::unique_ptr<ScopedEnv> trust_;
    std::unique_ptr<TestCA> ownCA_;
    std::unique_ptr<HttpsServer> https_;
    std::unique_ptr<ScopedEnv> infoFile_;
    Defaults* defaults_ = nullptr;
    std::unique_ptr<AccountManager> accountManager_;
    std::unique_ptr<QtMainThread> mainThread_;
    ManualScheduler scheduler_;
    std::unique_ptr<DailyArchiveCounter> counter_;  // the settings window waits for it
    std::unique_ptr<AnalyticsManager> analytics_;
    std::shared_ptr<ScriptedDecisionMaker> decisionMaker_;
    std::shared_ptr<ProcessingLogManager> processingLog_;
    std::unique_ptr<EmailTriageAgent> agent_;
    std::unique_ptr<TestAppServices> services_;
    std::unique_ptr<AppHandle> app_;
    bool shutDown_ = false;
};

}  // namespace vt::test
