// The ways a monitored account's connections fail for real users, injected from outside: the
// server ends the command connection while IDLE stays up; the command connection goes silent
// (a relay stops passing its bytes, closing nothing); a message whose structure is nested beyond
// what the parser takes; a decision failure whose text reads like a connection's; a message whose
// fetch breaks the connection every time; a message whose text or summary the link gives up, once,
// every time, or every time with no other message to serve; a message sent far larger than the
// server announced it.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/DovecotServer.h"
#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TcpRelay.h"
#include "fixtures/TlsImapRelay.h"
#include "fixtures/TestSupport.h"
#include "triage/IMAPClient.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using test::ScriptedDecisionMaker;
using namespace std::chrono_literals;

EngineHarness::Options faultHarnessOptions() {
    EngineHarness::Options options;
    options.server.extraConfig = {"verbose_proctitle = yes"};
    options.server.rawlog = true;
    return options;
}

bool isArchived(DovecotServer& server, std::string_view subject) {
    auto inArchive = server.messages("alice", "Archive");
    return std::any_of(inArchive.begin(), inArchive.end(), [&](const auto& m) { return m.contains(subject); });
}

// The first log entry of the message titled `subject`; nullopt when there is none.
std::optional<ProcessingLogEntry> entryAbout(EngineHarness& h, std::string_view subject) {
    const auto entries = h.logEntries();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.subject == subject; });
    if (found == entries.end()) return std::nullopt;
    return *found;
}

// The logins of alice's sessions so far. The server's log of a session starts after its login:
// each command connection lists the mailboxes once, each watch examines INBOX once.
std::size_t loginCount(DovecotServer& server) {
    auto lines = server.clientLines("alice");
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" LIST \"\" ") != std::string::npos || line.find(" EXAMINE ") != std::string::npos;
    }));
}

TEST(ConnectionFaults, CommandConnectionClosedUnderIdleReconnectsAndCatchesUp) {
    EngineHarness h(faultHarnessOptions());
    h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("Deals"));
    auto alice = h.addAccount("alice", "alicepw");
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));  // the start's
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));  // the loop's, after its catch-up

    // The server's process of the command connection ends; the watch's stays.
    ASSERT_TRUE(test::eventually([&] { return h.server().killSessions("alice", false) == 1; }, 20s));
    std::this_thread::sleep_for(200ms);
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals of the week"));

    EXPECT_TRUE(test::eventually([&] { return isArchived(h.server(), "Deals of the week"); }, 60s));
    h.agent().stopMonitoring(alice.id);
    h.drainEvents();
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(alice.id), 1u);
}

// Through a relay whose first connection (the command connection) the test freezes.
struct FrozenRelayWorld {
    static constexpr auto kRenewal = 1000ms;
    static constexpr auto kReadTimeout = 2000ms;

    FrozenRelayWorld() : h(options()), relay(h.server().port()) {
        h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("Deals"));
        account = h.addAccountAt("127.0.0.1", relay.port(), "alice", "alicepw");
    }
    static EngineHarness::Options options() {
        EngineHarness::Options o;
        o.makeClient = [](const std::string& host, std::uint16_t port) {
            MailServerSession::Options session;
            session.timeouts.read = kReadTimeout;
            IdleSettings idle;
            idle.renewalInterval = kRenewal;
            return std::make_shared<IMAPClient>(host, port, session, idle);
        };
        return o;
    }

    // Starts the account's monitor; whether both its connections (commands, then the watch) came up.
    bool startMonitoring() {
        h.agent().startMonitoring(account.id);
        return h.await<TriageEvent::Connected>(account.id) && h.await<TriageEvent::Connected>(account.id);
    }

    EngineHarness h;
    test::TcpRelay relay;
    EmailAccount account;
};

TEST(ConnectionFaults, SilentCommandConnectionIsFoundOutWithoutACommand) {
    FrozenRelayWorld world;
    auto& h = world.h;
    ASSERT_TRUE(world.startMonitoring());
    ASSERT_EQ(world.relay.connectionCount(), 2u);  // commands, then the watch

    world.relay.freeze(0);
    // Nothing is asked of the frozen connection: the keep-alive alone finds it out, within the
    // watch's renewal interval and the read time-out.
    EXPECT_TRUE(h.await<TriageEvent::Reconnecting>(world.account.id, 20s));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(world.account.id, 20s));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals after the freeze"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(h.server(), "Deals after the freeze"); }, 30s));
    h.agent().stopMonitoring(world.account.id);
}

TEST(ConnectionFaults, MailArrivingWhileTheCommandConnectionIsSilentIsArchived) {
    FrozenRelayWorld world;
    auto& h = world.h;
    ASSERT_TRUE(world.startMonitoring());

    // The new-mail notice comes at once on the watch; the command connection does not answer.
    world.relay.freeze(0);
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals during the freeze"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(h.server(), "Deals during the freeze"); }, 30s));
    h.agent().stopMonitoring(world.account.id);
}

// 70 multiparts, one inside the other, around one line of text.
std::string nestedMessage(std::string_view subject, int depth) {
    std::string m = "From: Sender <sender@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " +
                    std::string(subject) +
                    "\r\nMessage-ID: <nested-" + std::to_string(depth) +
                    "@example.test>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
    std::string tail;
    for (int level = 0; level < depth; ++level) {
        const std::string boundary = "b" + std::to_string(level);
        m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n";
        tail = "\r\n--" + boundary + "--\r\n" + tail;
    }
    m += "Content-Type: text/plain; charset=utf-8\r\n\r\nDeep inside.\r\n";
    return m + tail;
}

TEST(ConnectionFaults, DeeplyNestedMessageCostsOneEntryAndNoReconnection) {
    EngineHarness h(faultHarnessOptions());
    h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("Deals"));
    auto alice = h.addAccount("alice", "alicepw");
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    const std::size_t loginsBefore = loginCount(h.server());

    h.server().deliver("alice", "INBOX", nestedMessage("Nested seventy deep", 70));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals after the nest"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(h.server(), "Deals after the nest"); }, 60s));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() >= 2; }, 20s));
    // The loop goes on watching: a later message is archived too, and still nobody logged in
    // again (the back-off clock here lets every reconnection through at once, so a storm of them
    // would have shown by now).
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals much later"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(h.server(), "Deals much later"); }, 60s));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() >= 3; }, 20s));
    h.agent().stopMonitoring(alice.id);

    auto entries = h.logEntries();
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.subject == "Nested seventy deep"; }), 1)
        << entries.size();
    // Decided, or failed with the reason.
    const auto nested = entryAbout(h, "Nested seventy deep");
    ASSERT_TRUE(nested);
    if (nested->errorOccurred) {
        EXPECT_FALSE(nested->errorMessage.value_or("").empty());
    } else {
        const auto calls = h.decisions().calls();
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.subject == "Nested seventy deep"; }));
    }
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(alice.id), 0u);
    EXPECT_EQ(loginCount(h.server()), loginsBefore);
}

TEST(ConnectionFaults, DecisionFailureThatReadsLikeAConnectionsIsTheMessagesOwn) {
    EngineHarness h;
    // A model kept under ~/videofiles/: the path holds "eof".
    h.decisions().script(ScriptedDecisionMaker::throwing(
        Error("The model could not be loaded", "LlamaError.modelLoadFailed(/home/dana/videofiles/qwen.gguf)")));
    h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("Deals"));
    auto alice = h.addAccount("alice", "alicepw");
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Model trouble"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals next"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(h.server(), "Deals next"); }, 30s));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() >= 2; }, 20s));
    h.agent().stopMonitoring(alice.id);

    const auto failed = entryAbout(h, "Model trouble");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->errorOccurred);
    EXPECT_EQ(failed->errorMessage, "The model could not be loaded");
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(alice.id), 0u);
    EXPECT_EQ(h.decisions().callCount(), 2u);
}

// Scripts of the scripted server for INBOX with UIDs 5 and 6 (UIDNEXT 7).
const std::string kFaultSelect = test::selectInbox(7, 2);
// The watch stays up until the reconnection or the stop ends it.
const std::string kFaultWatch = test::idleStart(7, 2) +
                                "C: DONE\n"
                                "S: $ OK Idle completed\n"
                                "E\n";

// `position`: its sequence number (default: UID 5 is the first message).
std::string faultSummary(int uid, const std::string& subject, int position = 0) {
    if (position == 0) position = uid - 4;
    return "S: * " + std::to_string(position) + " FETCH (UID " + std::to_string(uid) + " FLAGS () ENVELOPE (NIL \"" +
           subject + "\" ((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<m" +
           std::to_string(uid) + "@shop.example>\"))\n";
}

// The raw text of a message of faultSummary().
std::string faultRaw(int uid, const std::string& subject) {
    return "Subject: " + subject + "\r\nMessage-ID: <m" + std::to_string(uid) + "@shop.example>\r\n\r\nAll well.\r\n";
}

// The raw fetch of a message of faultSummary(), answered.
std::string faultBody(int uid, const std::string& subject) {
    const std::string raw = faultRaw(uid, subject);
    return "C: $ UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])\n"
           "S: * " + std::to_string(uid - 4) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
           std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw + ")\r\n") + "\n"
           "S: $ OK Fetch completed\n";
}

// UID 6's summary alone, its raw fetch, and the stop.
std::string faultFineSix() {
    return "C: $ UID FETCH 6 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" + faultSummary(6, "Fine") +
           "S: $ OK Fetch completed\n" + faultBody(6, "Fine") +
           "T: $ LOGOUT\n"
           "E\n";
}

const std::string kFaultFetchBoth = "C: $ UID FETCH 5:6 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n";

// The scripted server drops the connection whenever UID 5 is fetched; UID 6 is fine.
TEST(ConnectionFaults, MessageThatBreaksTheConnectionTwiceInARowIsRecordedAndPassed) {
    const std::string breaking = test::kGreeting + test::kLogin + test::kList + kFaultSelect + kFaultFetchBoth +
                                 faultSummary(5, "Breaks it") + faultSummary(6, "Fine") +
                                 "S: $ OK Fetch completed\n"
                                 "C: $ UID FETCH 5 (UID BODY.PEEK[])\n"
                                 "X\n";
    const std::string last = test::kGreeting + test::kLogin + test::kList + kFaultSelect + faultFineSix();
    test::PeerWorld world({breaking, kFaultWatch, breaking, kFaultWatch, last, kFaultWatch}, 5);
    auto& [peer, trust, h, account] = world;
    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.decisions().callCount() == 1; }, 20s));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 10s));
    h.agent().stopMonitoring(account.id);

    const auto failed = entryAbout(h, "Breaks it");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->errorOccurred);
    EXPECT_NE(failed->errorMessage.value_or("").find("closed by server"), std::string::npos) << failed->errorMessage.value_or("");
    EXPECT_EQ(h.decisions().calls().at(0).subject, "Fine");
    // The second loss of the same message backs off further instead of starting at 2 s again.
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2, 4}));
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// An engine without Dovecot whose clients give a response up once nothing of it came for `read`.
EngineHarness::Options faultPeerOptions(std::chrono::milliseconds read) {
    EngineHarness::Options options = test::PeerWorld::withoutDovecot();
    options.makeClient = [read](const std::string& host, std::uint16_t port) {
        MailServerSession::Options session;
        session.timeouts.read = read;
        return std::make_shared<IMAPClient>(host, port, session);
    };
    return options;
}

// The summary of `uid` alone, asked for and answered.
std::string faultSummaryAlone(int uid, const std::string& subject) {
    return "C: $ UID FETCH " + std::to_string(uid) + " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
           faultSummary(uid, subject) + "S: $ OK Fetch completed\n";
}

// The link goes dead (nothing comes for the read time-out, nothing is closed) or too slow to count
// as one (a byte every 100 ms) while UID 5 is fetched, on two connections in a row: neither is the
// message's failure, as a server that closes the connection on it each time would be. A text given
// up waits until the rest is decided: the next connection decides UID 6 before it asks for UID 5
// again, on the retry after its catch-up. Summaries given up twice in a row are asked for one UID
// at a time. Once the link carries them both messages are decided once each, and nothing is
// recorded as failed.
TEST(ConnectionFaults, AMessageWhoseFetchTheLinkGivesUpTwiceInARowIsDecidedOnceTheLinkCarriesIt) {
    const std::string start = test::kGreeting + test::kLogin + test::kList + kFaultSelect;
    const std::string summaries = kFaultFetchBoth + faultSummary(5, "Slow link") + faultSummary(6, "Fine") +
                                  "S: $ OK Fetch completed\n";
    const std::string bodyAsked = "C: $ UID FETCH 5 (UID BODY.PEEK[])\nQ\n";
    const std::string silence = "W: 4000\n";
    const std::string raw = faultRaw(5, "Slow link");
    const std::string trickle = "S: * 1 FETCH (UID 5 BODY[] {" + std::to_string(raw.size()) + "}\nP: 100 " +
                                raw.substr(0, raw.find('\r')) + "\n";
    const std::string end = "T: $ LOGOUT\nE\n";
    // After the first give-up of its text: UID 6 decided, UID 5 left to the retry, which asks for
    // it (UID 6's body counted against it).
    const std::string sixFirst = start + faultSummaryAlone(6, "Fine") + faultSummaryAlone(5, "Slow link") +
                                 faultBody(6, "Fine") + kFaultSelect + faultSummaryAlone(5, "Slow link") + bodyAsked;
    // After the second: no body came since, so the retry asks for another before UID 5's.
    const std::string fiveLast = start + faultSummaryAlone(5, "Slow link") + kFaultSelect +
                                 faultSummaryAlone(5, "Slow link") +
                                 "C: $ UID FETCH 1:4 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n"
                                 "S: $ OK Fetch completed\n"
                                 "C: $ UID FETCH 6:15 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
                                 faultSummary(6, "Fine") + "S: $ OK Fetch completed\n" + faultBody(6, "Fine") +
                                 faultBody(5, "Slow link") + end;
    struct Row {
        const char* name;
        std::vector<std::string> commands;  // the command connection's scripts, one per connection
        std::vector<std::string> decided;
        std::vector<double> pauses;
    };
    const std::vector<Row> rows = {
        {"its text silenced twice",
         {start + summaries + bodyAsked + silence, sixFirst + silence, fiveLast},
         {"Fine", "Slow link"},
         {2, 2, 2, 4}},
        {"its text silenced, then too slow",
         {start + summaries + bodyAsked + silence, sixFirst + trickle, fiveLast},
         {"Fine", "Slow link"},
         {2, 2, 2, 4}},
        {"its summary silenced twice",
         {start + kFaultFetchBoth + "Q\n" + silence, start + kFaultFetchBoth + "Q\n" + silence,
          start + faultSummaryAlone(5, "Slow link") + faultSummaryAlone(6, "Fine") + faultBody(5, "Slow link") +
              faultBody(6, "Fine") + end},
         {"Slow link", "Fine"},
         {2, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> scripts;
        for (const std::string& commands : row.commands) {
            scripts.push_back(commands);
            scripts.push_back(kFaultWatch);
        }
        test::PeerWorld world(scripts, 5, faultPeerOptions(1s));
        auto& [peer, trust, h, account] = world;
        h.agent().startMonitoring(account.id);
        const bool bothEntered = test::eventually([&] { return h.logEntries().size() == 2; }, 20s);
        h.agent().stopMonitoring(account.id);

        EXPECT_TRUE(bothEntered);
        EXPECT_EQ(h.decisions().subjects(), row.decided);
        for (const auto& entry : h.logEntries()) EXPECT_FALSE(entry.errorOccurred) << entry.subject;
        EXPECT_EQ(h.sleeper().delays(), row.pauses);
        EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// INBOX of the account whose mark is 15: UID 14 ("Old", decided before), UID 15 ("Stuck") and
// UID 16 ("Deals 16"); UID 17 ("Deals 17") arrives later. The summary of `uid` alone, asked for
// and answered.
std::string stuckSummaryAlone(int uid) {
    static const std::map<int, std::pair<std::string, int>> inbox = {
        {14, {"Old", 1}}, {15, {"Stuck", 2}}, {16, {"Deals 16", 3}}, {17, {"Deals 17", 3}}};
    const auto& [subject, position] = inbox.at(uid);
    return "C: $ UID FETCH " + std::to_string(uid) + " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
           faultSummary(uid, subject, position) + "S: $ OK Fetch completed\n";
}

// Its raw fetch and its move to the archive, which leaves INBOX with three messages again.
std::string stuckArchived(int uid) {
    return faultBody(uid, "Deals " + std::to_string(uid)) + "C: $ UID MOVE " + std::to_string(uid) +
           " \"Archive\"\n"
           "S: * OK [COPYUID 9 " + std::to_string(uid) + " 1] Moved\n"
           "S: * 3 EXPUNGE\n"
           "S: $ OK Move completed\n";
}

// UID 15's text is asked for, and the server stops answering: silent from the start, or after
// half of it.
const std::string kStuckSilent = "C: $ UID FETCH 15 (UID BODY.PEEK[])\nQ\nW: 2000\n";
std::string stuckHalfway() {
    const std::string raw = faultRaw(15, "Stuck");
    return "C: $ UID FETCH 15 (UID BODY.PEEK[])\n"
           "S: * 2 FETCH (UID 15 BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw.substr(0, raw.size() / 2)) + "\nQ\nW: 2000\n";
}

// The server stops answering whenever it sends UID 15's text, on every connection, while it sends
// every other message: UIDs 16 and 17 are archived on the connection after the one that hung,
// before UID 15 is asked for again. Each later retry asks for UID 14's text first (its give-up
// counts only once the server sent another body after it), so UID 15 is recorded as failed once,
// with a reason the user can read, at the first retry ten minutes or more after its first give-up
// counted; the stored progress then passes it. A link that dies once in the middle of UID 15 and
// then carries everything costs nothing: UID 15 is decided once, on the next connection.
TEST(ConnectionFaults, ATextTheServerNeverFinishesHoldsBackNoNewMailAndIsRecordedOnceAfterTenMinutes) {
    const auto start = [](int uidNext) {
        return test::kGreeting + test::kLogin + test::kList + test::selectInbox(uidNext, 3);
    };
    const auto watch = [](int uidNext) {
        return test::idleStart(uidNext, 3) + "C: DONE\nS: $ OK Idle completed\nE\n";
    };
    const std::string firstCatchUp = "C: $ UID FETCH 15:16 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
                                     faultSummary(15, "Stuck", 2) + faultSummary(16, "Deals 16", 3) +
                                     "S: $ OK Fetch completed\n";
    // The next connection: its catch-up archives UID 16 and leaves UID 15 to the retry, which
    // asks for it (UID 16's text weighed its give-up).
    const std::string sixteenFirst =
        start(17) + stuckSummaryAlone(16) + stuckSummaryAlone(15) + stuckArchived(16) + test::selectInbox(17, 3) +
        stuckSummaryAlone(15);
    const std::string end = "T: $ LOGOUT\nE\n";

    struct Row {
        const char* name;
        std::vector<std::string> scripts;
        std::vector<std::string> decided;
        std::vector<double> pauses;
        std::map<std::string, bool> entries;  // by subject: whether it is a failure
        int archived = 0;
        std::uint32_t progress = 0;           // the stored progress at the end
    };
    std::vector<Row> rows;
    {
        Row hangs{"the server stops answering every time", {}, {"Deals 16", "Deals 17"}, {2},
                  {{"Deals 16", false}, {"Deals 17", false}, {"Stuck", true}}, 2, 18};
        hangs.scripts = {start(17) + firstCatchUp + kStuckSilent, watch(17), sixteenFirst + kStuckSilent, watch(17),
                         start(18) + stuckSummaryAlone(17) + stuckSummaryAlone(15) + stuckArchived(17) +
                             test::selectInbox(18, 3) + stuckSummaryAlone(15) + kStuckSilent,
                         watch(18)};
        // The retries after the first give-up counted (2 s in): the retry's 2, 4, … 60 s, each
        // followed by the reconnection's 2 s, until ten minutes have passed.
        const std::string probe = "C: $ UID FETCH 5:14 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
                                  faultSummary(14, "Old", 1) + "S: $ OK Fetch completed\n" + faultBody(14, "Old");
        const std::string retry = start(18) + stuckSummaryAlone(15) + test::selectInbox(18, 3) + stuckSummaryAlone(15) + probe;
        double since = 0;
        for (int attempt = 1;; ++attempt) {
            const double pause = attempt >= 6 ? 60 : 1 << attempt;
            hangs.pauses.push_back(pause);
            since += pause;
            if (since >= MonitorLoop::kRefusedForSeconds) break;
            hangs.pauses.push_back(2);
            since += 2;
            if (attempt >= 3) hangs.scripts.insert(hangs.scripts.end(), {retry + kStuckSilent, watch(18)});
        }
        hangs.scripts.insert(hangs.scripts.end(), {retry + end, watch(18)});
        rows.push_back(std::move(hangs));
    }
    rows.push_back(Row{"the link dies once in the middle of it",
                       {start(17) + firstCatchUp + stuckHalfway(), watch(17), sixteenFirst + faultBody(15, "Stuck") + end,
                        watch(17)},
                       {"Deals 16", "Stuck"},
                       {2, 2},
                       {{"Deals 16", false}, {"Stuck", false}},
                       1,
                       17});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::PeerWorld world(row.scripts, 15, faultPeerOptions(500ms));
        auto& [peer, trust, h, account] = world;
        h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("Deals"));
        h.agent().startMonitoring(account.id);
        const bool allEntered = test::eventually([&] { return h.logEntries().size() == row.entries.size(); }, 60s);
        const bool passed = test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == row.progress; });
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        EXPECT_TRUE(allEntered);
        EXPECT_TRUE(passed) << h.storedAccount(account.id)->lastProcessedUID.value_or(0);
        EXPECT_EQ(h.decisions().subjects(), row.decided);
        std::map<std::string, bool> entries;
        for (const auto& entry : h.logEntries()) {
            EXPECT_FALSE(entries.contains(entry.subject)) << entry.subject << " entered twice";
            entries[entry.subject] = entry.errorOccurred;
            if (entry.errorOccurred) {
                EXPECT_EQ(entry.errorMessage, "The server stopped answering while it sent this message, every time it was "
                                              "asked for it");
            }
        }
        EXPECT_EQ(entries, row.entries);
        EXPECT_EQ(h.shell().archivedCalls(), row.archived);
        EXPECT_EQ(h.sleeper().delays(), row.pauses);
        EXPECT_TRUE(peer.waitForScripts(row.scripts.size()));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// Alice's account through the relay that reads the IMAP text, in front of Dovecot; its clients
// give a response up once nothing of it came for kReadTimeout.
struct TextRelayWorld {
    static constexpr auto kReadTimeout = 1000ms;

    explicit TextRelayWorld(std::uint32_t lastProcessedUID) : h(options()), relay(h.server()) {
        h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("Deals"));
        account = h.addAccountAt("127.0.0.1", relay.port(), "alice", "alicepw", lastProcessedUID);
    }
    static EngineHarness::Options options() {
        EngineHarness::Options o;
        o.makeClient = [](const std::string& host, std::uint16_t port) {
            MailServerSession::Options session;
            session.timeouts.read = kReadTimeout;
            return std::make_shared<IMAPClient>(host, port, session);
        };
        return o;
    }

    EngineHarness h;
    test::TlsImapRelay relay;
    EmailAccount account;
};

// Four new messages, of which the server never finishes the summary of UID 2: the relay goes silent
// where its line would begin, in the batch and alone, on every connection. The batch given up twice
// in a row is asked for one UID at a time, and UID 2 given up alone is set aside: the next
// connection decides UIDs 1, 3 and 4, and a message that arrives later is decided on its notice,
// each once. UID 2 is recorded as failed once, with words that say its summary stopped coming, at
// the first retry ten minutes or more after its first give-up counted; the stored progress then
// passes it. A server that answers on the third ask (a link that recovers) costs nothing: every
// message is decided once, and nothing is recorded as failed.
TEST(ConnectionFaults, ASummaryTheServerNeverFinishesHoldsBackNoOtherMessageAndIsRecordedOnce) {
    struct Row {
        const char* name;
        int passFrom;
        std::vector<std::string> decided;
    };
    const std::vector<Row> rows = {
        {"silent every time", 0, {"Deals one", "Deals three", "Kept four", "Deals five"}},
        {"answers on the third ask", 3, {"Deals one", "Silent two", "Deals three", "Kept four", "Deals five"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TextRelayWorld world(1);
        auto& h = world.h;
        for (const char* subject : {"Deals one", "Silent two", "Deals three", "Kept four"})
            h.server().deliver("alice", "INBOX", DovecotServer::makeMessage(subject));
        world.relay.silence(test::TlsImapRelay::Answer::summary, 2, row.passFrom);
        h.agent().startMonitoring(world.account.id);

        const auto decidedCount = [&] { return world.h.decisions().subjects().size(); };
        const std::size_t before = row.decided.size() - 1;  // all but the one that arrives later
        const bool othersDecided =
            test::eventually([&] { return decidedCount() >= before && h.logEntries().size() >= before; }, 60s);
        // The connections by then: the start's, then a command connection and a watch per cycle.
        const std::size_t connections = world.relay.connectionCount();
        h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Deals five"));
        const bool allEntered = test::eventually(
            [&] { return h.logEntries().size() == 5 && h.storedAccount(world.account.id)->lastProcessedUID == 6u; }, 120s);
        h.agent().stopMonitoring(world.account.id);
        h.drainEvents();

        EXPECT_TRUE(othersDecided);
        EXPECT_TRUE(allEntered) << h.logEntries().size();
        EXPECT_LE(connections, 8u) << "more than three reconnections before the others were decided";
        EXPECT_EQ(world.h.decisions().subjects(), row.decided);
        std::map<std::string, int> entries;
        for (const auto& entry : h.logEntries()) {
            ++entries[entry.subject];
            if (!entry.errorOccurred) continue;
            EXPECT_EQ(row.passFrom, 0) << entry.subject << ": " << entry.errorMessage.value_or("");
            EXPECT_EQ(entry.subject, "");  // nothing of it came
            EXPECT_EQ(entry.errorMessage,
                      "The server stopped answering while it sent this message's summary, every time it was asked for it");
        }
        for (const auto& [subject, count] : entries) EXPECT_EQ(count, 1) << subject;
        EXPECT_EQ(entries.size(), 5u);
        EXPECT_EQ(h.storedAccount(world.account.id)->lastProcessedUID, 6u);
        EXPECT_GE(world.relay.silenced(), 2);
    }
}

// The only message in the inbox is one whose text the server never finishes: the relay goes silent
// where its line would begin, on every connection. With no other message to serve nothing shows
// that the server serves others, so each attempt at it comes after a longer pause than the one
// before, up to an hour (2, 4, … 2048 s, then 3600 s, each followed by the reconnection's 2 s), and
// each asks for its text once. Once another message's text is served, the rules of a text that
// stops coming while others come apply again: an attempt a minute at most, each weighed by that
// other message's text, until it is recorded as failed once, ten minutes on.
TEST(ConnectionFaults, ATextTheServerNeverFinishesOnAQuietInboxIsAskedForAfterEverLongerPausesUpToAnHour) {
    TextRelayWorld world(1);
    auto& h = world.h;
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Stuck"));
    world.relay.silence(test::TlsImapRelay::Answer::text, 1);
    // The reconnection after the catch-up's give-up, then a retry and a reconnection in turn.
    std::vector<double> pauses = {2};
    int retryPauses = 0;
    for (int attempt = 1; std::count(pauses.begin(), pauses.end(), MonitorLoop::kMaxLoneRetrySeconds) < 2; ++attempt) {
        pauses.push_back(std::min(std::pow(2.0, attempt), MonitorLoop::kMaxLoneRetrySeconds));
        ++retryPauses;
        if (std::count(pauses.begin(), pauses.end(), MonitorLoop::kMaxLoneRetrySeconds) < 2) pauses.push_back(2);
    }
    // The second hour-long pause is held, its retry not made.
    h.sleeper().holdFrom(pauses.size() - 1);
    h.agent().startMonitoring(world.account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(pauses.size(), 120s));
    EXPECT_EQ(h.sleeper().delays(), pauses);
    // Once by the catch-up, once by each retry made (the held one is not).
    EXPECT_EQ(world.relay.reached(test::TlsImapRelay::Answer::text, 1), 1 + (retryPauses - 1));
    EXPECT_TRUE(h.logEntries().empty());

    const std::size_t heldAt = pauses.size();
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Kept other"));
    h.sleeper().resume();
    const bool recorded = test::eventually([&] { return h.logEntries().size() == 2; }, 120s);
    h.agent().stopMonitoring(world.account.id);
    h.drainEvents();

    EXPECT_TRUE(recorded);
    EXPECT_EQ(world.h.decisions().subjects(), std::vector<std::string>{"Kept other"});
    const auto delays = h.sleeper().delays();
    for (std::size_t i = heldAt; i < delays.size(); ++i) EXPECT_LE(delays[i], MonitorLoop::kMaxBackoffSeconds) << i;
    const auto stuck = entryAbout(h, "Stuck");
    ASSERT_TRUE(stuck);
    EXPECT_TRUE(stuck->errorOccurred);
    EXPECT_EQ(stuck->errorMessage, "The server stopped answering while it sent this message, every time it was asked for it");
    const auto other = entryAbout(h, "Kept other");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->errorOccurred);
    EXPECT_EQ(h.storedAccount(world.account.id)->lastProcessedUID, 3u);
}

// The command connection stops passing anything a fifth of the way into a message of a MiB (the
// relay freezes it, closing nothing): the fetch is given up once nothing came for the read
// time-out, the loop reconnects, and the message is decided once, on the next connection.
TEST(ConnectionFaults, AMessageWhoseFetchIsSilencedIsDecidedOnceOnTheNextConnection) {
    FrozenRelayWorld world;
    auto& h = world.h;
    ASSERT_TRUE(world.startMonitoring());
    ASSERT_EQ(world.relay.connectionCount(), 2u);  // commands, then the watch

    // What the round asks before the message's text (SELECT, its summary, keep-alive NOOPs) is a
    // few KiB.
    world.relay.freezeAfter(0, 200 * 1024);
    h.server().deliver("alice", "INBOX", DovecotServer::makeLargeMessage("Deals by the megabyte", 1 << 20));
    // The entry is written after the move: stopping in between would cancel its writing.
    EXPECT_TRUE(test::eventually(
        [&] { return isArchived(h.server(), "Deals by the megabyte") && !h.logEntries().empty(); }, 30s));
    h.agent().stopMonitoring(world.account.id);
    h.drainEvents();
    EXPECT_TRUE(world.relay.frozenAt(0));
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(world.account.id), 1u);
    EXPECT_EQ(h.decisions().callCount(), 1u);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].errorOccurred);
}

// The server announces UID 5 at 812 bytes (RFC822.SIZE) and then sends 50 MB for it: the fetch
// stops at the literal's marker and closes the connection, before the server could send it all;
// the message gets a failed entry saying so, and after reconnecting UID 6 is decided.
TEST(ConnectionFaults, AMessageSentFarLargerThanItsAnnouncedSizeGetsAFailedEntryUnread) {
    const std::uint64_t sent = 50'000'000;
    const std::string summaries =
        "S: * 1 FETCH (UID 5 FLAGS () RFC822.SIZE 812 ENVELOPE (NIL \"Huge\" ((\"Shop\" NIL \"news\" \"shop.example\")) "
        "NIL NIL NIL NIL NIL NIL \"<m5@shop.example>\"))\n" +
        faultSummary(6, "Fine");
    const std::string oversized = test::kGreeting + test::kLogin + test::kList + kFaultSelect +
                                  "C: $ UID FETCH 5:6 (UID FLAGS*\n" + summaries +
                                  "S: $ OK Fetch completed\n"
                                  "C: $ UID FETCH 5 (UID BODY.PEEK[])\n"
                                  "S: * 1 FETCH (UID 5 BODY[] {" + std::to_string(sent) + "}\n"
                                  "F: " + std::to_string(sent) + "\n"
                                  "R: )\\r\\n\n"
                                  "S: $ OK Fetch completed\n"
                                  "E\n";
    const std::string last = test::kGreeting + test::kLogin + test::kList + kFaultSelect + faultFineSix();
    test::PeerWorld world({oversized, kFaultWatch, last, kFaultWatch}, 5);
    auto& [peer, trust, h, account] = world;
    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
    h.agent().stopMonitoring(account.id);

    const auto failed = entryAbout(h, "Huge");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->errorOccurred);
    EXPECT_FALSE(failed->decision);
    EXPECT_EQ(failed->errorMessage, "Fetching messages failed: The server sent 50000000 bytes for UID 5, far more than "
                                    "the 812 bytes it announced: the message was not read");
    EXPECT_LT(peer.filled(0), sent);
    ASSERT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.decisions().calls().at(0).subject, "Fine");
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// The server sends UID 5's summary nested beyond the parser's depth: the neighbours' summaries
// are fetched one by one on the same connection, and UID 5 alone fails.
TEST(ConnectionFaults, SummaryRefusedForOneMessagesDataFailsThatMessageOnly) {
    std::string deep = "S: * 1 FETCH (UID 5 FLAGS () X-PART ";
    for (int i = 0; i < 70; ++i) deep += "(";
    deep += "1";
    for (int i = 0; i < 70; ++i) deep += ")";
    deep += ")\n";
    const std::string script = test::kGreeting + test::kLogin + test::kList + kFaultSelect + kFaultFetchBoth + deep +
                               faultSummary(6, "Fine") +
                               "S: $ OK Fetch completed\n"
                               "C: $ UID FETCH 5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" + deep +
                               "S: $ OK Fetch completed\n" + faultFineSix();
    test::PeerWorld world({script, kFaultWatch}, 5);
    auto& [peer, trust, h, account] = world;
    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
    h.agent().stopMonitoring(account.id);

    auto entries = h.logEntries();
    auto failed = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.errorOccurred; });
    ASSERT_NE(failed, entries.end());
    EXPECT_TRUE(failed->errorMessage.value_or("").starts_with("Fetching messages failed: Invalid response from server: "
                                                              "lists nested too deeply"))
        << failed->errorMessage.value_or("");
    ASSERT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.decisions().calls().at(0).subject, "Fine");
    EXPECT_TRUE(h.sleeper().delays().empty());
    EXPECT_EQ(peer.connectionCount(), 2u);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

}  // namespace
}  // namespace vt
