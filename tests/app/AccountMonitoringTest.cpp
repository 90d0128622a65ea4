// How a start that failed on the secret store is tried again: at once when the keyring opens or
// the user asks, not at the end of its pause; over the real account store and mail agent, with a
// secret store whose every read the test answers (no read gets as far as a server).
#include "app/AccountMonitoring.h"

#include "accounts/AccountManager.h"
#include "accounts/KeychainError.h"
#include "app/NetworkPathMonitor.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "fixtures/TestSupport.h"
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "records/ProcessingLogManager.h"
#include "triage/EmailTriageAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vt {
namespace {

using test::eventually;

// Reads of one account's secret fail as the test says; each read runs the test's hook first.
class AnsweringKeychain final : public KeychainProtocol {
public:
    void save(std::string_view, std::string_view, std::string_view, std::stop_token) override {}
    std::string load(std::string_view, std::string_view account, std::stop_token) override {
        std::function<void()> hook;
        KeychainError failure = KeychainError::itemNotFound();
        {
            std::lock_guard lock(mutex_);
            ++loads_[std::string(account)];
            hook = std::exchange(hooks_[std::string(account)], {});
            if (auto it = failures_.find(std::string(account)); it != failures_.end()) failure = it->second;
        }
        if (hook) hook();
        throw failure;
    }
    void remove(std::string_view, std::string_view, std::stop_token) override {}

    void failWith(const UUID& id, KeychainError failure) {
        std::lock_guard lock(mutex_);
        failures_.insert_or_assign(id.string(), std::move(failure));
    }
    // Runs once, inside the account's next read.
    void duringNextRead(const UUID& id, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_[id.string()] = std::move(hook);
    }
    int loads(const UUID& id) const {
        std::lock_guard lock(mutex_);
        auto it = loads_.find(id.string());
        return it == loads_.end() ? 0 : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> loads_;
    std::map<std::string, KeychainError> failures_;
    std::map<std::string, std::function<void()>> hooks_;
};

// Pauses of 30 s and more last until their stop, shorter waits pass; every wait is recorded in
// the order they began.
class HoldingSleeper final : public Sleeper {
public:
    double now() override { return 0; }
    bool sleep(double seconds, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        delays_.push_back(seconds);
        if (seconds < 30) return !stop.stop_requested();
        ++held_;
        never_.wait(lock, stop, [] { return false; });
        --held_;
        return false;
    }
    int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::vector<double> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any never_;
    std::vector<double> delays_;
    int held_ = 0;
};

class UpNetwork final : public NetworkPathMonitor {
public:
    bool waitUntilSatisfied(std::stop_token stop) override { return !stop.stop_requested(); }
};

EmailAccount accountOf(const std::string& email) {
    EmailAccount account;
    account.id = UUID::random();
    account.email = email;
    account.imapHost = "127.0.0.1";
    account.imapPort = 9;
    return account;
}

TEST(AccountMonitoringKeyring, AStartThatFailedOnTheKeyringGoesAgainAtOnceWhenItOpensOrTheUserAsks) {
    LoopMainThread mainThread;
    auto keychain = std::make_shared<AnsweringKeychain>();
    AccountManager accounts(nullptr, keychain);
    EmailTriageAgent::Options agentOptions;
    agentOptions.mainThread = &mainThread;
    EmailTriageAgent agent(accounts, std::make_shared<FoundationModelsDecisionMaker>(),
                           std::make_shared<ProcessingLogManager>(), [] { return PromptInputs{}; }, [] {}, agentOptions);
    UpNetwork network;
    HoldingSleeper sleeper;
    std::atomic<int> unlocksAllowed{0};
    AccountMonitoring::Parts parts;
    parts.mainThread = &mainThread;
    parts.accountManager = [&]() -> AccountManager& { return accounts; };
    parts.triageAgent = [&]() -> EmailTriageAgent& { return agent; };
    parts.network = &network;
    parts.sleeper = &sleeper;
    parts.ensureLocalModel = [] { return true; };
    parts.allowKeyringUnlock = [&] { ++unlocksAllowed; };
    AccountMonitoring monitoring(std::move(parts));

    // Locked: a start the keyring's opening mends. Missing: one it cannot.
    const EmailAccount locked = accountOf("locked@example.test");
    const EmailAccount missing = accountOf("missing@example.test");
    accounts.addAccount(locked, IMAPCredentials::password("l", "pw"));
    accounts.addAccount(missing, IMAPCredentials::password("m", "pw"));
    keychain->failWith(locked.id, KeychainError::locked("the unlock was dismissed"));
    EXPECT_THROW(monitoring.start(locked.id, {}), KeychainError);
    EXPECT_THROW(monitoring.start(missing.id, {}), KeychainError);
    ASSERT_TRUE(eventually([&] { return sleeper.held() == 2; }));
    mainThread.drain();
    EXPECT_TRUE(monitoring.modelWaits().keyringLocked(locked.id));
    EXPECT_EQ(monitoring.modelWaits().retryFailure(locked.id), "The keyring is locked");
    EXPECT_FALSE(monitoring.modelWaits().keyringLocked(missing.id));
    EXPECT_EQ(monitoring.modelWaits().retryFailure(missing.id), "Keychain item not found");

    struct Step {
        const char* what;
        std::function<void()> act;
        int lockedLoads;  // reads of the locked account's secret once the step has settled
        std::vector<double> pauses;  // every pause begun by then
        int unlocksAllowed;
    };
    const Step steps[] = {
        {"the keyring opens while both pause: only the locked account goes again", [&] { monitoring.keyringUnlocked(); },
         2, {30, 30, 60}, 0},
        // The opening comes while the attempt reads (too late for it): the next attempt has no
        // pause before it (the 120 s of the schedule), the one after it the next of the schedule.
        {"the keyring opens during an attempt's read",
         [&] {
             keychain->duringNextRead(locked.id, [&] { monitoring.keyringUnlocked(); });
             monitoring.keyringUnlocked();
         },
         4, {30, 30, 60, 300}, 0},
        {"the user asks: one unlock more is allowed, and it goes again at once",
         [&] { monitoring.unlockKeyringAndStart(locked.id); }, 5, {30, 30, 60, 300, 300}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_TRUE(eventually([&] { return keychain->loads(locked.id) == step.lockedLoads && sleeper.held() == 2; }))
            << keychain->loads(locked.id) << " reads, " << sleeper.held() << " held";
        EXPECT_EQ(sleeper.delays(), step.pauses);
        EXPECT_EQ(keychain->loads(missing.id), 1);
        EXPECT_EQ(unlocksAllowed, step.unlocksAllowed);
    }

    // Stopped, it is asked for nothing more.
    monitoring.stop(locked.id);
    monitoring.keyringUnlocked();
    monitoring.unlockKeyringAndStart(locked.id);
    EXPECT_TRUE(eventually([&] { return sleeper.held() == 1; }));
    EXPECT_EQ(keychain->loads(locked.id), 5);
    monitoring.shutDown();
}

}  // namespace
}  // namespace vt
