// The IMAP client wrapper against a real Dovecot, and against the scripted peer for the folder
// layouts Dovecot's fixture does not have.
#include "triage/IMAPClient.h"

#include "fixtures/DovecotServer.h"
#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TestSupport.h"
#include "mail/MailServerError.h"
#include "triage/IMAPClientError.h"

#include "EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

using test::failureOf;
using test::summaryFetches;
using test::DovecotServer;
using namespace std::chrono_literals;
using State = IMAPClient::ConnectionState::Case;

// Each test gets a Dovecot server of its own and an SSL_CERT_FILE that names that server's CA
// certificate, so a client's TLS handshake can succeed. A test that needs other server options
// calls start() again, which replaces both.
class IMAPClientDovecotTest : public ::testing::Test {
protected:
    void start(DovecotServer::Options options = {}) {
        // Without this reset the assignment below would build the new setting first and then
        // destroy the old one, whose restore would put back the earlier value and leave the new
        // server's certificate unknown to the clients.
        trust_.reset();  // restores the variable before it is set again
        server_ = std::make_unique<DovecotServer>(options);
        trust_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", server_->caCert().string());
    }
    void SetUp() override { start(); }
    // The port is read at the call, so a test that restarts the server has to make its client
    // after start(); an earlier client would still point at the old port.
    IMAPClient client() { return IMAPClient("127.0.0.1", server_->port()); }
    DovecotServer& server() { return *server_; }

    // Members are destroyed in reverse order, so the environment variable is restored before the
    // server it belongs to goes away.
    std::unique_ptr<DovecotServer> server_;
    std::unique_ptr<test::ScopedEnv> trust_;
};

// Walks one client through the states without a usable connection: never connected, login refused,
// and disconnected after a good session. Each operation has to throw IMAPClientError in all three.
TEST_F(IMAPClientDovecotTest, OperationsNeedAConnection) {
    IMAPClient c = client();
    // Holds the client by reference, so each call probes the same object in the state it has
    // reached by then. The message text is compared for the first operation; for the others the
    // error type is enough.
    auto expectNotConnected = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(failureOf<IMAPClientError>([&] { c.selectMailbox("INBOX"); })->localizedDescription(),
                  "Not connected to IMAP server");
        EXPECT_TRUE(failureOf<IMAPClientError>([&] { c.startIdle("INBOX"); }));
        EXPECT_TRUE(failureOf<IMAPClientError>([&] { c.fetchMessageSummaries(5, 1, 10); }));
        EXPECT_TRUE(failureOf<IMAPClientError>([&] { c.fetchRawMessage(1); }));
        EXPECT_TRUE(failureOf<IMAPClientError>([&] { c.moveToArchive(1); }));
    };
    expectNotConnected("before connect");
    // Disconnecting a client that never connected must not throw, and the state stays
    // disconnected.
    c.disconnect();
    EXPECT_EQ(c.connectionState().value, State::disconnected);

    // A refused login surfaces as the mail server's own error type rather than IMAPClientError.
    // The client keeps its description in the error state, where the comparison below expects
    // exactly the same text.
    auto refused = failureOf<MailServerError>([&] { c.connect(IMAPCredentials::password("alice", "wrong")); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), MailServerError::Kind::loginFailed);
    EXPECT_EQ(c.connectionState(), (IMAPClient::ConnectionState{State::error, refused->localizedDescription()}));
    expectNotConnected("after a refused login");

    c.connect(IMAPCredentials::password("alice", "alicepw"));
    EXPECT_EQ(c.connectionState().value, State::connected);
    EXPECT_EQ(c.archiveMailboxName(), "Archive");
    c.disconnect();
    EXPECT_EQ(c.connectionState().value, State::disconnected);
    // The archive name found at connect survives the disconnect, although the operations that
    // would use it fail again.
    EXPECT_EQ(c.archiveMailboxName(), "Archive");
    expectNotConnected("after disconnect");
}

// A folder made in another client after the connect is found by the next move, which lists the
// folders again; with none at all, the move makes "Archive", subscribes it and moves there.
TEST_F(IMAPClientDovecotTest, FindsTheArchiveFolderByNameOrMakesIt) {
    // Capturing has to begin before the first connect, because the archive folder is chosen, and
    // logged, during connect.
    test::LogCapture log;
    IMAPClient bob = client();
    bob.connect(IMAPCredentials::password("bob", "bobpw"));
    // "All Mail" by the library's name rule, before "Todos" of the word rule.
    EXPECT_EQ(bob.archiveMailboxName(), "All Mail");
    bob.disconnect();

    IMAPClient carol = client();
    carol.connect(IMAPCredentials::password("carol", "carolpw"));
    // A missing archive folder does not fail the connect; it leaves the name empty and logs a
    // warning.
    EXPECT_EQ(carol.archiveMailboxName(), std::nullopt);
    EXPECT_TRUE(log.contains("[Vellumtide IMAP] Archive folder: All Mail"));
    EXPECT_TRUE(log.contains("[Vellumtide IMAP] Warning: no archive folder found"));
    server().createMailbox("carol", "Archives");
    server().deliver("carol", "INBOX", DovecotServer::makeMessage("first"));
    server().deliver("carol", "INBOX", DovecotServer::makeMessage("second"));
    carol.selectMailbox("INBOX");
    // The two deliveries got the UIDs 1 and 2. Moving 1 leaves "second" under UID 2, since UIDs
    // are not renumbered by a removal; that is why the later client moves UID 2.
    carol.moveToArchive(1);
    EXPECT_EQ(carol.archiveMailboxName(), "Archives");
    EXPECT_TRUE(log.contains("[Vellumtide IMAP] Archive folder: Archives"));
    ASSERT_EQ(server().messages("carol", "Archives").size(), 1u);
    EXPECT_TRUE(server().messages("carol", "Archives")[0].contains("first"));
    carol.disconnect();

    server().deleteMailbox("carol", "Archives");
    // A new client is needed here, as the previous one already holds the name "Archives". This one
    // lists the folders after the deletion and so starts with no archive at all.
    IMAPClient again = client();
    again.connect(IMAPCredentials::password("carol", "carolpw"));
    EXPECT_EQ(again.archiveMailboxName(), std::nullopt);
    again.selectMailbox("INBOX");
    again.moveToArchive(2);
    EXPECT_EQ(again.archiveMailboxName(), "Archive");
    EXPECT_TRUE(log.contains("[Vellumtide IMAP] Created the archive folder Archive"));
    ASSERT_EQ(server().messages("carol", "Archive").size(), 1u);
    EXPECT_TRUE(server().messages("carol", "Archive")[0].contains("second"));
    EXPECT_TRUE(server().messages("carol", "INBOX").empty());
    // Comparing the whole list shows that "Archive" was subscribed and that no other subscription
    // was left behind.
    EXPECT_EQ(server().subscriptions("carol"), std::vector<std::string>{"Archive"});
    again.disconnect();
}

TEST_F(IMAPClientDovecotTest, MovesToTheArchiveFolderWithoutMarkingSeen) {
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("one", "first"));
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("two", "second"));
    IMAPClient c = client();
    c.connect(IMAPCredentials::password("alice", "alicepw"));
    // The value returned is the mailbox's next UID, not its message count: two messages took 1 and
    // 2, so 3 comes next.
    EXPECT_EQ(c.selectMailbox("INBOX"), 3u);
    std::string raw = c.fetchRawMessage(2);
    EXPECT_NE(raw.find("Subject: two\r\n"), std::string::npos);
    c.moveToArchive(2);
    auto inbox = server().messages("alice", "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].contains("Subject: one"));
    EXPECT_FALSE(inbox[0].seen());
    auto archive = server().messages("alice", "Archive");
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_TRUE(archive[0].contains("Subject: two"));
    c.disconnect();
}

TEST_F(IMAPClientDovecotTest, FetchesSummariesInAscendingBatches) {
    // SetUp() already started a server without the raw log, so it is replaced by one that records
    // the client's commands for the check at the end.
    DovecotServer::Options options;
    options.rawlog = true;
    start(options);
    for (int i = 1; i <= 25; ++i) server().deliver("alice", "INBOX", DovecotServer::makeMessage("m" + std::to_string(i)));
    IMAPClient c = client();
    c.connect(IMAPCredentials::password("alice", "alicepw"));
    c.selectMailbox("INBOX");

    // With a batch size of 10, the range 1 to 25 becomes 1:10, 11:20 and 21:25, the last one cut
    // at the requested end. The results are joined in UID order, so index i holds UID i + 1.
    auto all = c.fetchMessageSummaries(1, 25, 10);
    ASSERT_EQ(all.size(), 25u);
    for (std::uint32_t i = 0; i < 25; ++i) EXPECT_EQ(all[i].uid, i + 1);
    // A range whose first UID lies above its last asks for nothing. Neither this call nor the one
    // with batch size 0 may send a command, which the list of fetches below confirms by having no
    // entry for them.
    EXPECT_TRUE(c.fetchMessageSummaries(9, 8, 10).empty());
    EXPECT_EQ(c.fetchMessageSummaries(7, 7, 10).size(), 1u);
    EXPECT_TRUE(c.fetchMessageSummaries(1, 5, 0).empty());
    // The range 4294967280 to 4294967295 holds 16 UIDs, so the second batch starts at 4294967290.
    // Its full end, 4294967299, would wrap to 3 in 32 bits, and the next start to 4; the batch
    // must end at 4294967295 and the loop must stop there.
    EXPECT_TRUE(c.fetchMessageSummaries(0xFFFFFFF0u, 0xFFFFFFFFu, 10).empty());  // no wrap-around at the top
    c.disconnect();

    EXPECT_EQ(summaryFetches(server().clientLines("alice")),
              (std::vector<std::string>{"1:10", "11:20", "21:25", "7", "4294967280:4294967289",
                                        "4294967290:4294967295"}));
}

// UID SEARCH SINCE the day of an instant finds the messages received on that day or later; their
// summaries carry the exact received time. A new UIDVALIDITY leaves the UIDs as they were.
TEST_F(IMAPClientDovecotTest, SearchesByReceivedDayAndKeepsTheUidsUnderANewUidValidity) {
    using Clock = std::chrono::system_clock;
    // Noon UTC keeps a message on the same calendar day in UTC and in any zone less than twelve
    // hours away from it, so the day searches do not depend on a time near midnight.
    const auto at = [](int month, int day) {
        return Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(test::utcSeconds(2024, month, day, 12, 0, 0))));
    };
    server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("January"), at(1, 10));
    server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("Fifth of March"), at(3, 5));
    server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("Sixth of March"), at(3, 6));
    IMAPClient c = client();
    c.connect(IMAPCredentials::password("alice", "alicepw"));
    c.selectMailbox("INBOX");
    const std::uint32_t validity = c.selectedUidValidity();

    // The instant is 20:00 on 5 March, eight hours after UID 2 arrived, yet UID 2 is found because
    // the search compares days and drops the time.
    EXPECT_EQ(c.searchSince(Date::fromTimeIntervalSince1970(test::utcSeconds(2024, 3, 5, 20, 0, 0))),
              (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(c.searchSince(Date::fromTimeIntervalSince1970(test::utcSeconds(2023, 12, 31, 0, 0, 0))),
              (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(c.searchSince(Date::fromTimeIntervalSince1970(test::utcSeconds(2024, 3, 7, 0, 0, 0))).empty());
    const auto summaries = c.fetchMessageSummaries(1, 3, 10);
    ASSERT_EQ(summaries.size(), 3u);
    ASSERT_TRUE(summaries[1].internalDate);
    EXPECT_EQ(summaries[1].internalDate->timeIntervalSince1970(), test::utcSeconds(2024, 3, 5, 12, 0, 0));
    c.disconnect();

    // Adding to the value read above guarantees a different UIDVALIDITY. It is changed between two
    // connections, so the second client learns it from its own SELECT.
    server().setUidValidity("alice", "INBOX", validity + 1000);
    IMAPClient again = client();
    again.connect(IMAPCredentials::password("alice", "alicepw"));
    EXPECT_EQ(again.selectMailbox("INBOX"), 4u);
    EXPECT_EQ(again.selectedUidValidity(), validity + 1000);
    const auto renumbered = again.fetchMessageSummaries(1, 3, 10);
    ASSERT_EQ(renumbered.size(), 3u);
    EXPECT_EQ(renumbered[2].subject, "Sixth of March");
    again.disconnect();
}

TEST_F(IMAPClientDovecotTest, IdleReportsNewMailAndEndsWithTheServer) {
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("old"));
    IMAPClient c = client();
    c.connect(IMAPCredentials::password("alice", "alicepw"));
    auto idle = c.startIdle("INBOX");
    // "old" took UID 1, so the watch reports 2 as the next UID.
    EXPECT_EQ(idle.uidNext, 2u);
    EXPECT_NE(idle.uidValidity, 0u);

    server().deliver("alice", "INBOX", DovecotServer::makeMessage("new"));
    auto event = idle.events->popFor(10s);
    ASSERT_TRUE(event);
    // The event carries the mailbox's total, "old" and "new" together, not the number of arrivals.
    EXPECT_EQ(event->messageCount, 2u);
    EXPECT_LT(std::abs(event->timestamp.timeIntervalSinceNow()), 30.0);
    // Commands on the command connection leave the watch running.
    EXPECT_EQ(c.selectMailbox("INBOX"), 3u);
    c.moveToArchive(2);  // EXPUNGE in IDLE: no event
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("third"));
    event = idle.events->popFor(10s);
    ASSERT_TRUE(event);
    // The move took the total from 2 to 1 and "third" brings it back to 2. Had the removal made an
    // event of its own, it would have come first, with a count of 1.
    EXPECT_EQ(event->messageCount, 2u);

    server().stop();  // BYE
    EXPECT_FALSE(idle.events->popFor(10s));
    EXPECT_TRUE(idle.events->isClosed());
    // The end of the watch does not touch the client's state. No command has been sent since the
    // server stopped, so the state still reads connected.
    EXPECT_EQ(c.connectionState().value, State::connected);
    c.disconnect();
}

TEST_F(IMAPClientDovecotTest, StopIdleEndsTheStream) {
    IMAPClient c = client();
    c.connect(IMAPCredentials::password("alice", "alicepw"));
    auto idle = c.startIdle("INBOX");
    c.stopIdle();
    EXPECT_FALSE(idle.events->popFor(10s));
    c.stopIdle();  // nothing running: nothing to do
    // Stopping the watch ends its stream alone; the connection for commands stays up.
    EXPECT_TRUE(c.isConnected());
    c.disconnect();
}

// In these scripts "S:" lines are what the peer sends, "C:" lines what it expects from the client,
// and "$" stands for the command's tag.
const std::string kGreeting = "S: * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ SPECIAL-USE] ready\n";
// The capabilities come with the login's OK, so the scripts expect no separate CAPABILITY command
// and go straight on to the next step.
const std::string kLogin =
    "C: $ LOGIN \"dana\" \"pw\"\n"
    "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS SPECIAL-USE] Logged in\n";

// One LIST answer line: the attributes and the name.
struct Listed {
    // Written between the parentheses as it stands: several attributes are separated by spaces,
    // and an empty string gives "()".
    std::string attributes;
    std::string name;
};

// LIST "*" answering every mailbox, and LIST (SPECIAL-USE) answering those with a special-use
// attribute, as a server with SPECIAL-USE does.
std::string listing(const std::vector<Listed>& mailboxes) {
    auto line = [](const Listed& m) { return "S: * LIST (" + m.attributes + ") \"/\" \"" + m.name + "\"\n"; };
    std::string out = "C: $ LIST \"\" \"*\"\n";
    for (auto& m : mailboxes) out += line(m);
    out += "S: $ OK List done\n"
           "C: $ LIST (SPECIAL-USE) \"\" \"*\"\n";
    // The fragment \A matches \All and \Archive but not \Noselect or \HasChildren, so plain
    // folders and containers stay out of the second answer. With no match that answer is just its
    // OK line.
    for (auto& m : mailboxes)
        if (m.attributes.find("\\A") != std::string::npos) out += line(m);
    out += "S: $ OK List done\n";
    return out;
}

TEST(IMAPClientScripted, ChoosesTheArchiveFolderFromTheListing) {
    struct Case {
        std::vector<Listed> mailboxes;
        std::optional<std::string> expected;
    };
    // Taken together the rows give the order of preference: the \Archive attribute, then a folder
    // named "Archive", then \All, and last the words below the provider's folder. "Gallery"
    // contains the letters "all" inside a longer word, so it catches a rule that matches parts of
    // words.
    const std::vector<Case> cases = {
        // A user's own folders are never the archive, whatever their words.
        {{{"", "INBOX"}, {"", "Gallery"}, {"", "Todos"}}, std::nullopt},
        {{{"", "INBOX"}, {"", "Alle Rechnungen"}}, std::nullopt},
        {{{"", "INBOX"}, {"", "Tous les devis"}}, std::nullopt},
        {{{"", "INBOX"}, {"", "Gallery"}, {"", "Sent"}}, std::nullopt},
        // Below the provider's folder they name its all-mail folder in the user's language.
        {{{"", "INBOX"}, {"\\Noselect \\HasChildren", "[Gmail]"}, {"", "[Gmail]/Alle Nachrichten"}},
         "[Gmail]/Alle Nachrichten"},
        {{{"", "INBOX"}, {"", "[Google Mail]/Tous les messages"}}, "[Google Mail]/Tous les messages"},
        {{{"", "INBOX"}, {"", "Todos"}, {"", "[Gmail]/Todos"}}, "[Gmail]/Todos"},
        {{{"", "INBOX"}, {"", "[Gmail]/Gallery"}}, std::nullopt},
        // A real "Archive" before a virtual \All; \All before the word fallback.
        {{{"", "INBOX"}, {"\\All", "Virtual/All"}, {"", "Archive"}}, "Archive"},
        {{{"", "INBOX"}, {"\\All", "[Gmail]/Alle Nachrichten"}, {"", "[Gmail]/Todos"}}, "[Gmail]/Alle Nachrichten"},
        {{{"", "INBOX"}, {"", "Archive"}, {"\\Archive", "Old mail"}}, "Old mail"},
        {{{"", "INBOX"}, {"", "All Mail"}, {"", "Todos"}}, "All Mail"},
    };
    for (const auto& c : cases) {
        std::string names;
        for (auto& m : c.mailboxes) names += m.name + "; ";
        // The script holds everything the client may say: login, the two listings and the logout.
        // Choosing the folder must therefore work from the listings alone, without selecting a
        // mailbox.
        test::ScriptedImapPeer peer({kGreeting + kLogin + listing(c.mailboxes) +
                                     "C: $ LOGOUT\n"
                                     "S: * BYE bye\n"
                                     "S: $ OK done\n"});
        test::ScopedEnv trust("SSL_CERT_FILE", peer.caCert().string());
        IMAPClient client("127.0.0.1", peer.port());
        client.connect(IMAPCredentials::password("dana", "pw"));
        EXPECT_EQ(client.archiveMailboxName(), c.expected) << names;
        client.disconnect();
        // The peer may still be playing its last lines when disconnect() returns, so its failures
        // are read after the script has ended.
        EXPECT_TRUE(peer.waitForScripts(1));
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// Whether connection `index` of `peer` sent a line holding `fragment`.
bool sent(const test::ScriptedImapPeer& peer, std::size_t index, std::string_view fragment) {
    // The lines are copied once, so both iterators below belong to the same vector.
    const auto lines = peer.received(index);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

// The disconnect of a client with a running watch says goodbye on both connections at once (DONE
// on the watch's, LOGOUT on the commands'). A server that answers is let go politely; a silent one
// is not waited for as its time-outs would have it (a minute here), neither when the goodbye's own
// bound runs out nor when a stop comes first.
TEST(IMAPClientScripted, DisconnectSaysGoodbyeToAServerThatAnswersAndWaitsForNoSilentOne) {
    // Connection 0 carries the commands and connection 1 the watch, in the order the client opens
    // them. Starting the watch also selects INBOX on the command connection, while the watch
    // itself opens it read-only with EXAMINE.
    const std::string commands = kGreeting + kLogin + listing({{"", "INBOX"}, {"\\Archive", "Archive"}}) +
                                 "C: $ SELECT \"INBOX\"\n"
                                 "S: * 2 EXISTS\n"
                                 "S: * OK [UIDNEXT 3] next\n"
                                 "S: $ OK [READ-WRITE] done\n";
    const std::string watch = kGreeting + kLogin +
                              "C: $ EXAMINE \"INBOX\"\n"
                              "S: * 2 EXISTS\n"
                              "S: * OK [UIDNEXT 3] next\n"
                              "S: $ OK [READ-ONLY] done\n"
                              "C: $ IDLE\n"
                              "S: + idling\n";
    const std::string silence = "Q\nW: 60000\n";
    struct Row {
        const char* name;
        std::string commandsEnd;
        std::string watchEnd;
        std::chrono::milliseconds logoutTimeout;
        bool stopped;
    };
    // The first two rows keep the default logout time-out, so a silent server is given up when
    // that runs out. The third raises it to a minute, which leaves the stop as the one thing that
    // can end the wait in time.
    const std::vector<Row> rows = {
        {"a server that answers", "C: $ LOGOUT\nS: * BYE bye\nS: $ OK done\nE\n", "C: DONE\nS: $ OK IDLE terminated\nE\n",
         MailServerSession::Options{}.logoutTimeout, false},
        {"a silent server", "C: $ LOGOUT\n" + silence, "C: DONE\n" + silence, MailServerSession::Options{}.logoutTimeout,
         false},
        {"a silent server, and a stop", "C: $ LOGOUT\n" + silence, "C: DONE\n" + silence, 60s, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScriptedImapPeer peer({commands + row.commandsEnd, watch + row.watchEnd});
        test::ScopedEnv trust("SSL_CERT_FILE", peer.caCert().string());
        MailServerSession::Options session;
        // The read time-out, and the one for DONE below, are set far above the 20 seconds allowed,
        // so a disconnect that waited for either would fail the test.
        session.timeouts.read = 60s;
        session.logoutTimeout = row.logoutTimeout;
        IdleSettings settings;
        settings.doneTimeout = 60s;
        IMAPClient client("127.0.0.1", peer.port(), session, settings);
        client.connect(IMAPCredentials::password("dana", "pw"));
        auto idle = client.startIdle("INBOX");
        std::stop_source stop;
        // Declared after the stop source and the peer it uses, so it is destroyed, and thereby
        // joined, before them.
        std::jthread canceller;
        if (row.stopped)
            canceller = std::jthread([&] {
                // The stop comes after both goodbyes have reached the peer, so it interrupts the
                // wait for the answers and not the sending. If they do not arrive within ten
                // seconds it is requested anyway.
                test::eventually([&] { return sent(peer, 0, "LOGOUT") && sent(peer, 1, "DONE"); }, 10s);
                stop.request_stop();
            });
        const auto started = std::chrono::steady_clock::now();
        client.disconnect(stop.get_token());
        // Far below the minute of the time-outs, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_FALSE(client.isConnected());
        EXPECT_FALSE(idle.events->popFor(10s));  // the stream is over
        EXPECT_TRUE(test::eventually([&] { return sent(peer, 0, "LOGOUT") && sent(peer, 1, "DONE"); }, 10s));
        // Only the answering server's scripts can end soon. In the silent rows both are still
        // inside their one-minute pause, so waiting for them would prove nothing about the client.
        if (!row.stopped && std::string_view(row.name) == "a server that answers") {
            EXPECT_TRUE(peer.waitForScripts(2));
        }
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

}  // namespace
}  // namespace vt
