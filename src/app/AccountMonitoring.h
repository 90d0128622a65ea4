#pragma once

#include "app/ModelWaits.h"
#include "app/StartsAwaitingModel.h"
#include "platform/TaskRunner.h"
#include "platform/Uuid.h"

#include <atomic>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace vt {

class AccountManager;
class EmailTriageAgent;
class MainThread;
class NetworkPathMonitor;
class Sleeper;
struct EmailAccount;
struct IMAPCredentials;

// How each account's monitoring is started, waits for the model, is retried and is stopped: the
// one place the Accounts tab, the wizard and the application delegate go through, above the mail
// agent. The agent starts only with a local model: a start that finds no model file leaves its
// accounts in one registry (one entry per account, whoever asks) until modelArrived(). A failed
// agent start is retried once after the network returns.
//
// Blocking calls are made from worker threads; modelWaits() is the main thread's. Its own work
// (the starts of the accounts that waited) runs on workers it owns, stopped by shutDown().
class AccountMonitoring {
public:
    struct Parts {
        MainThread* mainThread = nullptr;
        // The application's one account store and mail agent, reached when first needed.
        std::function<AccountManager&()> accountManager;
        std::function<EmailTriageAgent&()> triageAgent;
        NetworkPathMonitor* network = nullptr;
        // The 2 s after the network wait.
        Sleeper* sleeper = nullptr;
        // Whether the selected model's file exists, its decision maker then installed in the
        // agent (logged as the agent's start logs it). Blocking; any thread.
        std::function<bool()> ensureLocalModel;
        // Whether the agent decides with a local model now, without asking the model manager
        // again. Any thread.
        std::function<bool()> hasLocalModel;
        // Told when an agent start begins its accounts (the tray reads the account list again).
        std::function<void()> agentStarting;
    };

    // The text of a start refused while this version is blocked.
    static constexpr const char* kBlockedStartText =
        "This version of Vellumtide is blocked: no mail is processed until it is updated.";

    explicit AccountMonitoring(Parts parts);
    // shutDown().
    ~AccountMonitoring();
    AccountMonitoring(const AccountMonitoring&) = delete;
    AccountMonitoring& operator=(const AccountMonitoring&) = delete;

    // The agent start: every enabled account as the list holds it now, once a model file exists
    // (at once when it does, else when it arrives: the accounts then wait without holding this
    // call), one after another, each with its one retry after the network returns. Blocking.
    void startEnabledAccounts(std::stop_token stop);
    // One account's start with its one retry after the network returns; blocking. The failure of
    // the last attempt, null once the account is monitored.
    std::exception_ptr startMonitoringWithRetry(const EmailAccount& account, std::stop_token stop);
    // Until the network path is usable, then 2 s more; false when stopped first.
    bool waitForNetwork(std::stop_token stop);

    // Starts monitoring one account (the settings, the wizard): waits, without limit, until a
    // model file exists, then EmailTriageAgent::startMonitoring. Throws what the start throws,
    // CancellationError when `stop` is requested or stop() ended the wait. Every start of one
    // account shares one wait (the agent starts' too). Blocking.
    void start(const UUID& accountId, std::stop_token stop);
    // Ends the account's wait for the model file, if it waits, then stops its monitoring
    // (EmailTriageAgent::stopMonitoring). Blocking.
    void stop(const UUID& accountId);
    // After a new Google sign-in: the tokens are stored for the account and it starts again with
    // them (EmailTriageAgent::restartMonitoring), waiting for the model file like any start when
    // none exists. Throws what the restart throws. Blocking.
    void restartWithCredentials(const UUID& accountId, const IMAPCredentials& credentials, std::stop_token stop);

    // The model file's decision maker is installed: starts the accounts that waited for it.
    void startWaitingAccounts();
    // Whether some start waits for the model file.
    bool anyWaiting() const { return awaitingModel_.anyWaiting(); }

    // This version is blocked: no start from now on (each fails with kBlockedStartText), and a
    // start under way stops the account it started.
    void block() { blocked_ = true; }
    bool isBlocked() const { return blocked_; }

    // The starts from the settings that wait for the model file meanwhile (main thread).
    ModelWaits& modelWaits() { return modelWaits_; }

    // Stops the workers (the starts of waiting accounts); later calls do nothing.
    void shutDown() { tasks_.stopAll(); }

private:
    AccountManager& accountManager() { return parts_.accountManager(); }
    EmailTriageAgent& triageAgent() { return parts_.triageAgent(); }
    // Leaves the accounts waiting for the model file; what has come meanwhile starts them here.
    std::vector<StartsAwaitingModel::Handle> awaitModel(const std::vector<StartsAwaitingModel::Start>& starts,
                                                        std::stop_token stop);
    // Starts the entries taken from the registry, one after another, and settles each.
    void startTaken(const std::vector<StartsAwaitingModel::Handle>& entries, std::stop_token stop);
    // The agent's start of one account, kept from running while the version is blocked.
    void startOneAccount(const UUID& accountId, std::stop_token stop);
    void stopIfBlocked(const UUID& accountId);

    Parts parts_;
    std::atomic<bool> blocked_{false};
    StartsAwaitingModel awaitingModel_;
    ModelWaits modelWaits_;
    TaskRunner tasks_;  // last: stopped first
};

}  // namespace vt
