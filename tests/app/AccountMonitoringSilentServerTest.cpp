// Two accounts start together while the first one's server takes the connection and answers
// nothing (a relay that passes nothing either way and closes nothing: a host behind a firewall
// that drops its packets): the other one is monitored and its mail archived meanwhile, and a
// stop ends the silent start at once. Over the real account store (a Secret Service), mail agent
// and Dovecot.
#include "EngineHarness.h"

#include "app/AccountMonitoring.h"
#include "app/NetworkPathMonitor.h"
#include "fixtures/TcpRelay.h"
#include "mail/MailServerSession.h"
#include "triage/IMAPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedDecisionMaker;

class UsableNetwork final : public NetworkPathMonitor {
public:
    bool waitUntilSatisfied(std::stop_token stop) override { return !stop.stop_requested(); }
};

// A connect time-out far beyond the test's patience: a start that waits for the silent server's
// time-out shows as one that does not end.
EngineHarness::Options connectTimeOutBeyondPatience() {
    EngineHarness::Options options;
    options.makeClient = [](const std::string& host, std::uint16_t port) {
        MailServerSession::Options session;
        session.timeouts.connect = 5min;
        return std::make_shared<IMAPClient>(host, port, session);
    };
    return options;
}

// bob, first in the list, reached through a frozen relay; alice on the server itself. The
// monitoring over the harness's account store and agent, with the model file there unless the
// test says otherwise.
struct SilentFirst {
    SilentFirst() {
        relay.freezeAll();
        bob = h.addAccountAt("127.0.0.1", relay.port(), "bob", "bobpw");
        alice = h.addAccount("alice", "alicepw", 0);
        h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));
        AccountMonitoring::Parts parts;
        parts.mainThread = &h.mainThread();
        parts.accountManager = [this]() -> AccountManager& { return h.accounts(); };
        parts.triageAgent = [this]() -> EmailTriageAgent& { return h.agent(); };
        parts.network = &network;
        parts.sleeper = &sleeper;
        parts.ensureLocalModel = [this] { return modelPresent.load(); };
        h.agent();
        monitoring = std::make_unique<AccountMonitoring>(std::move(parts));
    }

    EngineHarness h{connectTimeOutBeyondPatience()};
    test::TcpRelay relay{h.server().port()};
    UsableNetwork network;
    test::FakeSleeper sleeper;  // records every wait; each passes at once
    std::atomic<bool> modelPresent{true};
    EmailAccount bob;
    EmailAccount alice;
    std::unique_ptr<AccountMonitoring> monitoring;
};

TEST(AccountMonitoringSilentServer, AnAccountIsMonitoredBesideOneWhoseServerIsSilentAndAStopEndsThatStartAtOnce) {
    struct Row {
        const char* what;
        bool waitsForModel;  // the accounts wait for the model file, which comes once they wait
        std::function<void(SilentFirst&, std::jthread& agentStart)> stop;
    };
    const Row rows[] = {
        {"bob is stopped", false, [](SilentFirst& rig, std::jthread&) { rig.monitoring->stop(rig.bob.id); }},
        {"the agent start is called off, as at a quit", false,
         [](SilentFirst&, std::jthread& agentStart) { agentStart.request_stop(); }},
        // Its workers (the start after the model came among them) are joined before it returns.
        {"the model file comes while they wait, then the monitoring shuts down", true,
         [](SilentFirst& rig, std::jthread&) { rig.monitoring->shutDown(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::LogCapture log;
        SilentFirst rig;
        rig.modelPresent = !row.waitsForModel;
        std::atomic<bool> agentStartEnded{false};
        std::jthread agentStart([&](std::stop_token stop) {
            rig.monitoring->startEnabledAccounts(stop);
            agentStartEnded = true;
        });
        if (row.waitsForModel) {
            ASSERT_TRUE(test::eventually([&] { return agentStartEnded.load(); })) << log.joined();
            rig.modelPresent = true;
            rig.monitoring->startWaitingAccounts();
        }
        ASSERT_TRUE(rig.relay.waitForConnections(1)) << log.joined();

        // Alice is connected, caught up and watching her inbox; what is delivered now is
        // archived, while bob's start still waits for his server.
        ASSERT_TRUE(rig.h.await<TriageEvent::Connected>(rig.alice.id)) << log.joined();
        ASSERT_TRUE(rig.h.await<TriageEvent::Connected>(rig.alice.id)) << log.joined();
        rig.h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly deals"));
        EXPECT_TRUE(test::eventually([&] { return rig.h.server().messages("alice", "Archive").size() == 1; }, 20s))
            << log.joined();
        EXPECT_EQ(test::countLines(log, "[Vellumtide] Started monitoring account: alice@example.test"), 1u) << log.joined();
        EXPECT_FALSE(rig.h.agent().isMonitoring(rig.bob.id));
        EXPECT_EQ(test::countLines(log, "monitoring bob@example.test"), 0u) << log.joined();
        EXPECT_EQ(rig.relay.connectionCount(), 1u);

        std::atomic<bool> stopped{false};
        std::jthread stopping([&] {
            row.stop(rig, agentStart);
            stopped = true;
        });
        EXPECT_TRUE(test::eventually([&] { return stopped && (row.waitsForModel || agentStartEnded); }))
            << "the silent start still waits\n"
            << log.joined();
        stopping.join();
        EXPECT_FALSE(rig.h.agent().isMonitoring(rig.bob.id));
        EXPECT_TRUE(rig.h.agent().isMonitoring(rig.alice.id));
        // Called off, it failed in nothing: no failure said, no network wait, no retry.
        EXPECT_EQ(test::countLines(log, "monitoring bob@example.test"), 0u) << log.joined();
        EXPECT_EQ(test::countLines(log, "Will retry"), 0u) << log.joined();
        EXPECT_TRUE(rig.sleeper.delays().empty());
        rig.monitoring->shutDown();
    }
}

}  // namespace
}  // namespace vt
