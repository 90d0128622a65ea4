/*
 * Starts, stops and retries mail monitoring per account, with one Account record per id in
 * accounts_, guarded by mutex_. A start takes the account's stop source from enter() and checks
 * for the model file, then either makes an attempt() or leaves the account in awaitingModel_ until
 * startTaken() picks it up. A failure worth a retry goes to retryLater(), whose loop pauses and
 * tries again on a worker of tasks_. Stopping an account swaps in a new source, so work holding
 * the old one can tell it was superseded. publish() carries the state to modelWaits_ on the main
 * thread.
 */
#include "app/AccountMonitoring.h"

#include "accounts/AccountError.h"
#include "accounts/AccountManager.h"
#include "accounts/KeychainError.h"
#include "app/NetworkPathMonitor.h"
#include "platform/CancellationError.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "triage/AgentError.h"
#include "triage/EmailTriageAgent.h"
#include "triage/ErrorClassification.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace vt {

namespace {

constexpr std::string_view kAccountMonitoringTag = "Vellumtide";

Error blockedStartError() { return Error(AccountMonitoring::kBlockedStartText, "AppDelegate.versionBlocked"); }

// A stop token requested as soon as any of the given ones is.
class AnyStop {
public:
    // A token that is already requested runs its callback inside this constructor, so token() is
    // then requested from the beginning and no stop that came earlier is missed.
    explicit AnyStop(std::initializer_list<std::stop_token> tokens) {
        for (const std::stop_token& token : tokens) callbacks_.emplace_back(std::make_unique<Callback>(token, Request{&source_}));
    }
    // The token stays valid after this object is gone, but nothing requests it any more: keep the
    // object alive for as long as the call that was given the token runs.
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Request {
        // Points into the enclosing AnyStop, which must therefore stay where it was built.
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    using Callback = std::stop_callback<Request>;
    std::stop_source source_;
    // Declared after source_ so that it is destroyed first: the destructor of a stop_callback
    // waits for a callback running on another thread, which still uses source_.
    std::vector<std::unique_ptr<Callback>> callbacks_;
};

// Runs `each` for 0, 1, ... count - 1, each on a thread of its own begun in that order (one alone
// on this thread), and returns once all have returned. What escapes one is logged with `name`.
void eachOnItsOwn(std::size_t count, const char* name, const std::function<void(std::size_t)>& each) {
    // Catches everything, because an exception leaving a thread's function would end the process.
    auto run = [&](std::size_t i) {
        try {
            each(i);
        } catch (const std::exception& error) {
            logLine(kAccountMonitoringTag, "%@ failed: %@", name, describe(error));
        } catch (...) {
            logLine(kAccountMonitoringTag, "%@ failed: %@", name, "unknown failure");
        }
    };
    if (count == 1) return run(0);
    // The jthreads join when this vector goes out of scope, which is what makes the function wait
    // for them. It is declared after `run`, so `run` outlives the threads that refer to it. The
    // lambdas take no stop token, so the stop a jthread requests on destruction does not reach
    // `each`.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            // `i` is copied because the loop goes on changing it while the thread runs.
            threads.emplace_back([&run, i] { run(i); });
        } catch (const std::system_error&) {
            run(i);  // no thread to be had: this one waits its turn
        }
    }
}

}  // namespace

// Called with mutex_ held. secretStore is set back first, so a failure of another kind does not
// inherit the mark of an earlier keyring failure and get hurried by keyringUnlocked().
void AccountMonitoring::Account::fail(const std::exception& error) {
    failure = localizedDescriptionOf(error);
    secretStore = SecretStore::notTheCause;
    if (const auto* keychain = dynamic_cast<const KeychainError*>(&error)) {
        // What an unlock or a Secret Service coming up can mend; a missing or unreadable secret it
        // cannot.
        if (keychain->kind() == KeychainError::Kind::locked)
            secretStore = SecretStore::locked;
        else if (keychain->kind() == KeychainError::Kind::loadFailed)
            secretStore = SecretStore::unreadable;
    }
}

void AccountMonitoring::Account::clearFailure() {
    failure.reset();
    secretStore = SecretStore::notTheCause;
}

AccountMonitoring::AccountMonitoring(Parts parts) : parts_(std::move(parts)) {}

AccountMonitoring::~AccountMonitoring() { shutDown(); }

// The flag goes up before anything is called off: retryLater(), awaitModel() and
// startWaitingAccounts() read it under the same mutex and take on nothing new, so nothing slips in
// between callOffAll() and the stop of the workers. Closures already posted to the main thread
// hold a copy of alive_ and return once it is false.
void AccountMonitoring::shutDown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
    }
    callOffAll();
    *alive_ = false;
    tasks_.stopAll();
}

// MARK: What is under way

AccountMonitoring::Work AccountMonitoring::enter(const UUID& accountId) {
    Work work;
    Work retry;
    {
        std::lock_guard lock(mutex_);
        // Tested before accounts_ is touched, so a refused start neither creates a record nor
        // marks the account on.
        if (blocked_) throw blockedStartError();
        Account& account = accounts_[accountId];
        account.on = true;
        // The source is handed out, not replaced: two starts of one account without a stop between
        // them share the same work, and one stop() ends both.
        work = account.work;
        retry = std::move(account.retry);
        account.retry.reset();
    }
    // This attempt comes now instead.
    if (retry) retry->request_stop();
    return work;
}

AccountMonitoring::Work AccountMonitoring::workOf(const UUID& accountId) {
    std::lock_guard lock(mutex_);
    // Creates the record, switched off, when the account has none yet.
    return accounts_[accountId].work;
}

bool AccountMonitoring::isCurrent(const UUID& accountId, const Work& work) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(accountId);
    return it != accounts_.end() && it->second.on && it->second.work == work;
}

std::vector<std::pair<UUID, AccountMonitoring::Work>> AccountMonitoring::callOffAll() {
    // Pairs each account that is on with its new work, for a caller that wants to put it back to
    // waiting.
    std::vector<std::pair<UUID, Work>> on;
    std::vector<Work> calledOff;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, account] : accounts_) {
            // Accounts that are off are called off as well; they are just not returned.
            calledOff.push_back(account.work);
            // A requested stop_source cannot be taken back, so whatever comes next for the account
            // needs a fresh one.
            account.work = std::make_shared<std::stop_source>();
            if (account.retry) calledOff.push_back(std::move(account.retry));
            account.retry.reset();
            account.clearFailure();
            if (account.on) on.emplace_back(id, account.work);
        }
    }
    // request_stop() runs the registered callbacks on this thread, so it is called after mutex_ is
    // released; the other methods here that call work off keep to the same order.
    for (const Work& work : calledOff) work->request_stop();
    for (const auto& [id, work] : on) publish(id);
    return on;
}

// `change` runs with mutex_ held and the mutex is not recursive, so it must not call a method that
// locks it. Publishing follows once the lock is gone.
void AccountMonitoring::update(const UUID& accountId, const std::function<void(Account&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(accounts_[accountId]);
    }
    publish(accountId);
}

void AccountMonitoring::publish(const UUID& accountId) {
    // The main thread reads the state when it gets there, so that updates from several threads
    // cannot arrive in the wrong order.
    if (!parts_.mainThread) return;
    // Takes its own copy of the alive_ pointer, so the flag can still be read when this object no
    // longer exists.
    parts_.mainThread->post([this, alive = alive_, accountId] {
        if (!*alive) return;
        // These defaults also serve an account without a record: it is shown as neither waiting
        // nor failed.
        bool waiting = false;
        std::optional<std::string> failure;
        bool keyringLocked = false;
        {
            std::lock_guard lock(mutex_);
            if (auto it = accounts_.find(accountId); it != accounts_.end()) {
                waiting = it->second.waiting;
                failure = it->second.failure;
                keyringLocked = it->second.secretStore == SecretStore::locked;
            }
        }
        // Passed on after the lock is released, so a listener that calls back into this class does
        // not meet a held mutex_.
        modelWaits_.setWaiting(accountId, waiting);
        modelWaits_.setRetryFailure(accountId, failure, keyringLocked);
    });
}

// Reads the stored list on each call; an account no longer in it gives an empty string.
std::string AccountMonitoring::emailOf(const UUID& accountId) {
    for (const EmailAccount& account : accountManager().accounts())
        if (account.id == accountId) return account.email;
    return {};
}

// MARK: The agent start

void AccountMonitoring::startEnabledAccounts(std::stop_token stop) {
    // The block comes from the version check whenever its answer arrives, so it may meet this
    // start anywhere: each way the start ends for it says so in the log.
    auto refusedForBlock = [] {
        logLine(kAccountMonitoringTag, "Version blocked, IMAP agent not started");
    };
    if (blocked_) return refusedForBlock();
    std::vector<EmailAccount> enabled;
    for (EmailAccount& account : accountManager().accounts())
        if (account.isEnabled) enabled.push_back(std::move(account));
    if (enabled.empty()) {
        logLine(kAccountMonitoringTag, "No IMAP accounts configured, agent not started");
        return;
    }
    // Runs parallel to `enabled`: starts[i] holds the work of enabled[i], which the threads below
    // rely on.
    std::vector<std::pair<StartsAwaitingModel::Start, Work>> starts;
    // Every account is entered before the model check, which may block. A stop() during that check
    // replaces the account's work, and awaitModel() then leaves the account out.
    try {
        for (const EmailAccount& account : enabled)
            starts.push_back({{account.id, account.email, true}, enter(account.id)});
    } catch (const std::exception&) {
        return refusedForBlock();  // enter() refuses nothing else
    }
    if (!parts_.ensureLocalModel()) {
        // Returns without waiting for the file. The `true` in each start (withRetry) makes
        // startTaken() run these later as an agent start, with the retry after the network
        // returns.
        awaitModel(starts, stop);
        return;
    }
    // Asked again because the block may have come during the model check.
    if (blocked_) return refusedForBlock();
    logLine(kAccountMonitoringTag, "Starting IMAP agent for %d account(s)", static_cast<int>(enabled.size()));
    if (parts_.agentStarting) parts_.agentStarting();
    // Each account waits for its own server alone: one that answers nothing holds back no other.
    // A block from here on fails each account not yet started with its reason (attempt()).
    eachOnItsOwn(enabled.size(), "Starting an account", [&](std::size_t i) {
        // The stop may have come before this thread got to run.
        if (stop.stop_requested()) return;
        startMonitoringWithRetry(enabled[i], starts[i].second, stop);
    });
}

// Makes up to two attempts with a wait for the network between them, and returns the failure
// instead of throwing it; null means the account is monitored. Still failing after the second
// attempt, the account passes to retryLater() and this call ends.
std::exception_ptr AccountMonitoring::startMonitoringWithRetry(const EmailAccount& account, const Work& work,
                                                               std::stop_token stop) {
    // Tells a stop from a real failure even when the agent reports the stop with some other
    // exception; without it a stopped start would be logged as failed.
    auto calledOff = [&] { return stop.stop_requested() || work->stop_requested(); };
    try {
        attempt(account.id, work, stop);
        logLine(kAccountMonitoringTag, "Started monitoring account: %@", account.email);
        return nullptr;
    } catch (const CancellationError&) {
        return std::current_exception();
    } catch (const std::exception& e) {
        if (calledOff()) return std::current_exception();
        logLine(kAccountMonitoringTag, "Failed to start monitoring %@: %@", account.email, localizedDescriptionOf(e));
        // A blocked version is no network trouble: nothing to retry.
        if (blocked_) return std::current_exception();
        // worthARetry() decides here only whether the failure is shown during the wait. The second
        // attempt follows in either case, even after a refused sign-in.
        if (worthARetry(e, work, stop)) update(account.id, [&](Account& a) { a.fail(e); });
        logLine(kAccountMonitoringTag, "Will retry when network becomes available");
    }
    {
        // Either the caller's stop or a stop of the account ends the network wait, which could
        // otherwise last as long as the network is away.
        AnyStop either{stop, work->get_token()};
        if (!waitForNetwork(either.token())) return std::make_exception_ptr(CancellationError());
    }
    try {
        attempt(account.id, work, stop);
        logLine(kAccountMonitoringTag, "Started monitoring account %@ after network restored", account.email);
        return nullptr;
    } catch (const CancellationError&) {
        return std::current_exception();
    } catch (const std::exception& e) {
        if (calledOff()) return std::current_exception();
        logLine(kAccountMonitoringTag, "Retry after network restore also failed for %@: %@", account.email,
                localizedDescriptionOf(e));
        // Without a further retry, the failure shown since the first attempt has to be cleared,
        // since the record holds only what a start is being retried after.
        if (worthARetry(e, work, stop))
            retryLater(account.id, work, e);
        else
            update(account.id, [](Account& a) { a.clearFailure(); });
        return std::current_exception();
    }
}

bool AccountMonitoring::waitForNetwork(std::stop_token stop) {
    if (!parts_.network->waitUntilSatisfied(stop)) return false;
    parts_.sleeper->sleep(2, stop);
    // The sleep reports no outcome, so the token tells whether it ran its course or a stop came.
    return !stop.stop_requested();
}

// Makes a single start and throws whatever stops it. Returning normally means the account is
// monitored and its recorded failure is gone; recording a failure and deciding on a retry are left
// to the caller.
void AccountMonitoring::attempt(const UUID& accountId, const Work& work, std::stop_token stop) {
    if (blocked_) throw blockedStartError();
    {
        // An unlock from now on may come too late for this attempt: it hurries the next one.
        std::lock_guard lock(mutex_);
        accounts_[accountId].hurried = false;
    }
    {
        // Scoped to the agent call: the combined token matters only while the start is running.
        AnyStop either{stop, work->get_token()};
        triageAgent().startMonitoring(accountId, either.token());
    }
    // Comes before the failure is cleared, so a start undone by a block throws and does not count
    // as a success.
    stopIfBlocked(accountId);
    update(accountId, [](Account& a) { a.clearFailure(); });
}

void AccountMonitoring::stopIfBlocked(const UUID& accountId) {
    // A block found while this start was under way: the stop of all monitoring may have run
    // before the account was stored.
    if (!blocked_) return;
    triageAgent().stopMonitoring(accountId);
    throw blockedStartError();
}

bool AccountMonitoring::worthARetry(const std::exception& error, const Work& work, std::stop_token stop) const {
    // Looked at before the kind of failure: once a stop or a block has come, even a passing
    // network failure is not retried.
    if (stop.stop_requested() || work->stop_requested() || blocked_) return false;
    if (dynamic_cast<const CancellationError*>(&error)) return false;
    // A refused sign-in needs the user (the row offers Reconnect); an account that is gone or
    // switched off is not started at all.
    if (isAuthError(error)) return false;
    if (auto* agent = dynamic_cast<const AgentError*>(&error); agent && agent->kind() == AgentError::Kind::accountNotFound)
        return false;
    return true;
}

// MARK: Retrying

void AccountMonitoring::retryLater(const UUID& accountId, const Work& work, const std::exception& failure) {
    // Identifies this retry as well as stopping it: the loop compares it with Account::retry to
    // learn whether the slot is still its own.
    auto retry = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(accountId);
        // Checked under the same lock that fills the slot. Two starts sharing one work can both
        // fail, and the second then finds a retry in place, so one loop runs for the account and
        // not two. The comparison of `work` drops a failure that belongs to a start already
        // stopped.
        if (shutDown_ || it == accounts_.end() || !it->second.on || it->second.work != work || it->second.retry) return;
        it->second.retry = retry;
        it->second.fail(failure);
    }
    publish(accountId);
    // The closure copies the id and the works, because the references passed in end with the
    // caller while the loop runs on.
    tasks_.start("Retrying the start of an account",
                 [this, accountId, work, retry](std::stop_token stop) { retryLoop(accountId, work, retry, stop); });
}

// Each round pauses, checks for the model and makes one attempt. It ends with a success, a stop, a
// failure not worth a retry, or a missing model file, in which case the account goes back to
// waiting for it.
void AccountMonitoring::retryLoop(const UUID& accountId, const Work& work, const Work& retry, std::stop_token stop) {
    AnyStop calledOff{stop, work->get_token(), retry->get_token()};
    const std::stop_token token = calledOff.token();
    const std::string email = emailOf(accountId);
    // Empties the slot only while it still holds this retry: enter() may have taken it meanwhile
    // and a later loop put its own there.
    auto releaseSlot = [&] {
        std::lock_guard lock(mutex_);
        if (auto it = accounts_.find(accountId); it != accounts_.end() && it->second.retry == retry) it->second.retry.reset();
    };
    const std::vector<double>& pauses = parts_.retryPauses;
    for (std::size_t n = 0;; ++n) {
        // With the default pauses 30, 60, 120, 300, n = 0 gives 30 and n = 3 gives 300; n = 4 is
        // held at index 3 and gives 300 again. An empty list is caught first, because size() - 1
        // would then wrap round to a huge index.
        const double pause = pauses.empty() ? 300.0 : pauses[std::min(n, pauses.size() - 1)];
        // Nothing to release on this way out: enter(), stop(), callOffAll() and block() take the
        // retry out of its slot before they request it.
        if (!pauseBeforeRetry(accountId, retry, email, pause, token)) return;
        // No start without a model: the account waits for it instead, as any start does.
        if (!parts_.ensureLocalModel()) {
            // Released before awaitModel(), which can start the account on this thread if the file
            // has just arrived; a failure of that start needs an empty slot in retryLater().
            releaseSlot();
            update(accountId, [](Account& a) { a.clearFailure(); });
            awaitModel({{{accountId, email, true}, work}}, stop);
            return;
        }
        try {
            attempt(accountId, work, token);
            logLine(kAccountMonitoringTag, "Started monitoring account %@ after retrying", email);
            releaseSlot();
            return;
        } catch (const std::exception& e) {
            if (!worthARetry(e, work, token)) {
                releaseSlot();
                // After a stop the record may already belong to a newer start, so its failure is
                // left alone.
                if (!token.stop_requested()) update(accountId, [](Account& a) { a.clearFailure(); });
                return;
            }
            logLine(kAccountMonitoringTag, "Start of %@ failed again: %@", email, localizedDescriptionOf(e));
            // Recorded only while the slot is still this loop's, for the same reason.
            update(accountId, [&](Account& a) {
                if (a.retry == retry) a.fail(e);
            });
        }
    }
}

bool AccountMonitoring::pauseBeforeRetry(const UUID& accountId, const Work& retry, const std::string& email, double pause,
                                         std::stop_token stop) {
    // A new source for every pause, since one that was requested would end the next pause at once.
    auto hurry = std::make_shared<std::stop_source>();
    bool hurried = false;
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(accountId);
        // Reading `hurried` and storing `hurry` under one lock leaves no gap: an unlock that came
        // before is seen in the flag, and one that comes later finds the source and ends the
        // pause. The flag stays set until attempt() clears it.
        if (it != accounts_.end() && it->second.retry == retry) {
            hurried = it->second.hurried;
            it->second.hurry = hurry;
        }
    }
    if (!hurried) {
        logLine(kAccountMonitoringTag, "Will retry starting %@ in %.0fs", email, pause);
        AnyStop pauseEnds{stop, hurry->get_token()};
        parts_.sleeper->sleep(pause, pauseEnds.token());
    }
    {
        std::lock_guard lock(mutex_);
        // Removes its own source only, not one stored by another pause.
        if (auto it = accounts_.find(accountId); it != accounts_.end() && it->second.hurry == hurry) it->second.hurry.reset();
    }
    // A hurried end counts as a finished pause: `stop` is not requested, so the loop goes straight
    // to the next attempt.
    return !stop.stop_requested();
}

void AccountMonitoring::keyringUnlocked() {
    std::vector<Work> hurries;
    int waited = 0;
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
        for (auto& [id, account] : accounts_) {
            // Both a locked and an unreadable store count here; accounts that failed for other
            // reasons keep their pauses.
            if (!account.on || account.secretStore == SecretStore::notTheCause) continue;
            ++waited;
            // Set even when no pause is running. An attempt under way may have read the store
            // before it opened; if it fails, pauseBeforeRetry() finds the flag and skips the
            // pause.
            account.hurried = true;
            if (account.hurry) hurries.push_back(account.hurry);
        }
    }
    if (waited == 0) return;
    logLine(kAccountMonitoringTag, "The keyring is unlocked — starting %d account(s) that waited for it", waited);
    for (const Work& hurry : hurries) hurry->request_stop();
}

// Makes no attempt itself: it ends the pause of the account's retry, whose loop then tries again.
// Permission to ask for the unlock is given first, so that the hurried attempt finds it in place.
void AccountMonitoring::unlockKeyringAndStart(const UUID& accountId) {
    if (parts_.allowKeyringUnlock) parts_.allowKeyringUnlock();
    Work hurry;
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(accountId);
        if (shutDown_ || it == accounts_.end() || !it->second.on) return;
        it->second.hurried = true;
        hurry = it->second.hurry;
    }
    if (hurry) hurry->request_stop();
}

// MARK: One account

void AccountMonitoring::start(const UUID& accountId, std::stop_token stop) { startWith(accountId, enter(accountId), stop); }

// Makes one attempt, at once when a model file exists and otherwise by waiting in the registry for
// startTaken() to make it.
void AccountMonitoring::startWith(const UUID& accountId, const Work& work, std::stop_token stop) {
    if (parts_.ensureLocalModel()) {
        try {
            attempt(accountId, work, stop);
        } catch (const std::exception& e) {
            // The caller gets the failure now while the retry carries on behind it; the throw does
            // not mean the account is given up.
            if (worthARetry(e, work, stop)) retryLater(accountId, work, e);
            throw;
        }
        return;
    }
    // `false` asks for a single attempt without the network retry, its failure being delivered
    // through the entry. awaitModel() may already have started and settled the entry on this
    // thread when the file has just come.
    std::vector<StartsAwaitingModel::Handle> entries = awaitModel({{{accountId, emailOf(accountId), false}, work}}, stop);
    // No entry means the account was stopped or superseded since enter(), or that shutdown has
    // begun.
    if (entries.empty()) throw CancellationError();
    try {
        awaitingModel_.wait(entries.front(), stop);
    } catch (...) {
        // A wait given up by its caller alone takes the account out of the registry.
        if (!awaitingModel_.waits(accountId)) update(accountId, [](Account& a) { a.waiting = false; });
        throw;
    }
}

// Works in any state, also for an account never started, which gets a record that is off.
// Everything in the record changes under one lock, so another thread does not see the account off
// with its old work.
void AccountMonitoring::stop(const UUID& accountId) {
    Work work;
    Work retry;
    {
        std::lock_guard lock(mutex_);
        Account& account = accounts_[accountId];
        account.on = false;
        // From here the old source no longer matches, so a late retryLater() or awaitModel() from
        // the old start finds a different work and does nothing for it.
        work = std::exchange(account.work, std::make_shared<std::stop_source>());
        retry = std::move(account.retry);
        account.retry.reset();
        account.waiting = false;
        account.clearFailure();
    }
    work->request_stop();
    if (retry) retry->request_stop();
    awaitingModel_.cancel(accountId);
    publish(accountId);
    // Comes after the start, the retry and the wait have been called off, so that they have been
    // told to end before the monitor is taken down.
    triageAgent().stopMonitoring(accountId);
}

void AccountMonitoring::remove(const UUID& accountId, std::stop_token stop) {
    std::exception_ptr failure;
    try {
        accountManager().removeAccount(accountId, stop);
    } catch (const AccountError& e) {
        // A list that could not be saved still holds the account: it goes on as it was.
        if (e.kind() == AccountError::Kind::saveFailed) throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // `this->` is required: the parameter named `stop` hides the method.
    this->stop(accountId);
    if (failure) std::rethrow_exception(failure);
}

void AccountMonitoring::restart(const UUID& accountId, std::stop_token stop) {
    // Without this stop, enter() would hand out the same work again and the old start would carry
    // on beside the new one.
    this->stop(accountId);
    start(accountId, stop);
}

// The check has its own scope because restart() locks mutex_ again.
void AccountMonitoring::restartIfOn(const UUID& accountId, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(accountId);
        if (it == accounts_.end() || !it->second.on) return;
    }
    restart(accountId, stop);
}

void AccountMonitoring::restartWithCredentials(const UUID& accountId, const IMAPCredentials& credentials,
                                               std::stop_token stop) {
    const auto* tokens = credentials.asOAuth2();
    // Checked before anything is called off, so credentials of the wrong kind leave the account
    // running as it was.
    if (!tokens) throw AgentError::restartNeedsOAuth2(accountId);
    // What the old tokens were doing (a start with them under way, a wait, a retry) ends here.
    this->stop(accountId);
    const Work work = enter(accountId);
    if (parts_.ensureLocalModel()) {
        {
            AnyStop either{stop, work->get_token()};
            // The new credentials go straight to the agent here, whereas the path without a model
            // has to store them for a later start that knows only the account's id.
            triageAgent().restartMonitoring(accountId, credentials, either.token());
        }
        stopIfBlocked(accountId);
        update(accountId, [](Account& a) { a.clearFailure(); });
        return;
    }
    // The account starts again only with a local model, as every start does: the new tokens are
    // kept now, and it waits for the file beside the other starts.
    std::optional<EmailAccount> account;
    for (EmailAccount& candidate : accountManager().accounts())
        if (candidate.id == accountId) account = std::move(candidate);
    if (!account) throw AccountError::accountNotFound(accountId);
    // Saved before the wait begins, since attempt() passes no credentials and may run as soon as
    // the file arrives.
    accountManager().saveCredentials(
        IMAPCredentials::oauth2(account->email, tokens->accessToken, tokens->refreshToken, tokens->expiresAt), accountId,
        stop);
    // Keeps the work from enter() above, so a stop() that came during the save still ends this
    // start.
    startWith(accountId, work, stop);
}

void AccountMonitoring::block() {
    // Set before the retries are collected: a start failing from now on is turned down by
    // worthARetry(), so it does not add a retry that this pass would miss.
    blocked_ = true;
    // A start under way finds the block itself (and stops what it started); the pauses before a
    // next attempt end now.
    std::vector<std::pair<UUID, Work>> retries;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, account] : accounts_) {
            // The account's work is not requested here, only its retry; an account waiting for the
            // model stays in the registry and is refused when its start comes.
            if (!account.retry) continue;
            retries.emplace_back(id, std::move(account.retry));
            account.retry.reset();
            account.clearFailure();
        }
    }
    for (const auto& [id, retry] : retries) {
        retry->request_stop();
        publish(id);
    }
}

// MARK: The model

std::vector<StartsAwaitingModel::Handle> AccountMonitoring::awaitModel(
    const std::vector<std::pair<StartsAwaitingModel::Start, Work>>& starts, std::stop_token stop) {
    logLine(kAccountMonitoringTag, "Waiting for AI model download before starting IMAP agent…");
    std::vector<StartsAwaitingModel::Handle> entries;
    std::vector<UUID> shown;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [start, work] : starts) {
            Account& account = accounts_[start.accountId];
            // Stopped or superseded since it began: not left waiting.
            if (shutDown_ || !account.on || account.work != work) continue;
            // Added while mutex_ is held, so that stop() cannot fall between the check and the
            // entry: either it came first and the work differs, or its cancel() comes later and
            // finds the entry.
            entries.push_back(awaitingModel_.add(start));
            account.waiting = true;
            shown.push_back(start.accountId);
        }
    }
    for (const UUID& id : shown) publish(id);
    // A file installed since the check that found none: its arrival may have come before these
    // were in the registry.
    if (!entries.empty() && parts_.ensureLocalModel()) {
        // startWaitingAccounts() may be emptying the registry at the same moment. Only the entries
        // this thread manages to take are started here; the rest are left to whoever took them.
        std::vector<StartsAwaitingModel::Handle> taken;
        for (const auto& entry : entries)
            if (awaitingModel_.take(entry)) taken.push_back(entry);
        startTaken(taken, stop);
    }
    // Includes entries already started above, so a caller can still wait on them for the outcome.
    return entries;
}

void AccountMonitoring::startWaitingAccounts() {
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
    }
    std::vector<StartsAwaitingModel::Handle> entries = awaitingModel_.takeAll();
    if (entries.empty()) return;
    // Started on a worker because the starts can block on mail servers, which the caller reporting
    // the model should not wait for.
    tasks_.start("Starting the accounts that waited for the model",
                 [this, entries](std::stop_token stop) { startTaken(entries, stop); });
}

void AccountMonitoring::startTaken(const std::vector<StartsAwaitingModel::Handle>& entries, std::stop_token stop) {
    if (entries.empty()) return;
    // Read once for the whole batch and shared by the threads below.
    std::vector<EmailAccount> stored = accountManager().accounts();
    int agentStarts = 0;
    // Counts the agent starts among the entries still valid, so that single starts alone neither
    // log an agent start nor call agentStarting. begin() is asked again just before each start, as
    // an entry can be called off in between.
    for (const auto& entry : entries)
        if (std::optional<StartsAwaitingModel::Start> start = awaitingModel_.begin(entry); start && start->withRetry)
            ++agentStarts;
    if (agentStarts > 0) {
        logLine(kAccountMonitoringTag, "Starting IMAP agent for %d account(s)", agentStarts);
        if (parts_.agentStarting) parts_.agentStarting();
    }
    // Each on its own, as in an agent start.
    eachOnItsOwn(entries.size(), "Starting an account that waited for the model", [&](std::size_t i) {
        const StartsAwaitingModel::Handle& entry = entries[i];
        // Switched off or removed meanwhile: not started.
        std::optional<StartsAwaitingModel::Start> start = awaitingModel_.begin(entry);
        if (!start) return;
        std::exception_ptr failure;
        try {
            failure = startTakenOne(*start, stored, stop);
        } catch (...) {
            failure = std::current_exception();  // settled all the same: its waiters learn of it
        }
        // Reached by success and failure alike, because a start() blocked in wait() needs the
        // entry settled; null stands for success.
        awaitingModel_.settle(entry, failure);
    });
}

std::exception_ptr AccountMonitoring::startTakenOne(const StartsAwaitingModel::Start& start,
                                                     const std::vector<EmailAccount>& stored, std::stop_token stop) {
    const UUID& id = start.accountId;
    // Done first, so the account stops being shown as waiting even when the start is refused just
    // below.
    update(id, [](Account& a) { a.waiting = false; });
    // The entry carries no work, so the account's present one is used.
    const Work work = workOf(id);
    if (stop.stop_requested()) return std::make_exception_ptr(CancellationError());
    if (blocked_ && !start.withRetry) return std::make_exception_ptr(blockedStartError());
    if (start.withRetry) {
        // An agent start's account logs its outcome, a refusal for the block included.
        EmailAccount account;
        // Enough for the attempt and its log lines if the account is missing from `stored`;
        // otherwise the stored record replaces it.
        account.id = id;
        account.email = start.email;
        for (const EmailAccount& candidate : stored)
            if (candidate.id == id) account = candidate;
        return startMonitoringWithRetry(account, work, stop);
    }
    try {
        attempt(id, work, stop);
    } catch (const std::exception& e) {
        // As in startWith(), but the failure is returned, since it has to reach the waiters
        // through settle().
        if (worthARetry(e, work, stop)) retryLater(id, work, e);
        return std::current_exception();
    }
    return nullptr;
}

void AccountMonitoring::modelGone() {
    tasks_.start("Stopping the accounts while no model file exists", [this](std::stop_token stop) {
        // The new works come back with the ids. An account stopped or restarted by the user during
        // the loops below no longer matches its pair, and awaitModel() skips it.
        std::vector<std::pair<UUID, Work>> on = callOffAll();
        if (on.empty()) return;
        // All monitors are stopped before awaitModel(), which starts accounts at once when a file
        // is there again; stopping afterwards would end the new monitors.
        for (const auto& [id, work] : on) triageAgent().stopMonitoring(id);
        std::vector<std::pair<StartsAwaitingModel::Start, Work>> starts;
        for (const auto& [id, work] : on) starts.push_back({{id, emailOf(id), true}, work});
        awaitModel(starts, stop);
    });
}

}  // namespace vt
