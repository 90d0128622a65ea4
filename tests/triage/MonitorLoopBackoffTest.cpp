// The monitor loop against the scripted peer and a fake clock: the reconnection timing of a
// server that hangs up and then stays unreachable, and a mailbox renumbered while watched.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "triage/IMAPClient.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::EngineHarness;
using test::kGreeting;
using test::kList;
using test::kLogin;
using namespace std::chrono_literals;

// The command connection: log in, list, SELECT for the IDLE start, LOGOUT at the first reconnect.
const std::string kCommandScript = kGreeting + kLogin + kList + test::selectInbox(9, 8) + test::kLogout;
// The IDLE connection: accepted, then the server hangs up.
const std::string kIdleScript = test::idleStart(9, 8) + "X\n";

TEST(MonitorLoopBackoff, UnreachableServerBacksOffToSixtySecondsWithoutEnd) {
    constexpr std::size_t kRefused = 40;  // reconnection attempts the peer refuses
    std::vector<std::string> scripts = {kCommandScript, kIdleScript};
    for (std::size_t i = 0; i < kRefused; ++i) scripts.push_back("X\n");
    test::PeerWorld world(scripts, 9);
    auto& [peer, trust, h, account] = world;
    // One wait per refused attempt; the one after the last is held until the stop.
    h.sleeper().holdFrom(kRefused);

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(kRefused + 1, 30s));
    ASSERT_TRUE(peer.waitForScripts(scripts.size(), 10s));

    std::vector<double> expected = {2, 4, 8, 16, 32};
    expected.resize(kRefused + 1, 60);
    EXPECT_EQ(h.sleeper().delays(), expected);
    EXPECT_EQ(h.statusOf(account.id), MonitoringState::Status::reconnecting(static_cast<int>(kRefused + 1)));

    h.agent().stopMonitoring(account.id);
    h.drainEvents();
    const auto& events = h.history();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], TriageEvent::connected(account.id));
    EXPECT_EQ(events[1], TriageEvent::connected(account.id));
    EXPECT_EQ(events[2], TriageEvent::disconnected(account.id, "Server closed connection"));
    // Per refused attempt: reconnecting n, "Reconnect failed: ...", then the failed IDLE start.
    std::size_t at = 3;
    for (int attempt = 1; attempt <= static_cast<int>(kRefused); ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_LT(at + 2, events.size());
        EXPECT_EQ(events[at], TriageEvent::reconnecting(account.id, attempt));
        auto* failed = events[at + 1].as<TriageEvent::Error>();
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->message.starts_with("Reconnect failed: ")) << failed->message;
        EXPECT_EQ(events[at + 2], TriageEvent::error(account.id, "Not connected to IMAP server"));
        at += 3;
    }
    // The held wait was cut short by the stop: no reconnect, nothing after the stop's own event.
    ASSERT_EQ(events.size(), at + 2);
    EXPECT_EQ(events[at], TriageEvent::reconnecting(account.id, static_cast<int>(kRefused + 1)));
    EXPECT_EQ(events[at + 1], TriageEvent::disconnected(account.id));
    EXPECT_FALSE(h.agent().isMonitoring(account.id));
    EXPECT_EQ(peer.connectionCount(), scripts.size());
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// A server that answers a byte at a time, every time: the reply to the SELECT that starts the
// watch, then the greeting of the reconnection. Each is given up once it is not whole within the
// read time-out, though bytes keep coming, and the loop backs off (2 s, then 4 s) as it does for a
// server gone silent.
TEST(MonitorLoopBackoff, AnAnswerTrickledAByteAtATimeIsGivenUpAndTheLoopBacksOff) {
    // Each trickle would last two minutes.
    const std::string trickledSelect = "P: 40 * OK [UIDVALIDITY 7] " + std::string(3000, 'v') + "\n";
    const std::string trickledGreeting = "P: 40 * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] " + std::string(3000, 'g') + "\n";
    const std::vector<std::string> scripts = {
        kGreeting + kLogin + kList + "C: $ SELECT \"INBOX\"\nQ\n" + trickledSelect,
        "Q\n" + trickledGreeting,
    };
    EngineHarness::Options options = test::PeerWorld::withoutDovecot();
    options.makeClient = [](const std::string& host, std::uint16_t port) {
        MailServerSession::Options session;
        session.timeouts.read = 2s;
        return std::make_shared<IMAPClient>(host, port, session);
    };
    test::PeerWorld world(scripts, 9, options);
    auto& [peer, trust, h, account] = world;
    h.sleeper().holdFrom(1);  // the second wait is held until the stop

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(2, 40s));
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2, 4}));
    EXPECT_EQ(h.statusOf(account.id), MonitoringState::Status::reconnecting(2));

    h.agent().stopMonitoring(account.id);
    h.drainEvents();
    const auto& events = h.history();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], TriageEvent::connected(account.id));
    EXPECT_EQ(events[1], TriageEvent::error(account.id, "The operation timed out"));
    EXPECT_EQ(events[2], TriageEvent::reconnecting(account.id, 1));
    EXPECT_EQ(events[3], TriageEvent::error(account.id, "Reconnect failed: The operation timed out"));
    EXPECT_EQ(events[4], TriageEvent::error(account.id, "Not connected to IMAP server"));
    EXPECT_EQ(events[5], TriageEvent::reconnecting(account.id, 2));
    EXPECT_EQ(events[6], TriageEvent::disconnected(account.id));
    EXPECT_EQ(peer.connectionCount(), scripts.size());
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

std::string connectScript() { return kGreeting + kLogin + kList; }

std::string idleScript(int uidNext, const std::string& whileIdle) { return test::idleStart(uidNext, 2) + whileIdle; }

// The server renumbers INBOX while it is watched (seen at the SELECT after a new-mail notice),
// then the connection drops and two messages arrive before the reconnection. The renumbered
// inbox is searched once for what arrived since the last sync (nothing), the mark starts again
// from the new numbering once, and the catch-up after reconnecting takes the two.
TEST(MonitorLoopRenumbering, RenumberingSeenUnderIdleIsNotTakenForASecondOneAfterReconnecting) {
    std::vector<std::string> scripts = {
        connectScript() + test::selectInbox(9, 2, 7) + test::selectInbox(3, 2, 8) +
            "C: $ UID SEARCH SINCE *\n"
            "S: * SEARCH\n"
            "S: $ OK Search completed\n" +
            test::kLogout,
        idleScript(9, "S: * 3 EXISTS\nW: 300\nX\n"),
        connectScript() + test::selectInbox(5, 2, 8) +
            "C: $ UID FETCH 3:4 *\n"
            "S: $ OK Fetch completed\n"
            "W: 2000\n",
        idleScript(5, "W: 2000\n"),
    };
    test::PeerWorld world(scripts, 9);
    auto& [peer, trust, h, account] = world;
    h.sleeper().holdFrom(1);  // the reconnection after the drop goes; later ones wait for the stop
    test::LogCapture log;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return log.contains("Catch-up: found 0 email(s) in UID range 3-4"); }, 15s));
    EXPECT_EQ(test::countLines(log, "Mailbox UIDs were renumbered"), 1u);
    EXPECT_EQ(h.defaults().integerValue(MonitorLoop::uidValidityKey(account.id)), 8);
    h.agent().stopMonitoring(account.id);
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

}  // namespace
}  // namespace vt
