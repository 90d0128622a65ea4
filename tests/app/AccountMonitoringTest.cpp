// How a start that failed on the secret store is tried again: at once when the keyring opens or
// the user asks, not at the end of its pause; and how a block of this version meets an agent
// start under way. Over the real account store and mail agent, with a secret store whose every
// read the test answers (no read gets as far as a server).
#include "app/AccountMonitoring.h"

#include "accounts/AccountManager.h"
#include "accounts/KeychainError.h"
#include "app/NetworkPathMonitor.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "fixtures/TestSupport.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "records/ProcessingLogManager.h"
#include "triage/EmailTriageAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The monitoring over a real account store (in a settings file of its own) and mail agent, the
// answering keychain, a usable network and the holding sleeper. The model file is there unless
// the test says otherwise; a hook may run inside the next look for it.
struct MonitoringRig {
    explicit MonitoringRig(const std::function<void(AccountMonitoring::Parts&)>& adjust = {}) {
        AccountMonitoring::Parts parts;
        parts.mainThread = &mainThread;
        parts.accountManager = [this]() -> AccountManager& { return accounts; };
        parts.triageAgent = [this]() -> EmailTriageAgent& { return agent; };
        parts.network = &network;
        parts.sleeper = &sleeper;
        parts.ensureLocalModel = [this] {
            std::function<void()> hook;
            {
                std::lock_guard lock(hookMutex);
                hook = std::exchange(duringNextModelCheck, {});
            }
            if (hook) hook();
            return modelPresent.load();
        };
        parts.agentStarting = [this] {
            if (onAgentStarting) onAgentStarting();
        };
        if (adjust) adjust(parts);
        monitoring = std::make_unique<AccountMonitoring>(std::move(parts));
    }
    void duringModelCheck(std::function<void()> hook) {
        std::lock_guard lock(hookMutex);
        duringNextModelCheck = std::move(hook);
    }
    static EmailTriageAgent::Options agentOptions(MainThread& mainThread) {
        EmailTriageAgent::Options options;
        options.mainThread = &mainThread;
        return options;
    }

    test::TempDir dir{"monitoring"};
    LoopMainThread mainThread;
    std::shared_ptr<AnsweringKeychain> keychain = std::make_shared<AnsweringKeychain>();
    AccountManager accounts{&Defaults::forFile(dir / "suite.json"), keychain};
    EmailTriageAgent agent{accounts,
                           std::make_shared<FoundationModelsDecisionMaker>(),
                           std::make_shared<ProcessingLogManager>(),
                           [] { return PromptInputs{}; },
                           [] {},
                           agentOptions(mainThread)};
    UpNetwork network;
    HoldingSleeper sleeper;
    std::atomic<bool> modelPresent{true};
    std::mutex hookMutex;
    std::function<void()> duringNextModelCheck;
    // Runs as an agent start begins its accounts (set before the start).
    std::function<void()> onAgentStarting;
    std::unique_ptr<AccountMonitoring> monitoring;
};

TEST(AccountMonitoringKeyring, AStartThatFailedOnTheKeyringGoesAgainAtOnceWhenItOpensOrTheUserAsks) {
    std::atomic<int> unlocksAllowed{0};
    MonitoringRig rig([&](AccountMonitoring::Parts& parts) { parts.allowKeyringUnlock = [&] { ++unlocksAllowed; }; });
    LoopMainThread& mainThread = rig.mainThread;
    AnsweringKeychain* keychain = rig.keychain.get();
    AccountManager& accounts = rig.accounts;
    HoldingSleeper& sleeper = rig.sleeper;
    AccountMonitoring& monitoring = *rig.monitoring;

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

std::size_t linesContaining(const test::LogCapture& log, std::string_view fragment) {
    const std::vector<std::string> lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fragment) != std::string::npos;
    }));
}

// Wherever the block meets an agent start of two accounts, the start says why it started no
// more of them, and none is monitored, retried or left waiting.
TEST(AccountMonitoringBlock, AnAgentStartMetByTheBlockAnywhereSaysWhyAndStartsNothingMore) {
    const std::string refused = std::string(": ") + AccountMonitoring::kBlockedStartText;
    const std::string notStarted = "[Vellumtide] Version blocked, IMAP agent not started";
    struct Moment {
        const char* what;
        // Brings the block at its moment of the agent start and runs the start.
        std::function<void(MonitoringRig&, const EmailAccount& first, const EmailAccount& second)> run;
        std::vector<std::string> lines;  // each written once
        int secondReads = 0;             // of the second account's secret
    };
    const Moment moments[] = {
        {"before the start",
         [](MonitoringRig& rig, const EmailAccount&, const EmailAccount&) {
             rig.monitoring->block();
             rig.monitoring->startEnabledAccounts({});
         },
         {notStarted}},
        {"while the start looks for the model file",
         [](MonitoringRig& rig, const EmailAccount&, const EmailAccount&) {
             rig.duringModelCheck([&] { rig.monitoring->block(); });
             rig.monitoring->startEnabledAccounts({});
         },
         {notStarted}},
        {"as the start begins its accounts",
         [](MonitoringRig& rig, const EmailAccount&, const EmailAccount&) {
             rig.onAgentStarting = [&] { rig.monitoring->block(); };
             rig.monitoring->startEnabledAccounts({});
         },
         {"[Vellumtide] Failed to start monitoring first@example.test" + refused,
          "[Vellumtide] Failed to start monitoring second@example.test" + refused}},
        // The accounts start side by side: the block comes while both read their secrets, and
        // each says its own failure.
        {"while the accounts' starts read their secrets",
         [](MonitoringRig& rig, const EmailAccount& first, const EmailAccount& second) {
             std::atomic<bool> secondReads{false};
             rig.keychain->duringNextRead(second.id, [&] {
                 secondReads = true;
                 eventually([&] { return rig.monitoring->isBlocked(); });
             });
             rig.keychain->duringNextRead(first.id, [&] {
                 eventually([&] { return secondReads.load(); });
                 rig.monitoring->block();
             });
             rig.monitoring->startEnabledAccounts({});
         },
         {"[Vellumtide] Failed to start monitoring first@example.test: Keychain item not found",
          "[Vellumtide] Failed to start monitoring second@example.test: Keychain item not found"},
         1},
        {"while the accounts wait for the model file, which then comes",
         [](MonitoringRig& rig, const EmailAccount&, const EmailAccount&) {
             rig.modelPresent = false;
             rig.monitoring->startEnabledAccounts({});
             rig.monitoring->block();
             rig.modelPresent = true;
             rig.monitoring->startWaitingAccounts();
         },
         {"[Vellumtide] Failed to start monitoring first@example.test" + refused,
          "[Vellumtide] Failed to start monitoring second@example.test" + refused}},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        test::LogCapture log;
        MonitoringRig rig;
        const EmailAccount first = accountOf("first@example.test");
        const EmailAccount second = accountOf("second@example.test");
        rig.accounts.addAccount(first, IMAPCredentials::password("f", "pw"));
        rig.accounts.addAccount(second, IMAPCredentials::password("s", "pw"));

        moment.run(rig, first, second);
        EXPECT_TRUE(eventually([&] {
            return std::all_of(moment.lines.begin(), moment.lines.end(),
                               [&](const std::string& line) { return linesContaining(log, line) > 0; });
        })) << log.joined();
        rig.mainThread.drain();
        for (const EmailAccount& account : {first, second}) {
            EXPECT_FALSE(rig.agent.isMonitoring(account.id));
            EXPECT_FALSE(rig.monitoring->modelWaits().contains(account.id));
            EXPECT_EQ(rig.monitoring->modelWaits().retryFailure(account.id), std::nullopt);
        }
        rig.monitoring->shutDown();
        for (const std::string& line : moment.lines)
            EXPECT_EQ(linesContaining(log, line), 1u) << line << "\n" << log.joined();
        EXPECT_EQ(linesContaining(log, "Will retry"), 0u) << log.joined();
        EXPECT_EQ(rig.keychain->loads(second.id), moment.secondReads);
        EXPECT_TRUE(rig.sleeper.delays().empty());
    }
}

}  // namespace
}  // namespace vt
