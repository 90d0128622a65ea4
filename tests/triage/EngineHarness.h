#pragma once

#include "ScriptedDecisionMaker.h"

#include "accounts/AccountManager.h"
#include "accounts/EmailAccount.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/SecretService.h"
#include "fixtures/TestSupport.h"
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "records/AnalyticsManager.h"
#include "records/EvalDatasetCollector.h"
#include "records/ProcessingLogEntry.h"
#include "records/ProcessingLogManager.h"
#include "triage/EmailTriageAgent.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// The back-off clock of the engine tests: records every requested wait and returns at once,
// except the waits from holdFrom() on, which last until release() lets the waits recorded so far
// go, or until the stop request.
class FakeSleeper final : public Sleeper {
public:
    double now() override;
    bool sleep(double seconds, std::stop_token stop) override;

    std::vector<double> delays() const;
    bool waitForSleeps(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void holdFrom(std::size_t index);
    void release();
    // Lets every wait go, now and later.
    void resume();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any cv_;
    std::vector<double> delays_;
    double now_ = 0;
    std::size_t holdFrom_ = static_cast<std::size_t>(-1);
    std::size_t releasedBelow_ = 0;
};

// What the application shell hands the agent: the rules closure and the on-archived callback,
// both recorded.
class ShellDoubles {
public:
    static constexpr const char* kRules = "Archive newsletters and promotions.";
    static constexpr const char* kSystemPrompt = "You sort e-mail.";

    PromptInputs loadPreferences();
    void onArchived();

    int preferenceLoads() const;
    int archivedCalls() const;
    bool allArchivedOnMainThread() const;
    // Runs inside onArchived, on the main thread.
    void setArchivedHook(std::function<void()> hook);

    MainThread* mainThread = nullptr;

private:
    mutable std::mutex mutex_;
    int loads_ = 0;
    int archived_ = 0;
    bool offMain_ = false;
    std::function<void()> hook_;
};

// One agent with its real surroundings: a Dovecot server (optional), a Secret Service, an
// account manager over a defaults file of its own, the processing log, a main-thread loop, a
// scripted decision maker and a fake back-off clock. Analytics are not initialised unless asked
// for; then they go to an HTTPS service on loopback (trusted like the Dovecot server) whose
// "/track" route the test scripts.
class EngineHarness {
public:
    struct Options {
        bool dovecot = true;
        DovecotServer::Options server;
        std::filesystem::path defaultsFile;          // default: one in the harness's own folder
        EmailTriageAgent::TokenRefresher refresher;  // default: every refresh fails
        std::function<Date()> now;                   // default: the real clock
        bool analytics = false;                      // initialise analytics against analyticsService()
        EmailTriageAgent::ClientFactory makeClient;  // default: the agent's own IMAPClient
    };

    static constexpr const char* kAnalyticsClientId = "engine-test-client";
    static constexpr const char* kAnalyticsClientSecret = "sec_0123456789abcdef0123";

    EngineHarness() : EngineHarness(Options{}) {}
    explicit EngineHarness(Options options);
    ~EngineHarness();

    DovecotServer& server() { return *server_; }
    // The Secret Service the credentials are stored in (lock it, stop it, start it again).
    SecretService& secrets() { return secrets_; }
    // With Options::analytics: the service the events go to.
    HttpsServer& analyticsService() { return *analyticsService_; }
    AccountManager& accounts() { return *accountManager_; }
    Defaults& defaults() { return *defaults_; }
    // The file behind defaults() (the account list among it), for a helper process.
    std::filesystem::path defaultsFile() const {
        return options_.defaultsFile.empty() ? dir_ / "defaults.json" : options_.defaultsFile;
    }
    LoopMainThread& mainThread() { return mainThread_; }
    FakeSleeper& sleeper() { return sleeper_; }
    ScriptedDecisionMaker& decisions() { return *decisionMaker_; }
    ShellDoubles& shell() { return shell_; }
    ProcessingLogManager& log() { return *processingLog_; }
    // Made on first use; make it before handing it to other threads.
    EmailTriageAgent& agent();
    // Ends the agent as a quit does (its monitors stopped); the next agent() is a new one over the
    // same data folder, settings and accounts, as at the program's next start.
    void restartAgent();

    // An account of the Dovecot user (or of `host`/`port`) with password credentials stored.
    EmailAccount addAccount(const std::string& user, const std::string& password,
                            std::optional<std::uint32_t> lastProcessedUID = std::nullopt, bool enabled = true);
    EmailAccount addAccountAt(const std::string& host, std::uint16_t port, const std::string& user,
                              const std::string& password, std::optional<std::uint32_t> lastProcessedUID = std::nullopt);
    std::optional<EmailAccount> storedAccount(const UUID& id);

    // Takes events off the agent's stream until one satisfies `match` (returned), recording all
    // of them in history(); nullopt after `timeout`.
    std::optional<TriageEvent> awaitEvent(const std::function<bool(const TriageEvent&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
    template <class Case>
    std::optional<TriageEvent> await(const UUID& account, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return awaitEvent([&](const TriageEvent& e) { return e.is<Case>() && e.accountId() == account; }, timeout);
    }
    // Everything the stream holds now, added to history().
    void drainEvents();
    const std::vector<TriageEvent>& history() const { return history_; }
    void clearHistory() { history_.clear(); }
    template <class Case>
    std::size_t count(const UUID& account) const {
        std::size_t n = 0;
        for (auto& e : history_)
            if (e.is<Case>() && e.accountId() == account) ++n;
        return n;
    }

    std::vector<ProcessingLogEntry> logEntries() { return processingLog_->getAllEntries(); }
    // The account's status as the main thread reads it.
    MonitoringState::Status statusOf(const UUID& account);
    // The account's archive problem as the main thread reads it (MonitoringState::archiveProblem).
    std::optional<std::string> archiveProblemOf(const UUID& account);
    // Whether the account's archived messages stay in its inbox, as the main thread reads it
    // (MonitoringState::archivedStayInInbox).
    bool archivedStayInInboxOf(const UUID& account);

private:
    Options options_;
    TempDir dir_;
    SecretService secrets_;
    std::unique_ptr<DovecotServer> server_;
    std::unique_ptr<ScopedEnv> trust_;
    Defaults* defaults_ = nullptr;
    std::unique_ptr<AccountManager> accountManager_;
    std::shared_ptr<ProcessingLogManager> processingLog_;
    LoopMainThread mainThread_;
    std::unique_ptr<AnalyticsManager> analytics_;
    std::unique_ptr<TestCA> analyticsCA_;  // without Dovecot, whose certificate serves otherwise
    std::unique_ptr<ScopedEnv> analyticsTrust_;
    std::unique_ptr<HttpsServer> analyticsService_;
    std::unique_ptr<ScopedEnv> infoFile_;
    EvalDatasetCollector collector_;
    FakeSleeper sleeper_;
    std::shared_ptr<ScriptedDecisionMaker> decisionMaker_;
    ShellDoubles shell_;
    std::unique_ptr<EmailTriageAgent> agent_;
    std::vector<TriageEvent> history_;
};

// `file` bind-mounted over itself (as root), so that no rename can replace it: every atomic write
// of it fails while it stays readable. Unmounted by unmount() or at the end. mounted() is false,
// error() saying why (a test's reason to skip), where this process may not mount.
class FileMountedOverItself {
public:
    explicit FileMountedOverItself(std::filesystem::path file);
    ~FileMountedOverItself();
    FileMountedOverItself(const FileMountedOverItself&) = delete;
    FileMountedOverItself& operator=(const FileMountedOverItself&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    void unmount();

private:
    std::filesystem::path file_;
    bool mounted_ = false;
    std::string error_;
};

// The lines a log capture holds that contain `fragment`.
std::size_t countLines(const LogCapture& capture, std::string_view fragment);
// The lines of `lines` (what a client sent the server, say) that contain `fragment`.
std::size_t countLines(const std::vector<std::string>& lines, std::string_view fragment);

}  // namespace vt::test
