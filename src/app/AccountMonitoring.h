#pragma once

#include "app/ModelWaits.h"
#include "app/StartsAwaitingModel.h"
#include "platform/TaskRunner.h"
#include "platform/Uuid.h"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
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
// agent, and the one that knows per account what is under way.
//
// - An account is "on" from a start until it is stopped or removed. While it is on, one piece of
//   work at a time stands for it: a start, a wait for the model file, a pause before the next
//   attempt, or its monitor in the agent.
// - No account starts without a local model: a start that finds no model file leaves the account
//   in one registry (one entry per account, whoever asks) until startWaitingAccounts(), and
//   modelGone() puts every account that is on back there.
// - A failed start is retried: an agent start once after the network returns (the first two
//   attempts as they always were), then every start of an account that is still on after
//   growing pauses (retryPauses, the last one repeated) until it starts. A refused sign-in, a
//   missing or disabled account and a blocked version are not retried.
// - A start that failed on the secret store (a locked keyring, no Secret Service) is tried
//   again at once when the keyring opens (keyringUnlocked()), whatever pause it is in; one whose
//   keyring is locked is tried again, with the Secret Service asked once more to unlock it, when
//   the user asks (unlockKeyringAndStart()).
// - stop() and remove() call off whatever is under way for the account: once they return, no
//   monitor of it is stored until it is started again. A restart supersedes what the old
//   credentials were doing.
//
// Blocking calls are made from worker threads; modelWaits() and its listeners are the main
// thread's. Its own work (the pauses and the starts after them, the starts of waiting accounts)
// runs on workers it owns, stopped by shutDown().
class AccountMonitoring {
public:
    struct Parts {
        MainThread* mainThread = nullptr;
        // The application's one account store and mail agent, reached when first needed.
        std::function<AccountManager&()> accountManager;
        std::function<EmailTriageAgent&()> triageAgent;
        NetworkPathMonitor* network = nullptr;
        // The 2 s after the network wait and the pauses between attempts.
        Sleeper* sleeper = nullptr;
        // Whether the selected model's file exists, its decision maker then installed in the
        // agent (logged as the agent's start logs it). Blocking; any thread.
        std::function<bool()> ensureLocalModel;
        // Told when an agent start begins its accounts (the tray reads the account list again).
        std::function<void()> agentStarting;
        // Lets the secret store ask the Secret Service once more to unlock a locked keyring
        // (KeyringUnlockRequests::allowAnother). Any thread.
        std::function<void()> allowKeyringUnlock;
        // The pauses before the third, fourth, ... attempt of a failed start; the last repeats.
        std::vector<double> retryPauses{30, 60, 120, 300};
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
    // call), each on its own (begun in the list's order; none waits for another's server), each
    // with its one retry after the network returns. Returns once every start and its retry have
    // ended; one that still fails is retried later without holding this call. Blocking.
    void startEnabledAccounts(std::stop_token stop);

    // Starts monitoring one account (the settings, the wizard): waits, without limit, until a
    // model file exists, then one attempt. Returns once the account is monitored; throws the
    // attempt's failure (the account is then retried later, unless the failure is one a retry
    // cannot mend), CancellationError when `stop` is requested or the account was stopped first.
    // Every start of one account shares one wait. Blocking.
    void start(const UUID& accountId, std::stop_token stop);
    // Calls off the account's start, wait or retry and stops its monitoring
    // (EmailTriageAgent::stopMonitoring). Blocking.
    void stop(const UUID& accountId);
    // Takes the account off the store with its credentials, then stops it, so that no start can
    // find it in between. Throws the store's failure after the stop; a list that could not be
    // saved (AccountError::saveFailed, the account kept) is thrown without a stop. Blocking.
    void remove(const UUID& accountId, std::stop_token stop);
    // The account's credentials were replaced in the store: stop(), then start(). Blocking.
    void restart(const UUID& accountId, std::stop_token stop);
    // As restart(), for an account that is on; nothing for one that was never started or is
    // stopped (it starts with the new credentials when it is started). Blocking.
    void restartIfOn(const UUID& accountId, std::stop_token stop);
    // After a new Google sign-in: calls off what the old tokens were doing, stores the new ones
    // for the account and starts it with them (EmailTriageAgent::restartMonitoring), waiting for
    // the model file like any start when none exists. Throws what the restart throws. Blocking.
    void restartWithCredentials(const UUID& accountId, const IMAPCredentials& credentials, std::stop_token stop);

    // The model file's decision maker is installed: starts the accounts that wait for it. Call it
    // after every installation (a start that found no file looks again once it left its account
    // waiting, so between the two every start is seen).
    void startWaitingAccounts();
    // The model file went (deleted, or replaced by another variant's): every account that is on
    // is stopped and waits for the model, as a start without one does. Returns at once.
    void modelGone();
    // Whether some start waits for the model file.
    bool anyWaiting() const { return awaitingModel_.anyWaiting(); }

    // The Secret Service's keyring opened: every account whose start failed on the secret store
    // and is being retried is tried again now instead of after its pause (one under way when
    // this comes goes again at once if it fails). Returns at once; any thread.
    void keyringUnlocked();
    // The user asked to start an account whose keyring is locked (its row's Reconnect): the
    // Secret Service may be asked once more to unlock it, and the account, when it is on, is tried
    // again now. Returns at once; any thread.
    void unlockKeyringAndStart(const UUID& accountId);

    // This version is blocked: no start from now on (each fails with kBlockedStartText), a start
    // under way stops the account it started, and no failed start is retried.
    void block();
    bool isBlocked() const { return blocked_; }

    // Per account, whether a start waits for the model file and the failure a start is being
    // retried after, with whether that is a locked keyring (main thread).
    ModelWaits& modelWaits() { return modelWaits_; }

    // Calls off the pauses and stops the workers; later calls do nothing.
    void shutDown();

private:
    // What a failed start failed on, for what can start it again before its pause ends.
    enum class SecretStore { notTheCause, unreadable, locked };

    // What is under way for one account (guarded by mutex_).
    struct Account {
        bool on = false;
        // Requested when the account is stopped or superseded; every start, wait and pause of it
        // holds the token of the source in place when it began.
        std::shared_ptr<std::stop_source> work = std::make_shared<std::stop_source>();
        // The pause before the next attempt, while one runs.
        std::shared_ptr<std::stop_source> retry;
        bool waiting = false;                  // in the registry of starts waiting for the model
        std::optional<std::string> failure;    // what the start is being retried after
        SecretStore secretStore = SecretStore::notTheCause;  // whether that failure is the store's
        // Ends the pause before the next attempt early, while one runs.
        std::shared_ptr<std::stop_source> hurry;
        // The next attempt comes without a pause: the keyring opened (or the user asked) since
        // the last attempt began.
        bool hurried = false;

        void fail(const std::exception& error);
        void clearFailure();
    };
    using Work = std::shared_ptr<std::stop_source>;

    AccountManager& accountManager() { return parts_.accountManager(); }
    EmailTriageAgent& triageAgent() { return parts_.triageAgent(); }

    // Marks the account on and hands out its work; a pause before a next attempt is called off.
    Work enter(const UUID& accountId);
    // Whether `work` is still the account's (it was not stopped or superseded since).
    bool isCurrent(const UUID& accountId, const Work& work);
    Work workOf(const UUID& accountId);
    // Leaves the accounts waiting for the model file (those whose work is still theirs), then
    // looks for the file once more: what has come meanwhile starts them here.
    std::vector<StartsAwaitingModel::Handle> awaitModel(const std::vector<std::pair<StartsAwaitingModel::Start, Work>>& starts,
                                                        std::stop_token stop);
    // The model check, waits and attempts of one account's start.
    void startWith(const UUID& accountId, const Work& work, std::stop_token stop);
    // Calls off everything of the accounts that are on; their new works.
    std::vector<std::pair<UUID, Work>> callOffAll();
    // Starts the entries taken from the registry, each on its own, and settles each; returns once
    // all are settled.
    void startTaken(const std::vector<StartsAwaitingModel::Handle>& entries, std::stop_token stop);
    // The start of one taken entry (`stored`: the account list as it was read for them); its failure.
    std::exception_ptr startTakenOne(const StartsAwaitingModel::Start& start, const std::vector<EmailAccount>& stored,
                                     std::stop_token stop);
    // One attempt with the account's work; the agent start's two attempts with the log lines they
    // always had. Both hand a failure a retry can mend to retryLater().
    void attempt(const UUID& accountId, const Work& work, std::stop_token stop);
    std::exception_ptr startMonitoringWithRetry(const EmailAccount& account, const Work& work, std::stop_token stop);
    // Until the network path is usable, then 2 s more; false when stopped first.
    bool waitForNetwork(std::stop_token stop);
    bool worthARetry(const std::exception& error, const Work& work, std::stop_token stop) const;
    void retryLater(const UUID& accountId, const Work& work, const std::exception& failure);
    void retryLoop(const UUID& accountId, const Work& work, const Work& retry, std::stop_token stop);
    // The pause before the next attempt of a retry, or none when that attempt is hurried; ended
    // early when it is hurried meanwhile. False when `stop` came.
    bool pauseBeforeRetry(const UUID& accountId, const Work& retry, const std::string& email, double pause,
                          std::stop_token stop);
    void stopIfBlocked(const UUID& accountId);
    std::string emailOf(const UUID& accountId);

    // Changes what the main thread shows of the account (waiting, the failure being retried).
    void update(const UUID& accountId, const std::function<void(Account&)>& change);
    void publish(const UUID& accountId);

    Parts parts_;
    std::atomic<bool> blocked_{false};
    StartsAwaitingModel awaitingModel_;

    mutable std::mutex mutex_;  // guards the fields below; never held across a call out
    std::map<UUID, Account> accounts_;
    bool shutDown_ = false;

    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    ModelWaits modelWaits_;  // main thread
    TaskRunner tasks_;       // last: stopped first
};

}  // namespace vt
