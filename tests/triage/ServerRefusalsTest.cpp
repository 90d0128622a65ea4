// A server that refuses commands for a while, scripted: a summary fetch or a raw fetch answered NO
// or BAD, a SELECT refused after a new-mail notice. The refusal is the command's: no entry, and
// the messages are decided once the server answers, on the back-off's timer, with no new mail.
// Only a UID the server refuses alone, every time, while it answers for other UIDs, is recorded as
// failed, once, after at least three refusals over at least ten minutes of the back-off clock. An
// archive move refused for now keeps its decision and goes again after the pause, on the same terms.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace vt {
namespace {

using test::kGreeting;
using test::kList;
using test::kLogin;
using namespace std::chrono_literals;

const std::string kBusyClosed = "T: $ LOGOUT\nE\n";

std::string busySelect(int uidNext) { return test::selectInbox(uidNext, 2); }

// The watch stays up until the stop ends it; `whileIdle` comes right after IDLE starts.
std::string busyWatch(int uidNext, const std::string& whileIdle = "") {
    return test::idleStart(uidNext, 2) + whileIdle +
           "C: DONE\n"
           "S: $ OK Idle completed\n"
           "E\n";
}

std::string busySummaryFetch(const std::string& range) {
    return "C: $ UID FETCH " + range + " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n";
}

std::string busySummaryOf(int uid) {
    return "S: * " + std::to_string(uid - 4) + " FETCH (UID " + std::to_string(uid) +
           " FLAGS () INTERNALDATE \"01-Mar-2024 10:00:00 +0000\" ENVELOPE (NIL \"Message " + std::to_string(uid) +
           "\" ((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<m" + std::to_string(uid) +
           "@shop.example>\"))\n";
}

std::string busySummaryReply(int uid) { return busySummaryFetch(std::to_string(uid)) + busySummaryOf(uid) + "S: $ OK Fetch completed\n"; }

std::string busyRawReply(int uid) {
    const std::string raw = "Subject: Message " + std::to_string(uid) + "\r\nMessage-ID: <m" + std::to_string(uid) +
                            "@shop.example>\r\n\r\nHello.\r\n";
    return "C: $ UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])\n"
           "S: * " + std::to_string(uid - 4) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw + ")\r\n") + "\n"
           "S: $ OK Fetch completed\n";
}

std::string busyRefused(const std::string& command, const std::string& refusal) { return command + "S: $ " + refusal + "\n"; }

std::string busyRawFetch(int uid) { return "C: $ UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])\n"; }

// The pauses of the retries on the back-off's timer (2, 4, … 60 s) until ten minutes or more have
// passed since the first refusal.
std::vector<double> busyRetriesOverTenMinutes() {
    std::vector<double> pauses;
    for (int attempt = 1; std::accumulate(pauses.begin(), pauses.end(), 0.0) < MonitorLoop::kRefusedForSeconds; ++attempt)
        pauses.push_back(attempt >= 6 ? 60.0 : static_cast<double>(1 << attempt));
    return pauses;
}

// INBOX holds UIDs 5 and 6 (UIDNEXT 7) beyond the account's mark 5. The catch-up's summary fetch
// is refused, and so is each UID asked for alone; after the pause the server answers. In one case
// the raw fetch of UID 5 is refused once more while UID 6's is answered.
TEST(ServerRefusals, ARefusedSummaryFetchLeavesNoEntryAndTheMessagesAreDecidedOnceTheServerAnswers) {
    struct Case {
        const char* name;
        std::string refusal;
        bool rawRefusedOnce = false;
    };
    const std::vector<Case> cases = {
        {"unavailable", "NO [UNAVAILABLE] Temporary failure"},
        {"server bug", "NO [SERVERBUG] Internal error occurred. Refer to server log for more information."},
        {"lock timed out", "NO Mailbox lock timed out"},
        {"bad", "BAD [SERVERBUG] Internal error"},
        {"raw fetch refused too", "NO [UNAVAILABLE] Temporary failure", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = kGreeting + kLogin + kList + busySelect(7) + busyRefused(busySummaryFetch("5:6"), c.refusal) +
                             busyRefused(busySummaryFetch("5"), c.refusal) + busyRefused(busySummaryFetch("6"), c.refusal) +
                             // after the pause: the two put off, each on its own
                             busySelect(7) + busySummaryReply(5) + busySummaryReply(6);
        if (c.rawRefusedOnce)
            script += busyRefused(busyRawFetch(5), c.refusal) + busyRawReply(6) + busySelect(7) + busySummaryReply(5) + busyRawReply(5);
        else
            script += busyRawReply(5) + busyRawReply(6);
        script += kBusyClosed;
        test::PeerWorld world({script, busyWatch(7)}, 5);
        auto& [peer, trust, h, account] = world;
        h.sleeper().holdFrom(0);

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // the start's
        ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // the loop's, with the rest put off
        ASSERT_TRUE(h.sleeper().waitForSleeps(1));
        // Refused, not failed: nothing in the log, nothing decided, the mark where it was.
        EXPECT_TRUE(h.logEntries().empty());
        EXPECT_EQ(h.decisions().callCount(), 0u);
        EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 5u);
        EXPECT_EQ(h.statusOf(account.id), MonitoringState::Status::connected());

        h.sleeper().resume();
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
        ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 7u; }));
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        for (const auto& entry : h.logEntries()) {
            EXPECT_FALSE(entry.errorOccurred) << entry.subject << ": " << entry.errorMessage.value_or("");
            EXPECT_FALSE(entry.decision);
        }
        auto calls = h.decisions().calls();
        std::vector<std::string> subjects;
        for (const auto& call : calls) subjects.push_back(call.subject);
        std::sort(subjects.begin(), subjects.end());
        EXPECT_EQ(subjects, (std::vector<std::string>{"Message 5", "Message 6"}));
        EXPECT_EQ(h.sleeper().delays(), c.rawRefusedOnce ? (std::vector<double>{2, 4}) : (std::vector<double>{2}));
        EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
        EXPECT_EQ(h.count<TriageEvent::Error>(account.id), 0u);
        EXPECT_EQ(peer.connectionCount(), 2u);
        EXPECT_TRUE(peer.waitForScripts(2));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// The server refuses UID 5 alone, every time, and answers for UID 6 and, when nothing else is
// asked for, for UID 4 beside it. UID 6 is decided at once; UID 5 is recorded as failed once, with
// the server's words, at the first retry ten minutes or more after its first refusal.
TEST(ServerRefusals, AUidRefusedAloneEveryTimeIsRecordedOnceAfterTenMinutes) {
    const std::string refusal = "NO [SERVERBUG] Internal error occurred. Refer to server log for more information.";
    const std::vector<double> expected = busyRetriesOverTenMinutes();
    ASSERT_GE(expected.size(), static_cast<std::size_t>(MonitorLoop::kRefusalsBeforeFailure));

    std::string script = kGreeting + kLogin + kList + busySelect(7) + busyRefused(busySummaryFetch("5:6"), refusal) +
                         busyRefused(busySummaryFetch("5"), refusal) + busySummaryReply(6) + busyRawReply(6);
    for (std::size_t round = 0; round < expected.size(); ++round)
        script += busySelect(7) + busyRefused(busySummaryFetch("5"), refusal) + busySummaryFetch("4") + "S: $ OK Fetch completed\n";
    script += kBusyClosed;
    test::PeerWorld world({script, busyWatch(7)}, 5);
    auto& [peer, trust, h, account] = world;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 30s));
    const auto recordedAfter = h.sleeper().delays();
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_EQ(recordedAfter, expected);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].subject, "Message 6");
    EXPECT_FALSE(entries[1].errorOccurred);
    EXPECT_TRUE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].errorMessage, "Fetching messages failed: [SERVERBUG] Internal error occurred. Refer to server log "
                                       "for more information.");
    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.count<TriageEvent::Error>(account.id), 1u);
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// After a new-mail notice the SELECT is refused (a mailbox lock that timed out): the notice is not
// lost; after the pause the SELECT goes again and the message is decided, with no other delivery.
TEST(ServerRefusals, ASelectRefusedAfterANoticeIsTriedAgainAfterThePause) {
    const std::string script = kGreeting + kLogin + kList + busySelect(6) +
                               busyRefused("C: $ SELECT \"INBOX\"\n", "NO [UNAVAILABLE] Timeout while waiting for lock") +
                               busySelect(7) + busySummaryReply(6) + busyRawReply(6) + kBusyClosed;
    test::PeerWorld world({script, busyWatch(6, "S: * 2 EXISTS\n")}, 6);
    auto& [peer, trust, h, account] = world;
    test::LogCapture log;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_TRUE(log.contains("Failed to get uidNext after IDLE event")) << log.joined();
    EXPECT_EQ(h.logEntries()[0].subject, "Message 6");
    EXPECT_FALSE(h.logEntries()[0].errorOccurred);
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2}));
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// UID 5 (UIDNEXT 6) beyond the account's mark 5, decided to go to the archive: its summary, its
// raw message and then `moving`, the commands of the move with their replies.
std::string busyArchiving(const std::string& moving) {
    return busySelect(6) + busySummaryFetch("5*") + busySummaryOf(5) + "S: $ OK Fetch completed\n" + busyRawReply(5) + moving;
}

const std::string kBusyMove = "C: $ UID MOVE 5 \"Archive\"\n";
const std::string kBusyMoved = kBusyMove + "S: * OK [COPYUID 9 5 1] Moved\nS: * 1 EXPUNGE\nS: $ OK Move completed\n";
// A server without MOVE: COPY, then the flag, then UID EXPUNGE.
const std::string kBusyLoginWithoutMove =
    "C: $ LOGIN \"dana\" \"pw\"\n"
    "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ UIDPLUS] Logged in\n";
const std::string kBusyCopy = "C: $ UID COPY 5 \"Archive\"\n";
const std::string kBusyFlag = "C: $ UID STORE 5 +FLAGS.SILENT (\\Deleted)\n";
const std::string kBusyCopiedAndExpunged = kBusyCopy + "S: $ OK [COPYUID 9 5 1] Copy completed\n" + kBusyFlag +
                                           "S: $ OK Store completed\n"
                                           "C: $ UID EXPUNGE 5\n"
                                           "S: * 1 EXPUNGE\n"
                                           "S: $ OK Expunge completed\n";

// The server refuses the archive move of a message decided to go. A refusal for now (a locked
// mailbox, a server in trouble) of the MOVE, or of the COPY that stands in for it, keeps the
// decision and the message in the inbox; after the pause the move goes again, without asking the
// model again, and the message is archived with no error entry. A refusal that lasts (the archive
// folder gone), and one that comes after the COPY was made, are recorded as failed at once.
TEST(ServerRefusals, AnArchiveMoveRefusedForNowIsMadeAfterThePauseWithTheDecisionMadeBefore) {
    struct Case {
        const char* name;
        std::string login;
        std::string refused;  // the first attempt's move
        std::string made;     // the second attempt's, when there is one
    };
    const std::string inUse = "NO [INUSE] Mailbox is locked by another process";
    const std::vector<Case> cases = {
        {"mailbox in use", kLogin, busyRefused(kBusyMove, inUse), kBusyMoved},
        {"unavailable", kLogin, busyRefused(kBusyMove, "NO [UNAVAILABLE] Temporary failure"), kBusyMoved},
        {"server bug", kLogin,
         busyRefused(kBusyMove, "NO [SERVERBUG] Internal error occurred. Refer to server log for more information."),
         kBusyMoved},
        {"copy refused by a server without MOVE", kBusyLoginWithoutMove, busyRefused(kBusyCopy, inUse), kBusyCopiedAndExpunged},
        {"archive folder gone", kLogin, busyRefused(kBusyMove, "NO [TRYCREATE] Mailbox doesn't exist: Archive"), ""},
        {"flag refused after the copy", kBusyLoginWithoutMove,
         kBusyCopy + "S: $ OK [COPYUID 9 5 1] Copy completed\n" + busyRefused(kBusyFlag, inUse), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool passing = !c.made.empty();
        std::string script = kGreeting + c.login + kList + busyArchiving(c.refused);
        if (passing) script += busyArchiving(c.made);
        script += kBusyClosed;
        test::PeerWorld world({script, busyWatch(6)}, 5);
        auto& [peer, trust, h, account] = world;
        h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
        ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 6u; }));
        if (passing) {
            ASSERT_TRUE(test::eventually([&] { return h.shell().archivedCalls() == 1; }));
        }
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        const auto entry = h.logEntries().front();
        EXPECT_EQ(entry.subject, "Message 5");
        EXPECT_TRUE(entry.decision);
        EXPECT_EQ(entry.errorOccurred, !passing) << entry.errorMessage.value_or("");
        EXPECT_EQ(h.decisions().callCount(), 1u);
        EXPECT_EQ(h.count<TriageEvent::Decided>(account.id), 1u);
        EXPECT_EQ(h.shell().archivedCalls(), passing ? 1 : 0);
        // The refusal for now is told once, in the server's words; so is a failure.
        EXPECT_EQ(h.count<TriageEvent::Error>(account.id), 1u);
        EXPECT_EQ(h.sleeper().delays(), passing ? (std::vector<double>{2}) : (std::vector<double>{}));
        EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
        EXPECT_EQ(peer.connectionCount(), 2u);
        EXPECT_TRUE(peer.waitForScripts(2));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// A move the server refuses for now every time is recorded as failed once, with the server's
// words, at the first retry ten minutes or more after the first refusal; the model decides once.
TEST(ServerRefusals, AnArchiveMoveRefusedEveryTimeIsRecordedOnceAfterTenMinutes) {
    const std::string refusal = "NO [INUSE] Mailbox is locked by another process";
    const std::vector<double> expected = busyRetriesOverTenMinutes();
    std::string script = kGreeting + kLogin + kList;
    for (std::size_t round = 0; round <= expected.size(); ++round) script += busyArchiving(busyRefused(kBusyMove, refusal));
    script += kBusyClosed;
    test::PeerWorld world({script, busyWatch(6)}, 5);
    auto& [peer, trust, h, account] = world;
    h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 30s));
    ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 6u; }));
    const auto recordedAfter = h.sleeper().delays();
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_EQ(recordedAfter, expected);
    const auto entry = h.logEntries().front();
    EXPECT_TRUE(entry.decision);
    EXPECT_TRUE(entry.errorOccurred);
    EXPECT_NE(entry.errorMessage.value_or("").find("[INUSE] Mailbox is locked by another process"), std::string::npos)
        << entry.errorMessage.value_or("");
    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.count<TriageEvent::Decided>(account.id), 1u);
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

}  // namespace
}  // namespace vt
