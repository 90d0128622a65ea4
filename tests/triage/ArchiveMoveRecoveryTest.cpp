// An archive move that the server did while the triage ended before its log entry: monitoring
// stopped while the scripted peer held back the reply to the MOVE, and a helper process killed
// between the move and the log write. In both, the next start finds the move done and writes the
// entry once.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "platform/FileIO.h"
#include "records/PendingArchiveMoves.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using test::kGreeting;
using test::kList;
using test::kLogin;
using test::ScriptedDecisionMaker;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

const std::string kSummaryFetch = "C: $ UID FETCH 5* (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n";
// The end of a connection that the client closes at the stop: a LOGOUT may come first.
const std::string kClosed = "T: $ LOGOUT\nE\n";

std::string select(int uidNext) { return test::selectInbox(uidNext, 4); }

std::string idle(int uidNext, const std::string& whileIdle) {
    return test::idleStart(uidNext, 4) + whileIdle +
           "C: DONE\n"
           "S: $ OK Idle completed\n" + kClosed;
}

// The fetch of UID 5's whole message `raw`, answered.
std::string rawFetchOfFive(const std::string& raw) {
    return "C: $ UID FETCH 5 (UID BODY.PEEK[])\n"
           "S: * 1 FETCH (UID 5 BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw) + "\n"
           "S: )\n"
           "S: $ OK Fetch completed\n";
}

// UID 5, "Deals" from news@shop.example with the Message-ID `messageId`, whose archive move breaks
// the connection.
struct DealsWhoseMoveBreaks {
    std::string summary;       // the reply to a summary fetch of UID 5
    std::string movingBreaks;  // the summary fetch, the raw fetch, the MOVE: the server drops the connection
};

DealsWhoseMoveBreaks dealsWhoseMoveBreaks(const std::string& messageId) {
    const std::string raw = "From: news@shop.example\r\nSubject: Deals\r\nMessage-ID: " + messageId + "\r\n\r\nSale.\r\n";
    DealsWhoseMoveBreaks deals;
    deals.summary = "S: * 1 FETCH (UID 5 FLAGS () ENVELOPE (NIL \"Deals\" NIL NIL NIL NIL NIL NIL NIL \"" + messageId +
                    "\"))\n"
                    "S: $ OK Fetch completed\n";
    deals.movingBreaks = kSummaryFetch + deals.summary + rawFetchOfFive(raw) +
                         "C: $ UID MOVE 5 \"Archive\"\n"
                         "X\n";
    return deals;
}

// The error event that tells of the failure of "Deals", taking every event before it.
std::optional<TriageEvent> awaitDealsFailure(EngineHarness& h) {
    return h.awaitEvent([](const TriageEvent& e) {
        const auto* error = e.as<TriageEvent::Error>();
        return error && error->message.starts_with("Triage failed for 'Deals': ");
    });
}

// UID 5, "Weekly deals", arrives while the account is watched; the decision is to archive it, and
// the server takes the MOVE but never answers it: the test stops monitoring meanwhile. The next
// start sees UID 5 gone from INBOX and records the entry; the start after that has nothing left
// to settle (a settling fetch there would break its script).
TEST(ArchiveMoveRecovery, StopWhileTheServerHoldsBackTheReplyToAMoveItDidRecordsTheEntryAtTheNextStart) {
    const std::string raw =
        "From: Shop <news@shop.example>\r\nTo: dana@example.test\r\nSubject: Weekly deals\r\n"
        "Message-ID: <deals-5@shop.example>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nBig savings this week.\r\n";
    const std::string summary =
        "S: * 1 FETCH (UID 5 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" ENVELOPE (\"Mon, 01 Jan 2024 "
        "10:00:00 +0000\" \"Weekly deals\" ((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL ((NIL NIL \"dana\" "
        "\"example.test\")) NIL NIL NIL \"<deals-5@shop.example>\") BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" "
        "\"utf-8\") NIL NIL \"7BIT\" 24 1 NIL NIL NIL NIL))\n"
        "S: $ OK Fetch completed\n";
    const std::string nothing = "S: $ OK Fetch completed\n";
    const std::vector<std::string> scripts = {
        // First start: nothing to catch up; after the notice UID 5 is fetched, decided and moved,
        // and the reply to the MOVE is held back until the client gives up the connection.
        kGreeting + kLogin + kList + select(5) + select(6) + kSummaryFetch + summary + rawFetchOfFive(raw) +
            "C: $ UID MOVE 5 \"Archive\"\n" + kClosed,
        idle(5, "S: * 5 EXISTS\n"),
        // Second start: UID 5 is not in INBOX any more (settling), nor anything to catch up.
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + nothing + kSummaryFetch + nothing + kClosed,
        idle(6, ""),
        // Third start: only the catch-up.
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + nothing + kClosed,
        idle(6, ""),
    };
    test::PeerWorld world(scripts, 5);
    auto& [peer, trust, h, account] = world;
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Weekly promotion")));
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    const fs::path pendingFile = *folder / PendingArchiveMoves::kFileName;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.await<TriageEvent::Decided>(account.id));
    ASSERT_TRUE(test::eventually([&] {
        for (auto& line : peer.received(0))
            if (line.find("UID MOVE 5") != std::string::npos) return true;
        return false;
    }));
    // The move is on the wire, and kept beside the log, privately.
    ASSERT_TRUE(fs::exists(pendingFile));
    struct stat st {};
    ASSERT_EQ(::stat(pendingFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    h.agent().stopMonitoring(account.id);
    EXPECT_TRUE(h.logEntries().empty());
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 5u);

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 15s));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    h.agent().stopMonitoring(account.id);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].decision);
    EXPECT_FALSE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].subject, "Weekly deals");
    EXPECT_EQ(entries[0].messageId, "<deals-5@shop.example>");
    EXPECT_EQ(entries[0].reasoning, "Weekly promotion");
    EXPECT_EQ(entries[0].body, "Big savings this week.\r\n");
    EXPECT_EQ(h.shell().archivedCalls(), 1);
    EXPECT_FALSE(fs::exists(pendingFile));
    EXPECT_TRUE(h.agent().hasProcessedMessageId("<deals-5@shop.example>"));

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    h.agent().stopMonitoring(account.id);
    EXPECT_EQ(h.logEntries().size(), 1u);
    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_TRUE(peer.waitForScripts(scripts.size()));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// The same with the connection dropped before the MOVE's reply: the reconnection settles it.
TEST(ArchiveMoveRecovery, AConnectionDroppedBeforeTheReplyToAMoveRecordsTheEntryAfterReconnecting) {
    const std::vector<std::string> scripts = {
        kGreeting + kLogin + kList + select(5) + select(6) + dealsWhoseMoveBreaks("<deals-6@shop.example>").movingBreaks,
        idle(5, "S: * 5 EXISTS\n"),
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + "S: $ OK Fetch completed\n" + kSummaryFetch +
            "S: $ OK Fetch completed\n" + kClosed,
        idle(6, ""),
    };
    test::PeerWorld world(scripts, 5);
    auto& [peer, trust, h, account] = world;
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.await<TriageEvent::Reconnecting>(account.id));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 15s));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    h.agent().stopMonitoring(account.id);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].decision);
    EXPECT_FALSE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].messageId, "<deals-6@shop.example>");
    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_TRUE(peer.waitForScripts(scripts.size()));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// The server drops the connection at every MOVE of UID 5 and does not move it: the first loss
// puts it back, the second in a row makes it the message's own failure. The settling of its move
// at the next start records it as failed, with the loss's text, and it is not decided again.
TEST(ArchiveMoveRecovery, AMoveThatLosesTheConnectionTwiceInARowIsRecordedAsFailedAndPassed) {
    const auto [summary, movingBreaks] = dealsWhoseMoveBreaks("<deals-7@shop.example>");
    const std::vector<std::string> scripts = {
        // The catch-up takes UID 5; its move breaks the connection.
        kGreeting + kLogin + kList + select(6) + movingBreaks,
        idle(6, ""),
        // The move did not happen (settling), so the catch-up takes it again; it breaks again.
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + summary + movingBreaks,
        idle(6, ""),
        // Still in INBOX: recorded as failed; nothing to catch up.
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + summary + kClosed,
        idle(6, ""),
    };
    test::PeerWorld world(scripts, 5);
    auto& [peer, trust, h, account] = world;
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
    const auto failure = awaitDealsFailure(h);
    ASSERT_TRUE(failure);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    h.agent().stopMonitoring(account.id);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].decision);
    EXPECT_TRUE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].messageId, "<deals-7@shop.example>");
    EXPECT_NE(entries[0].errorMessage.value_or("").find("closed by server"), std::string::npos)
        << entries[0].errorMessage.value_or("");
    EXPECT_EQ(failure->as<TriageEvent::Error>()->message, "Triage failed for 'Deals': " + entries[0].errorMessage.value_or(""));
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    // The second loss backs off further; the third start is a working one.
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2, 4}));
    EXPECT_FALSE(fs::exists(*folder / PendingArchiveMoves::kFileName));
    EXPECT_TRUE(peer.waitForScripts(scripts.size()));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// As above, while the log file cannot be written (a file mounted over it, as root): the verdict of
// the given-up move is kept with the move, so the next start records it as failed once writing
// works, and the message is neither decided nor moved again.
TEST(ArchiveMoveRecovery, AGivenUpMoveWhoseFailedEntryTheLogRefusesIsNotDecidedAgain) {
    const auto [summary, movingBreaks] = dealsWhoseMoveBreaks("<deals-8@shop.example>");
    const std::vector<std::string> scripts = {
        kGreeting + kLogin + kList + select(6) + movingBreaks,
        idle(6, ""),
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + summary + movingBreaks,
        idle(6, ""),
        // Given up; its failed entry cannot be written. The retry waits until the stop.
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + summary + kClosed,
        idle(6, ""),
        // The next start, with the log writable: the kept verdict is recorded; the catch-up from
        // the stored mark finds the message handled.
        kGreeting + kLogin + kList + select(6) + kSummaryFetch + summary + kSummaryFetch + summary + kClosed,
        idle(6, ""),
    };
    test::PeerWorld world(scripts, 5);
    auto& [peer, trust, h, account] = world;
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));
    h.sleeper().holdFrom(2);  // the two reconnections go; the retry of the settling waits
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    const auto earlier = ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "Sender", {}, "Earlier", "",
                                                  false, "Personal", false, std::nullopt, std::string("<earlier@example.test>"),
                                                  std::nullopt, std::nullopt, std::nullopt);
    h.log().addEntry(earlier);
    const fs::path logFile = *folder / ProcessingLogManager::kFileName;
    test::FileMountedOverItself lockedLog(logFile);
    if (!lockedLog.mounted()) GTEST_SKIP() << lockedLog.error();

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(3));
    h.agent().stopMonitoring(account.id);
    EXPECT_EQ(h.logEntries().size(), 1u);
    PendingArchiveMoves kept([&] { return folder; });
    const auto pending = kept.forAccount(account.id);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].entry.errorOccurred);

    lockedLog.unmount();
    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
    const auto failure = awaitDealsFailure(h);
    ASSERT_TRUE(failure);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));
    h.agent().stopMonitoring(account.id);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subject, "Deals");
    EXPECT_TRUE(entries[0].decision);
    EXPECT_TRUE(entries[0].errorOccurred);
    EXPECT_NE(entries[0].errorMessage.value_or("").find("closed by server"), std::string::npos)
        << entries[0].errorMessage.value_or("");
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    EXPECT_TRUE(kept.forAccount(account.id).empty());
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 6u);
    EXPECT_TRUE(peer.waitForScripts(scripts.size()));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// What the server shows settles each kept move: a message still in INBOX was never moved and is
// triaged again; under a new UIDVALIDITY the move cannot be confirmed and is recorded as failed;
// a move whose entry is in the log already is only forgotten.
TEST(ArchiveMoveRecovery, KeptMovesAreSettledFromWhatTheServerShows) {
    EngineHarness h;
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("welcome"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("never moved"));
    const auto alice = h.addAccount("alice", "alicepw", 2);
    h.server().deliver("bob", "INBOX", DovecotServer::makeMessage("renumbered"));
    const auto bob = h.addAccount("bob", "bobpw", 2);
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    PendingArchiveMoves kept([&] { return folder; });
    const auto entry = [&](const std::string& subject, const std::string& messageId) {
        return ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "Sender", {}, subject, "body", true,
                                        "Newsletter", false, std::nullopt, messageId, "llama_pipeline", std::nullopt,
                                        std::nullopt);
    };
    kept.add({alice.id, 2, 0, entry("never moved", "<never@example.test>")});
    kept.add({bob.id, 2, 4000000000u, entry("renumbered", "<renumbered@example.test>")});
    const auto recorded = entry("recorded already", "<recorded@example.test>");
    h.log().addEntry(recorded);
    kept.add({bob.id, 9, 0, recorded});

    h.agent().startMonitoring(alice.id);
    h.agent().startMonitoring(bob.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 3; }, 20s));
    EXPECT_TRUE(test::eventually([&] { return kept.forAccount(alice.id).empty() && kept.forAccount(bob.id).empty(); }));
    h.agent().stopAllMonitoring();

    // Alice's message was triaged anew (the scripted decision keeps it) and stays.
    ASSERT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.decisions().calls()[0].subject, "never moved");
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), 2u);
    std::map<std::string, ProcessingLogEntry> bySubject;
    for (auto& e : h.logEntries()) bySubject.emplace(e.subject, e);
    ASSERT_EQ(bySubject.size(), 3u);
    EXPECT_FALSE(bySubject.at("never moved").decision);
    EXPECT_TRUE(bySubject.at("renumbered").decision);
    EXPECT_TRUE(bySubject.at("renumbered").errorOccurred);
    EXPECT_EQ(bySubject.at("renumbered").errorMessage, std::string(MonitorLoop::kUnconfirmedMoveMessage));
    EXPECT_EQ(bySubject.at("recorded already").id, recorded.id);
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    EXPECT_FALSE(fs::exists(*folder / PendingArchiveMoves::kFileName));
}

// A helper process triages the message and is killed by its on-archived callback, which runs
// after the move and before the log write; it also leaves a half-written log beside the log. The
// next start, here, records the entry once and removes what the killed write left.
TEST(ArchiveMoveRecovery, AProcessKilledBetweenTheMoveAndTheLogWriteHasItsEntryWrittenAtTheNextStart) {
    EngineHarness h;
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("welcome"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Weekly deals", "Big savings this week."));
    const auto alice = h.addAccount("alice", "alicepw", 2);
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    const fs::path pendingFile = *folder / PendingArchiveMoves::kFileName;

    auto helper = test::Subprocess::start({VT_ENGINE_HELPER, h.defaultsFile().string(), alice.id.string()});
    const auto exit = helper.wait(60s);
    ASSERT_TRUE(exit);
    ASSERT_EQ(*exit, 128 + SIGKILL) << "the helper should have died in its on-archived callback";
    ASSERT_EQ(h.server().messages("alice", "Archive").size(), 1u);
    ASSERT_EQ(h.server().messages("alice", "INBOX").size(), 1u);
    EXPECT_TRUE(h.logEntries().empty());
    ASSERT_TRUE(fs::exists(pendingFile));
    const fs::path halfWritten = *folder / ".processing-log.json.tmp-K1ll3d";
    test::writeTextFile(halfWritten, "{\n  \"entries\": [\n    {\n      \"body\": \"Big sav");
    // And one the kill caught before its first byte, named by the killed writer.
    const fs::path justMade =
        *folder / ("." + std::string(PendingArchiveMoves::kFileName) + ".tmp-" + std::to_string(helper.pid()) + "-Ab12Cd");
    test::writeTextFile(justMade, "");

    auto& agent = h.agent();  // the next start of the engine
    EXPECT_FALSE(fs::exists(halfWritten));
    EXPECT_FALSE(fs::exists(justMade));
    agent.startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].decision);
    EXPECT_FALSE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].subject, "Weekly deals");
    EXPECT_EQ(entries[0].reasoning, "Promotion");
    EXPECT_EQ(entries[0].body, "Big savings this week.\r\n");
    EXPECT_FALSE(fs::exists(pendingFile));
    EXPECT_EQ(h.decisions().callCount(), 0u);
    EXPECT_EQ(h.shell().archivedCalls(), 1);

    // Once only: later starts and later mail add nothing for it.
    agent.stopMonitoring(alice.id);
    agent.startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("after the restart"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
    EXPECT_EQ(h.logEntries()[1].subject, "Weekly deals");
    EXPECT_EQ(h.logEntries()[0].subject, "after the restart");
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), 2u);
}

}  // namespace
}  // namespace vt
