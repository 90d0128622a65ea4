// The IMAP library against a real Dovecot on loopback.
#include "mail/MailServerSession.h"

#include "fixtures/DovecotServer.h"
#include "fixtures/TcpRelay.h"
#include "fixtures/TestSupport.h"
#include "fixtures/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace vt {
namespace {

using test::DovecotServer;
using Kind = MailServerError::Kind;
using namespace std::chrono_literals;

std::unique_ptr<MailServerSession> loggedIn(const DovecotServer& server, const std::string& user, const std::string& password) {
    auto session = std::make_unique<MailServerSession>("127.0.0.1", server.port());
    session->connect();
    session->login(user, password);
    return session;
}

template <class F>
MailServerError failureOf(F f) {
    return test::thrownBy(f, MailServerError(Kind::commandFailed, "none"));
}

bool anyLine(const std::vector<std::string>& lines, std::string_view fragment) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

std::optional<ServerEvent> nextOfKind(IdleSession& idle, ServerEvent::Kind kind, std::chrono::milliseconds timeout = 10s) {
    std::stop_source timer;
    std::jthread alarm([&](std::stop_token st) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!st.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        timer.request_stop();
    });
    while (auto e = idle.next(timer.get_token()))
        if (e->kind == kind) return e;
    return std::nullopt;
}

class DovecotSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverPtr_ = std::make_unique<DovecotServer>(options());
        trust_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", serverPtr_->caCert().string());
    }
    virtual DovecotServer::Options options() { return {}; }
    DovecotServer& server() { return *serverPtr_; }

    std::unique_ptr<DovecotServer> serverPtr_;
    std::unique_ptr<test::ScopedEnv> trust_;
};

TEST(DovecotTls, VerifiesWithTheTestCaAndFailsWithoutIt) {
    DovecotServer server;
    {
        test::ScopedEnv trust("SSL_CERT_FILE", server.caCert().string());
        MailServerSession session("127.0.0.1", server.port());
        EXPECT_NO_THROW(session.connect());
        EXPECT_TRUE(session.hasCapability("IMAP4REV1"));
        MailServerSession byName("localhost", server.port());
        EXPECT_NO_THROW(byName.connect());
    }
    test::ScopedEnv systemOnly("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    test::ScopedEnv noDir("SSL_CERT_DIR", "/nonexistent");
    MailServerSession session("127.0.0.1", server.port());
    auto e = failureOf([&] { session.connect(); });
    EXPECT_EQ(e.kind(), Kind::connectionFailed);
    EXPECT_EQ(e.message(), "TLS certificate verification failed for 127.0.0.1: unable to get local issuer certificate");
}

TEST_F(DovecotSessionTest, ListsSelectsAndFetchesWithoutMarkingSeen) {
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("=?UTF-8?B?R3LDvMOfZQ==?= one", "first body"));
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("two", "second body", "Bob <bob@example.test>"));
    auto session = loggedIn(server(), "alice", "alicepw");
    EXPECT_TRUE(session->hasCapability("MOVE"));  // post-login capabilities were taken in

    auto all = session->listMailboxes();
    ASSERT_EQ(all.size(), 2u);
    auto archive = std::find_if(all.begin(), all.end(), [](const MailboxEntry& m) { return m.name == "Archive"; });
    ASSERT_NE(archive, all.end());
    EXPECT_TRUE(archive->hasAttribute("\\archive"));
    EXPECT_EQ(archive->hierarchyDelimiter, "/");
    auto special = session->listSpecialUseMailboxes();
    ASSERT_EQ(special.size(), 1u);
    EXPECT_EQ(session->archiveMailbox(), "Archive");

    auto selection = session->select("INBOX");
    EXPECT_EQ(selection.messageCount, 2u);
    EXPECT_EQ(selection.uidNext, 3u);
    EXPECT_NE(selection.uidValidity, 0u);
    EXPECT_FALSE(selection.isReadOnly);
    EXPECT_FALSE(selection.permanentFlags.empty());

    auto summaries = session->fetchMessageSummaries({1, 10});
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].uid, 1u);
    EXPECT_EQ(summaries[1].uid, 2u);
    EXPECT_EQ(summaries[0].subject, "Grüße one");  // encoded words decoded
    ASSERT_TRUE(summaries[0].date);
    EXPECT_EQ(summaries[0].date->timeIntervalSince1970(), 1704103200.0);
    EXPECT_EQ(summaries[1].subject, "two");
    EXPECT_EQ(summaries[1].from, "Bob <bob@example.test>");
    EXPECT_EQ(summaries[1].to, std::vector<std::string>{"Alice <alice@example.test>"});
    ASSERT_TRUE(summaries[1].messageId);
    EXPECT_EQ(summaries[1].messageId->front(), '<');
    EXPECT_TRUE(summaries[1].internalDate);
    ASSERT_EQ(summaries[1].parts.size(), 1u);
    EXPECT_EQ(summaries[1].parts[0].subtype, "plain");
    EXPECT_TRUE(session->fetchMessageSummaries({3, 9}).empty());
    EXPECT_EQ(session->fetchMessageSummaries({2, 2}).size(), 1u);

    std::string raw = session->fetchRawMessage(2);
    EXPECT_NE(raw.find("Subject: two\r\n"), std::string::npos);
    EXPECT_NE(raw.find("second body"), std::string::npos);
    EXPECT_EQ(failureOf([&] { session->fetchRawMessage(7); }).kind(), Kind::fetchFailed);

    // Nothing was marked read: not in the server's flags, not in the maildir.
    for (const auto& s : session->fetchMessageSummaries({1, 2}))
        EXPECT_EQ(std::count(s.flags.begin(), s.flags.end(), "\\Seen"), 0) << *s.uid;
    for (const auto& m : server().messages("alice", "INBOX")) EXPECT_FALSE(m.seen()) << m.fileName;
    session->logout();
    EXPECT_EQ(failureOf([&] { session->select("INBOX"); }).kind(), Kind::connectionFailed);
}

// The messages next to one by position, whatever their UIDs: five delivered, three of them moved
// away, leave UIDs 1 and 5 at positions 1 and 2.
TEST_F(DovecotSessionTest, FetchingByPositionGivesTheUidsFlagsAndSizesOfTheMessagesThere) {
    for (int i = 1; i <= 5; ++i)
        server().deliver("alice", "INBOX", DovecotServer::makeMessage("message " + std::to_string(i), std::string(100 * i, 'x')));
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    for (std::uint32_t uid : {2u, 3u, 4u}) session->move(uid, "Archive");

    const auto both = session->fetchSizesAt({1, 2});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].uid, 1u);
    EXPECT_EQ(both[0].sequenceNumber, 1u);
    EXPECT_EQ(both[1].uid, 5u);
    EXPECT_EQ(both[1].sequenceNumber, 2u);
    ASSERT_TRUE(both[0].size && both[1].size);
    EXPECT_GT(*both[1].size, *both[0].size + 300);
    EXPECT_FALSE(both[1].hasFlag("\\Seen"));
    EXPECT_FALSE(both[1].subject);  // nothing but what was asked for

    // Past the last message: the server refuses the whole set, and the session goes on.
    EXPECT_EQ(failureOf([&] { session->fetchSizesAt({2, 11}); }).kind(), Kind::fetchFailed);
    EXPECT_EQ(session->fetchSizesAt({2, 2}).at(0).uid, 5u);
    EXPECT_TRUE(session->fetchSizesAt({2, 1}).empty());
    EXPECT_NE(session->fetchRawMessage(5).find("Subject: message 5"), std::string::npos);
}

TEST_F(DovecotSessionTest, RefusedCredentialsGiveLoginAndAuthenticationKinds) {
    {
        MailServerSession session("127.0.0.1", server().port());
        session.connect();
        auto e = failureOf([&] { session.login("alice", "wrong"); });
        EXPECT_EQ(e.kind(), Kind::loginFailed);
        EXPECT_EQ(e.message(), "[AUTHENTICATIONFAILED] Authentication failed.");
    }
    {
        MailServerSession session("127.0.0.1", server().port());
        session.connect();
        auto e = failureOf([&] { session.authenticateXOAUTH2("alice", "bad-token"); });
        EXPECT_EQ(e.kind(), Kind::authenticationFailed);
        EXPECT_EQ(e.description().find("bad-token"), std::string::npos);
    }
    MailServerSession session("127.0.0.1", server().port());
    session.connect();
    session.authenticateXOAUTH2("alice", "good-token-alice");
    EXPECT_TRUE(session.hasCapability("SPECIAL-USE"));
    EXPECT_EQ(session.select("INBOX").messageCount, 0u);
}

class PasswordTest : public DovecotSessionTest {
    DovecotServer::Options options() override {
        DovecotServer::Options o;
        o.extraUsers = {{"dave", "pa\"ss\\word"}, {"erin", "pä ss wörd"}};
        return o;
    }
};

TEST_F(PasswordTest, PasswordsWithQuotesBackslashesAndEightBitLogIn) {
    EXPECT_NO_THROW(loggedIn(server(), "dave", "pa\"ss\\word"));
    EXPECT_NO_THROW(loggedIn(server(), "erin", "pä ss wörd"));
    auto e = failureOf([&] { loggedIn(server(), "dave", "pa\"ss\r\nword"); });
    EXPECT_EQ(e.kind(), Kind::invalidArgument);
}

class AllMailFlaggedTest : public DovecotSessionTest {
    DovecotServer::Options options() override {
        DovecotServer::Options o;
        o.allMailSpecialUse = true;
        return o;
    }
};

TEST_F(DovecotSessionTest, ArchiveLookupFollowsFlagsThenNames) {
    auto bob = loggedIn(server(), "bob", "bobpw");
    bob->listMailboxes();
    EXPECT_TRUE(bob->listSpecialUseMailboxes().empty());
    EXPECT_EQ(bob->archiveMailbox(), "All Mail");  // by name, no flag

    auto carol = loggedIn(server(), "carol", "carolpw");
    carol->listMailboxes();
    carol->listSpecialUseMailboxes();
    EXPECT_EQ(failureOf([&] { carol->archiveMailbox(); }).kind(), Kind::commandFailed);
}

TEST_F(AllMailFlaggedTest, AllFlagCountsAsArchive) {
    auto bob = loggedIn(server(), "bob", "bobpw");
    bob->listMailboxes();
    auto special = bob->listSpecialUseMailboxes();
    ASSERT_EQ(special.size(), 1u);
    EXPECT_TRUE(special[0].hasAttribute("\\All"));
    EXPECT_EQ(bob->archiveMailbox(), "All Mail");
    server().deliver("bob", "INBOX", DovecotServer::makeMessage("noise"));
    bob->select("INBOX");
    bob->move(1, bob->archiveMailbox());
    EXPECT_TRUE(server().messages("bob", "INBOX").empty());
    EXPECT_EQ(server().messages("bob", "All Mail").size(), 1u);
}

class RawlogTest : public DovecotSessionTest {
protected:
    DovecotServer::Options options() override {
        DovecotServer::Options o;
        o.rawlog = true;
        o.advertiseMove = advertiseMove;
        o.advertiseUidplus = advertiseUidplus;
        return o;
    }
    bool advertiseMove = true;
    bool advertiseUidplus = true;
};

TEST_F(RawlogTest, MoveUsesMoveWhereOffered) {
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("noise"));
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    session->move(1, "Archive");
    session->logout();
    EXPECT_TRUE(server().messages("alice", "INBOX").empty());
    EXPECT_EQ(server().messages("alice", "Archive").size(), 1u);
    auto lines = server().clientLines("alice");
    EXPECT_TRUE(anyLine(lines, "UID MOVE 1 \"Archive\"")) << testing::PrintToString(lines);
    EXPECT_FALSE(anyLine(lines, "PASSWORD"));
}

class NoMoveTest : public RawlogTest {
protected:
    NoMoveTest() { advertiseMove = false; }
};

TEST_F(NoMoveTest, MoveWithoutMoveCapabilityKeepsOtherDeletedMail) {
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("noise"));
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("deleted by another client"), "T");
    auto session = loggedIn(server(), "alice", "alicepw");
    EXPECT_FALSE(session->hasCapability("MOVE"));
    session->select("INBOX");
    auto uids = session->fetchMessageSummaries({1, 2});
    ASSERT_EQ(uids.size(), 2u);
    std::uint32_t noise = uids[0].subject == "noise" ? *uids[0].uid : *uids[1].uid;
    session->move(noise, "Archive");
    session->logout();

    auto inbox = server().messages("alice", "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].contains("deleted by another client"));
    EXPECT_TRUE(inbox[0].deleted());
    auto archive = server().messages("alice", "Archive");
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_TRUE(archive[0].contains("Subject: noise"));
    auto lines = server().clientLines("alice");
    std::string n = std::to_string(noise);
    EXPECT_TRUE(anyLine(lines, "UID COPY " + n + " \"Archive\""));
    EXPECT_TRUE(anyLine(lines, "UID STORE " + n + " +FLAGS.SILENT (\\Deleted)"));
    EXPECT_TRUE(anyLine(lines, "UID EXPUNGE " + n));
    for (const auto& l : lines) {
        if (l.find("EXPUNGE") != std::string::npos) {
            EXPECT_NE(l.find("UID EXPUNGE " + n), std::string::npos) << l;
        }
    }
}

class NoMoveNoUidplusTest : public RawlogTest {
protected:
    NoMoveNoUidplusTest() {
        advertiseMove = false;
        advertiseUidplus = false;
    }
    DovecotServer::Options options() override {
        DovecotServer::Options o = RawlogTest::options();
        for (int i = 0; i < 4; ++i) o.extraUsers.push_back({"case" + std::to_string(i), "casepw"});
        return o;
    }
};

// The UID of the selected mailbox's message of that subject (0 when there is none).
std::uint32_t uidOf(MailServerSession& session, std::string_view subject) {
    for (const auto& s : session.fetchMessageSummaries({1, 1000}, {}, MailServerSession::BodyStructure::skipped))
        if (s.subject == subject && s.uid) return *s.uid;
    ADD_FAILURE() << "no message " << subject;
    return 0;
}

// Without MOVE and UIDPLUS only a plain EXPUNGE takes an archived message's original away, and it
// takes every message flagged deleted. It goes out only when UID SEARCH DELETED finds none but
// those the session's moves flagged: the one just flagged, and earlier ones still there. A message
// the user flagged deleted is never expunged; beside it the originals stay flagged (said once in
// the log) until the user's mail program removes them, or the user takes theirs back.
TEST_F(NoMoveNoUidplusTest, APlainExpungeGoesOutOnlyWhileNoMessageButTheMovedOnesIsFlaggedDeleted) {
    using Result = MailServerSession::MoveResult;
    enum class Do { move, userUndeletes, usersProgramExpunges };
    struct Step {
        Do what;
        std::string subject = {};  // the message moved
        Result result = Result::removed;
    };
    struct Case {
        const char* name;
        bool usersOwnDeleted;  // INBOX also holds "deleted by the user", flagged \Deleted
        std::vector<Step> steps;
        std::vector<std::pair<std::string, bool>> inbox;  // what is left: subject, flagged \Deleted
        std::size_t plainExpunges;
        std::size_t warnings;
    };
    const std::string user = "deleted by the user";
    const std::vector<Case> cases = {
        {"nothing else flagged deleted", false,
         {{Do::move, "noise 1"}, {Do::move, "noise 2"}},
         {{"noise 3", false}}, 2, 0},
        {"a message the user flagged deleted", true,
         {{Do::move, "noise 1", Result::staysFlaggedDeleted}, {Do::move, "noise 2", Result::staysFlaggedDeleted}},
         {{"noise 1", true}, {"noise 2", true}, {"noise 3", false}, {user, true}}, 0, 1},
        {"the user takes theirs back: the earlier original goes too", true,
         {{Do::move, "noise 1", Result::staysFlaggedDeleted}, {Do::userUndeletes}, {Do::move, "noise 2"}},
         {{"noise 3", false}, {user, false}}, 1, 1},
        {"the user's program expunges: the next move expunges again", true,
         {{Do::move, "noise 1", Result::staysFlaggedDeleted}, {Do::usersProgramExpunges}, {Do::move, "noise 2"}},
         {{"noise 3", false}}, 1, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(i);
        for (const char* subject : {"noise 1", "noise 2", "noise 3"})
            server().deliver(name, "INBOX", DovecotServer::makeMessage(subject));
        if (c.usersOwnDeleted) server().deliver(name, "INBOX", DovecotServer::makeMessage(user), "T");
        auto session = loggedIn(server(), name, "casepw");
        session->select("INBOX");
        test::LogCapture log;
        std::size_t moved = 0;
        for (const Step& step : c.steps) {
            if (step.what == Do::userUndeletes) {
                server().undelete(name, "INBOX", uidOf(*session, user));
            } else if (step.what == Do::usersProgramExpunges) {
                server().expungeDeleted(name, "INBOX");
            } else {
                EXPECT_EQ(session->move(uidOf(*session, step.subject), "Archive"), step.result) << step.subject;
                ++moved;
            }
        }
        session->logout();

        std::vector<std::pair<std::string, bool>> inbox;
        for (const auto& m : server().messages(name, "INBOX")) inbox.emplace_back(m.subject(), m.deleted());
        auto expected = c.inbox;
        std::sort(inbox.begin(), inbox.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(inbox, expected);
        EXPECT_EQ(server().messages(name, "Archive").size(), moved);
        const auto lines = server().clientLines(name);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" UID SEARCH DELETED"); }),
                  static_cast<std::ptrdiff_t>(moved));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" EXPUNGE"); }),
                  static_cast<std::ptrdiff_t>(c.plainExpunges))
            << testing::PrintToString(lines);
        EXPECT_FALSE(anyLine(lines, "UID EXPUNGE"));
        const auto logged = log.lines();
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& l) {
                                    return l.find("[Vellumtide IMAP] Warning: server has neither MOVE nor UIDPLUS; UID ") !=
                                           std::string::npos;
                                }),
                  static_cast<std::ptrdiff_t>(c.warnings))
            << log.joined();
        if (c.warnings) {
            EXPECT_TRUE(log.contains("was copied to Archive and stays flagged \\Deleted")) << log.joined();
        }
    }
}

TEST_F(RawlogTest, IdleReportsDeliveriesAcrossRenewalsWhileCommandsRun) {
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    IdleSettings settings;
    settings.renewalInterval = 300ms;
    auto idle = session->idle("INBOX", settings);

    server().deliver("alice", "INBOX", DovecotServer::makeMessage("first"));
    auto exists = nextOfKind(*idle, ServerEvent::Kind::exists);
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->number, 1u);

    // Commands on the command connection leave the watch alone.
    session->select("INBOX");
    ASSERT_EQ(session->fetchMessageSummaries({1, 1}).size(), 1u);
    session->fetchRawMessage(1);
    session->move(1, "Archive");

    std::this_thread::sleep_for(900ms);  // two renewals or more
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("second"));
    exists = nextOfKind(*idle, ServerEvent::Kind::exists);
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->number, 1u);
    EXPECT_TRUE(idle->isRunning());
    idle->end();
    while (idle->next()) {
    }
    EXPECT_EQ(idle->endReason(), "Ended by client");
    session->logout();

    auto lines = server().clientLines("alice");
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" IDLE"); }), 3);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "DONE"), 3);
}

TEST_F(RawlogTest, KeepAliveNoopsLeaveTheQuietCommandConnectionUsable) {
    MailServerSession::Options options;
    options.keepAliveInterval = 100ms;
    MailServerSession session("127.0.0.1", server().port(), options);
    session.connect();
    session.login("alice", "alicepw");
    EXPECT_EQ(session.select("INBOX").messageCount, 0u);
    std::this_thread::sleep_for(500ms);  // the quiet spell itself is what is tested
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("during the quiet spell"));
    std::this_thread::sleep_for(300ms);  // a NOOP reply brings the new message's EXISTS
    auto selection = session.select("INBOX");
    EXPECT_EQ(selection.messageCount, 1u);
    auto summaries = session.fetchMessageSummaries({1, selection.uidNext - 1});
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].subject, "during the quiet spell");
    session.move(*summaries[0].uid, "Archive");
    session.logout();
    EXPECT_EQ(server().messages("alice", "Archive").size(), 1u);
    EXPECT_TRUE(test::eventually([&] {
        auto lines = server().clientLines("alice");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" NOOP"); }) >= 3;
    })) << testing::PrintToString(server().clientLines("alice"));
}

TEST_F(DovecotSessionTest, ServerStopSaysByeEndsTheWatchAndRestartAcceptsNewSessions) {
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    auto idle = session->idle("INBOX");
    server().stop();
    auto bye = nextOfKind(*idle, ServerEvent::Kind::bye);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->text, "Server shutting down.");
    EXPECT_FALSE(idle->next());
    EXPECT_EQ(idle->endReason(), "BYE: Server shutting down.");
    auto e = failureOf([&] { session->select("INBOX"); });
    EXPECT_EQ(e.kind(), Kind::connectionFailed);
    std::string text = e.localizedDescription();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(text.find("eof") != std::string::npos || text.find("not connected") != std::string::npos) << text;

    server().start();
    auto again = loggedIn(server(), "alice", "alicepw");
    EXPECT_EQ(again->select("INBOX").messageCount, 0u);
}

TEST_F(DovecotSessionTest, VanishedServerEndsTheWatchWithoutBye) {
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    auto idle = session->idle("INBOX");
    server().kill();
    std::optional<ServerEvent> e;
    while ((e = idle->next())) EXPECT_NE(e->kind, ServerEvent::Kind::bye);
    ASSERT_TRUE(idle->endReason());
    EXPECT_NE(idle->endReason()->find("EOF"), std::string::npos) << *idle->endReason();
}

TEST_F(DovecotSessionTest, DisconnectEndsAWaitingWatchAndJoins) {
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    auto idle = session->idle("INBOX");
    std::optional<ServerEvent> last{ServerEvent{}};
    std::thread reader([&] { last = idle->next(); });
    std::this_thread::sleep_for(50ms);
    session->disconnect();
    reader.join();
    EXPECT_FALSE(last);
    EXPECT_EQ(failureOf([&] { session->select("INBOX"); }).kind(), Kind::connectionFailed);
}

// A slow link and a dead one, through a relay in front of the server, with the connection's rule
// at a thirtieth of its time: a read time-out of 2 s for a minute, and links thirty times faster
// (6 KiB/s is 180 KiB/s here, a byte a second 30 bytes a second). What a response must bring in
// that time stays what it is, a KiB.
constexpr int kLinkScale = 30;

MailServerSession::Options atLinkScale() {
    MailServerSession::Options options;
    options.timeouts.read = std::chrono::milliseconds(60'000 / kLinkScale);
    return options;
}

// A link that stops passing anything a fifth of the way into a message (no FIN, no RST) is given
// up once nothing came for the read time-out, however large the message: the size it announced
// buys it no time.
TEST_F(DovecotSessionTest, AMessageSilencedAFifthOfTheWayInIsGivenUpWithinTheReadTimeOutWhateverItsSize) {
    const auto options = atLinkScale();
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{25} << 20}) {
        SCOPED_TRACE(size);
        server().deliver("alice", "INBOX", DovecotServer::makeLargeMessage("large", size));
        test::TcpRelay relay(server().port());
        MailServerSession session("127.0.0.1", relay.port(), options);
        session.connect();
        session.login("alice", "alicepw");
        const std::uint32_t uid = session.select("INBOX").uidNext - 1;
        relay.freezeAfter(0, size / 5);
        const test::LogCapture log;
        auto e = failureOf([&] { session.fetchRawMessage(uid); });
        const auto failedAt = std::chrono::steady_clock::now();
        EXPECT_EQ(e.kind(), Kind::timeout) << e.description();
        ASSERT_TRUE(relay.frozenAt(0));
        const auto silence = failedAt - *relay.frozenAt(0);
        EXPECT_GE(silence, options.timeouts.read - 100ms);
        EXPECT_LT(silence, options.timeouts.read + 1s);  // a little, for a loaded machine
        // Which bound says so depends on how the bytes before the cut were split into reads: when
        // the last KiB step came before the last read, the few bytes after it make it slowness.
        // Either way the connection is given up within the read time-out of the cut.
        EXPECT_TRUE(log.contains("No byte from 127.0.0.1 for 2s while a response was awaited — giving the connection up") ||
                    log.contains("fewer than the 1024 it must bring — giving the connection up"))
            << log.joined();
        EXPECT_EQ(failureOf([&] { session.select("INBOX"); }).kind(), Kind::connectionFailed);
    }
}

// 1 MiB sent steadily at 6 KiB/s (at scale), a slice every 50 ms, arrives whole, though it takes
// far longer than the read time-out.
TEST_F(DovecotSessionTest, AMessageSentSteadilyOverASlowLinkArrivesWhole) {
    const std::string message = DovecotServer::makeLargeMessage("slow", 1 << 20);
    server().deliver("alice", "INBOX", message);
    test::TcpRelay relay(server().port());
    const auto options = atLinkScale();
    MailServerSession session("127.0.0.1", relay.port(), options);
    session.connect();
    session.login("alice", "alicepw");
    const std::uint32_t uid = session.select("INBOX").uidNext - 1;
    relay.pace(0, 6 * 1024 * kLinkScale);
    const auto started = std::chrono::steady_clock::now();
    const std::string raw = session.fetchRawMessage(uid);
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * options.timeouts.read);
    EXPECT_EQ(raw.size(), message.size());
    EXPECT_EQ(raw, message);
    EXPECT_EQ(session.select("INBOX").messageCount, 1u);  // the connection goes on
}

// What the server sends passed on at a byte a second (at scale): the reply to a command is given
// up within about two read time-outs. Through TLS its bytes arrive as whole records only, so the
// client sees silence; a server that writes its answer a byte at a time is the scripted peer's
// test (ScriptedSessionTest).
TEST_F(DovecotSessionTest, AReplyPassedOnAByteASecondIsGivenUpWithinAboutTwoReadTimeOuts) {
    server().deliver("alice", "INBOX", DovecotServer::makeMessage("trickled"));
    test::TcpRelay relay(server().port());
    const auto options = atLinkScale();
    MailServerSession session("127.0.0.1", relay.port(), options);
    session.connect();
    session.login("alice", "alicepw");
    const std::uint32_t uid = session.select("INBOX").uidNext - 1;
    relay.pace(0, kLinkScale);
    const auto started = std::chrono::steady_clock::now();
    auto e = failureOf([&] { session.fetchRawMessage(uid); });
    EXPECT_EQ(e.kind(), Kind::timeout) << e.description();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * options.timeouts.read + 1s);
}

// Both of a session's connections, the command connection and the watch's, probe a quiet link
// (TCP keep-alive): a NAT that forgot one is found out though nothing is asked of it. ss shows
// the probe's timer on each.
TEST_F(DovecotSessionTest, EveryConnectionOfASessionProbesAQuietLink) {
    auto session = loggedIn(server(), "alice", "alicepw");
    session->select("INBOX");
    auto idle = session->idle("INBOX");
    const auto sockets = test::runCommand(
        {"ss", "-tnoH", "state", "established", "dport", "=", ":" + std::to_string(server().port())});
    ASSERT_EQ(sockets.exitCode, 0);
    std::istringstream lines(sockets.output);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++count;
        EXPECT_NE(line.find("timer:(keepalive,"), std::string::npos) << line;
    }
    EXPECT_EQ(count, 2u) << sockets.output;
    idle->end();
}

}  // namespace
}  // namespace vt
