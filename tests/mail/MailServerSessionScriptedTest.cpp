// The IMAP library against a scripted TLS peer: what a real server will not do on request.
#include "mail/MailServerSession.h"

#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TcpRelay.h"
#include "fixtures/TestSupport.h"
#include "fixtures/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

namespace vt {
namespace {

using test::ScriptedImapPeer;
using Kind = MailServerError::Kind;
using namespace std::chrono_literals;

const std::string kGreeting = "S: * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ SASL-IR AUTH=XOAUTH2] ready\n";
const std::string kLogin =
    "C: $ LOGIN \"alice\" \"pw\"\n"
    "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS] Logged in\n";
const std::string kSelect =
    "C: $ SELECT \"INBOX\"\n"
    "S: * 5 EXISTS\n"
    "S: * OK [UIDVALIDITY 7] UIDs valid\n"
    "S: * OK [UIDNEXT 9] Predicted next UID\n"
    "S: $ OK [READ-WRITE] Select completed\n";
const std::string kExamine =
    "C: $ EXAMINE \"INBOX\"\n"
    "S: * 5 EXISTS\n"
    "S: * OK [UIDNEXT 9] Predicted next UID\n"
    "S: $ OK [READ-ONLY] Examine completed\n";

template <class F>
MailServerError failureOf(F f) {
    return test::thrownBy(f, MailServerError(Kind::commandFailed, "none"));
}

std::vector<ServerEvent> drain(IdleSession& idle) {
    std::vector<ServerEvent> out;
    while (auto e = idle.next()) out.push_back(*e);
    return out;
}

class ScriptedSessionTest : public ::testing::Test {
protected:
    void serve(std::vector<std::string> scripts, ScriptedImapPeer::Options options = {}) {
        trust_.reset();  // restores the variable before it is set again
        peer_ = std::make_unique<ScriptedImapPeer>(std::move(scripts), options);
        trust_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", peer_->caCert().string());
    }
    std::unique_ptr<MailServerSession> session(MailServerSession::Options options = {}) {
        return std::make_unique<MailServerSession>("127.0.0.1", peer_->port(), options);
    }
    std::unique_ptr<MailServerSession> selected(MailServerSession::Options options = {}) {
        auto s = session(options);
        s->connect();
        s->login("alice", "pw");
        s->select("INBOX");
        return s;
    }
    // Whether the client sent the peer's connection `index` a line that holds `fragment`.
    bool peerReceived(std::size_t index, std::string_view fragment) const {
        const auto lines = peer_->received(index);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
    std::unique_ptr<ScriptedImapPeer> peer_;
    std::unique_ptr<test::ScopedEnv> trust_;
};

TEST_F(ScriptedSessionTest, ByeDuringIdleEndsEventStream) {
    serve({kGreeting + kLogin + kSelect + "E\n",
           kGreeting + kLogin + kExamine +
               "C: $ IDLE\n"
               "S: + idling\n"
               "S: * 6 EXISTS\n"
               "S: * 2 EXPUNGE\n"
               "S: * 3 FETCH (FLAGS (\\Seen) UID 8)\n"
               "S: * OK Still here\n"
               "S: * BYE Server shutting down.\n"
               "X\n"});
    auto s = selected();
    auto idle = s->idle("INBOX");
    auto events = drain(*idle);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, ServerEvent::Kind::exists);
    EXPECT_EQ(events[0].number, 6u);
    EXPECT_EQ(events[1].kind, ServerEvent::Kind::expunge);
    EXPECT_EQ(events[1].number, 2u);
    EXPECT_EQ(events[2].kind, ServerEvent::Kind::fetchUID);
    EXPECT_EQ(events[2].number, 8u);
    EXPECT_EQ(events[2].sequenceNumber, 3u);
    EXPECT_EQ(events[3].kind, ServerEvent::Kind::bye);
    EXPECT_EQ(events[3].text, "Server shutting down.");
    EXPECT_EQ(idle->endReason(), "BYE: Server shutting down.");
    EXPECT_NO_THROW(idle->end());  // already over: nothing to end
    s->disconnect();
}

TEST_F(ScriptedSessionTest, RepliesInSingleBytesAreAssembled) {
    serve({"B: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
           "C: $ LOGIN \"alice\" \"pw\"\n"
           "B: $ OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in\n"
           "C: $ SELECT \"INBOX\"\n"
           "B: * 1 EXISTS\n"
           "B: * OK [UIDNEXT 4] next\n"
           "B: $ OK [READ-WRITE] done\n"
           "C: $ UID FETCH 3 (UID BODY.PEEK[])\n"
           "B: * 1 FETCH (UID 3 BODY[] {18}\n"
           "R: Subject: x\\r\\n\\r\\nbody\n"
           "B: )\n"
           "B: $ OK done\n"
           "E\n"});
    auto s = selected();
    EXPECT_EQ(s->fetchRawMessage(3), "Subject: x\r\n\r\nbody");
    s->disconnect();
}

// The size the server announced for a message bounds what its fetch reads: twice that and a
// mebibyte more is read whole; a byte more is refused at the literal's marker, with the connection
// closed before the server could send it all, and the next command finds the connection gone.
TEST_F(ScriptedSessionTest, AMessageSentFarLargerThanItsAnnouncedSizeIsNotRead) {
    const std::uint32_t announced = 900;
    const std::uint64_t bound = MailServerSession::maxRawMessageBytes(announced);
    EXPECT_EQ(bound, 2 * 900 + 1048576u);
    const std::uint64_t huge = 40'000'000;
    for (std::uint64_t sent : {std::uint64_t{announced}, bound, bound + 1, huge}) {
        SCOPED_TRACE(sent);
        serve({kGreeting + kLogin + kSelect +
               "C: $ UID FETCH 3 (UID BODY.PEEK[])\n"
               "S: * 1 FETCH (UID 3 BODY[] {" + std::to_string(sent) + "}\n"
               "F: " + std::to_string(sent) + "\n"
               "R: )\\r\\n\n"
               "S: $ OK Fetch completed\n"
               "E\n"});
        auto s = selected();
        if (sent <= bound) {
            EXPECT_EQ(s->fetchRawMessage(3, {}, announced), std::string(sent, 'x'));
            s->disconnect();
            EXPECT_TRUE(peer_->waitForScripts(1));
            continue;
        }
        auto e = failureOf([&] { s->fetchRawMessage(3, {}, announced); });
        EXPECT_EQ(e.kind(), Kind::fetchFailed);
        EXPECT_EQ(e.refusedBy(), MailServerError::RefusedBy::parser);
        EXPECT_EQ(e.message(), "The server sent " + std::to_string(sent) +
                                   " bytes for UID 3, far more than the 900 bytes it announced: the message was not read");
        EXPECT_EQ(failureOf([&] { s->select("INBOX"); }).kind(), Kind::connectionFailed);
        EXPECT_TRUE(peer_->waitForScripts(1));
        if (sent == huge) {
            EXPECT_LT(peer_->filled(0), huge);
        }
        s->disconnect();
    }
}

TEST_F(ScriptedSessionTest, StalledReplyTimesOutAndClosesTheConnection) {
    // The read timeout also covers the handshake and login, so it leaves room for a loaded machine.
    serve({kGreeting + kLogin + "C: $ SELECT \"INBOX\"\nW: 8000\n"});
    MailServerSession::Options options;
    options.timeouts.read = 1s;
    auto s = session(options);
    s->connect();
    s->login("alice", "pw");
    auto started = std::chrono::steady_clock::now();
    auto e = failureOf([&] { s->select("INBOX"); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_EQ(e.kind(), Kind::timeout);
    EXPECT_NE(e.description().find("timed out"), std::string::npos);
    auto after = failureOf([&] { s->select("INBOX"); });
    EXPECT_EQ(after.kind(), Kind::connectionFailed);
    EXPECT_NE(after.localizedDescription().find("Not connected"), std::string::npos);
}

TEST_F(ScriptedSessionTest, QuietSpellLongerThanTheReadTimeoutDoesNotTimeOutTheNextCommand) {
    // The command connection sits quiet while IDLE runs on its own connection; the first command
    // after that still has the whole read timeout for its reply.
    serve({kGreeting + kLogin +
           "C: $ SELECT \"INBOX\"\n"
           "W: 300\n"
           "S: * 5 EXISTS\n"
           "S: * OK [UIDNEXT 9] Predicted next UID\n"
           "S: $ OK [READ-WRITE] Select completed\n"
           "E\n"});
    // Four seconds leave a loaded machine room for the 300 ms reply (two were seen to be too
    // few beside a parallel build); the spell outlasts them.
    MailServerSession::Options options;
    options.timeouts.read = 4s;
    auto s = session(options);
    s->connect();
    s->login("alice", "pw");
    std::this_thread::sleep_for(4300ms);  // the quiet spell itself is what is tested
    EXPECT_EQ(s->select("INBOX").uidNext, 9u);
    s->disconnect();
}

TEST_F(ScriptedSessionTest, TransportFaultsGiveConnectionFailures) {
    struct Case {
        std::string name;
        std::string reply;
        std::string text;
    };
    const Case cases[] = {
        {"dropped mid-literal", "S: * 1 FETCH (UID 3 BODY[] {100}\nR: partial\nX\n", "Connection closed by server (EOF)"},
        {"garbage", "R: \\x00\\xffgarbage\\r\\n\n",
         "Invalid response from server: NUL in a response line at byte "},
        {"bye then close", "S: * BYE Too many errors\nX\n", "Connection closed by server (EOF) after BYE: Too many errors"},
        {"unexpected continuation", "S: + what?\n", "Unexpected continuation request from server during UID FETCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({kGreeting + kLogin + kSelect + "C: $ UID FETCH 3 (UID BODY.PEEK[])\n" + c.reply + "W: 2000\n"});
        auto s = selected();
        auto e = failureOf([&] { s->fetchRawMessage(3); });
        EXPECT_EQ(e.kind(), Kind::connectionFailed);
        EXPECT_NE(e.message().find(c.text), std::string::npos) << e.message();
        s->disconnect();
        peer_.reset();
    }
}

TEST_F(ScriptedSessionTest, UntrustedCertificateFailsBeforeAnythingIsSent) {
    serve({kGreeting + kLogin});
    test::ScopedEnv systemOnly("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    test::ScopedEnv noDir("SSL_CERT_DIR", "/nonexistent");
    auto s = session();
    auto e = failureOf([&] {
        s->connect();
        s->login("alice", "pw");
    });
    EXPECT_EQ(e.kind(), Kind::connectionFailed);
    EXPECT_EQ(e.message(), "TLS certificate verification failed for 127.0.0.1: unable to get local issuer certificate");
    ASSERT_TRUE(peer_->waitForScripts(1));
    EXPECT_FALSE(peer_->handshakeCompleted(0));
    EXPECT_TRUE(peer_->received(0).empty());
}

TEST_F(ScriptedSessionTest, MisnamedCertificateFailsBeforeAnythingIsSent) {
    test::TempDir dir("misnamed");
    auto ca = test::TestCA::make(dir.path());
    // A certificate of the trusted CA, but for another name.
    test::writeTextFile(dir / "other.ext", "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n");
    auto run = [&](std::vector<std::string> argv) { ASSERT_EQ(test::runCommand(argv).exitCode, 0) << argv[1]; };
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         (dir / "other.key").string(), "-out", (dir / "other.csr").string(), "-subj", "/CN=other.example"});
    run({"openssl", "x509", "-req", "-in", (dir / "other.csr").string(), "-CA", ca.caCert.string(), "-CAkey",
         ca.caKey.string(), "-CAcreateserial", "-out", (dir / "other.crt").string(), "-days", "2", "-extfile",
         (dir / "other.ext").string()});
    ScriptedImapPeer::Options options;
    options.certificate = dir / "other.crt";
    options.key = dir / "other.key";
    peer_ = std::make_unique<ScriptedImapPeer>(std::vector<std::string>{kGreeting + kLogin, kGreeting + kLogin}, options);
    test::ScopedEnv trust("SSL_CERT_FILE", ca.caCert.string());
    for (const auto& [host, reason] : {std::pair<std::string, std::string>{"127.0.0.1", "IP address mismatch"},
                                       {"localhost", "hostname mismatch"}}) {
        MailServerSession s(host, peer_->port());
        auto e = failureOf([&] { s.connect(); });
        EXPECT_EQ(e.message(), "TLS certificate verification failed for " + host + ": " + reason);
    }
    ASSERT_TRUE(peer_->waitForScripts(2));
    EXPECT_TRUE(peer_->received(0).empty());
    EXPECT_TRUE(peer_->received(1).empty());
}

TEST_F(ScriptedSessionTest, ControlCharactersInArgumentsAreRefusedBeforeSending) {
    serve({kGreeting + "E\n"});
    auto s = session();
    s->connect();
    EXPECT_EQ(failureOf([&] { s->login("alice", "p\r\nA1 LOGOUT"); }).kind(), Kind::invalidArgument);
    EXPECT_EQ(failureOf([&] { s->authenticateXOAUTH2("alice\n", "tok"); }).kind(), Kind::invalidArgument);
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
    EXPECT_TRUE(peer_->received(0).empty());
}

TEST_F(ScriptedSessionTest, SynchronisingLiteralWaitsForTheServer) {
    serve({"S: * OK [CAPABILITY IMAP4rev1] ready\n"
           "C: $ LOGIN {5}\n"
           "S: + go ahead\n"
           "C: jörg \"pw\"\n"
           "S: $ OK [CAPABILITY IMAP4rev1 IDLE] Logged in\n"
           "E\n"});
    auto s = session();
    s->connect();
    s->login("jörg", "pw");
    EXPECT_TRUE(s->hasCapability("IDLE"));
    s->disconnect();
}

TEST_F(ScriptedSessionTest, Xoauth2WithAndWithoutInitialResponse) {
    const std::string initial = "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2sBAQ==";
    serve({// SASL-IR offered: the initial response rides on the command; capabilities asked after.
           kGreeting + "C: $ AUTHENTICATE XOAUTH2 " + initial +
               "\n"
               "S: $ OK Logged in\n"
               "C: $ CAPABILITY\n"
               "S: * CAPABILITY IMAP4rev1 IDLE MOVE\n"
               "S: $ OK done\n"
               "E\n",
           // No SASL-IR: wait for the empty challenge; a refusal comes as a challenge to answer.
           "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\n"
           "C: $ AUTHENTICATE XOAUTH2\n"
           "S: + \n"
           "C: " + initial +
               "\n"
               "S: + eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\n"
               "C: \n"
               "S: $ NO [AUTHENTICATIONFAILED] Authentication failed.\n"
               "E\n",
           // Not offered at all: nothing is sent.
           "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\nE\n"});
    auto ok = session();
    ok->connect();
    ok->authenticateXOAUTH2("alice", "tok");
    EXPECT_TRUE(ok->hasCapability("MOVE"));
    ok->disconnect();

    auto refused = session();
    refused->connect();
    auto e = failureOf([&] { refused->authenticateXOAUTH2("alice", "tok"); });
    EXPECT_EQ(e.kind(), Kind::authenticationFailed);
    EXPECT_EQ(e.message(), "[AUTHENTICATIONFAILED] Authentication failed.");
    refused->disconnect();

    auto absent = session();
    absent->connect();
    e = failureOf([&] { absent->authenticateXOAUTH2("alice", "tok"); });
    EXPECT_EQ(e.kind(), Kind::unsupportedAuthMechanism);
    EXPECT_EQ(e.localizedDescription(), "XOAUTH2 not advertised by server");
    absent->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(3));
}

// A refused LOGIN or AUTHENTICATE keeps the response code the parser read, and the words after
// it, whether the session's own login was refused or the one of a watch's connection: callers
// tell a refusal of the credentials from one of the moment by them.
TEST_F(ScriptedSessionTest, RefusedLoginsKeepTheirResponseCodeAndWords) {
    struct Refusal {
        std::string reply;
        std::string code;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {"NO [LIMIT] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)", "LIMIT",
         "Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)"},
        {"NO [ALERT] Too many simultaneous connections. (Failure)", "ALERT", "Too many simultaneous connections. (Failure)"},
        {"NO [authenticationfailed] Authentication failed.", "AUTHENTICATIONFAILED", "Authentication failed."},
        {"NO Invalid credentials", "", "Invalid credentials"},
    };
    struct Mechanism {
        std::string line;
        Kind kind;
        std::function<void(MailServerSession&)> logIn;
    };
    const std::vector<Mechanism> mechanisms = {
        {"C: $ LOGIN \"alice\" \"pw\"\n", Kind::loginFailed, [](MailServerSession& s) { s.login("alice", "pw"); }},
        {"C: $ AUTHENTICATE XOAUTH2 *\n", Kind::authenticationFailed,
         [](MailServerSession& s) { s.authenticateXOAUTH2("alice", "tok"); }},
    };
    std::vector<std::string> scripts;
    for (const auto& m : mechanisms)
        for (const auto& r : refusals) {
            scripts.push_back(kGreeting + m.line + "S: $ " + r.reply + "\nE\n");
            // A session that logged in, then a watch whose own login is refused.
            scripts.push_back(kGreeting + m.line + "S: $ OK Logged in\nC: $ CAPABILITY\nS: * CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2\n"
                              "S: $ OK done\nE\n");
            scripts.push_back(kGreeting + m.line + "S: $ " + r.reply + "\nE\n");
        }
    serve(scripts);
    for (const auto& m : mechanisms)
        for (const auto& r : refusals) {
            SCOPED_TRACE(m.line + r.reply);
            auto refused = session();
            refused->connect();
            auto e = failureOf([&] { m.logIn(*refused); });
            EXPECT_EQ(e.kind(), m.kind);
            EXPECT_EQ(e.responseCode(), r.code);
            EXPECT_EQ(e.responseText(), r.text);
            EXPECT_EQ(e.message(), r.code.empty() ? r.text : "[" + r.code + "] " + r.text);
            refused->disconnect();

            auto watching = session();
            watching->connect();
            m.logIn(*watching);
            e = failureOf([&] { watching->idle("INBOX"); });
            EXPECT_EQ(e.kind(), m.kind);
            EXPECT_EQ(e.responseCode(), r.code);
            EXPECT_EQ(e.responseText(), r.text);
            watching->disconnect();
        }
    EXPECT_TRUE(peer_->waitForScripts(scripts.size()));
    // Failures that are no refusal carry no code.
    EXPECT_EQ(MailServerError(Kind::connectionFailed, "Connection reset by peer").responseCode(), "");
}

TEST_F(ScriptedSessionTest, IdleRenewsBeforeIntervalAndEndsWhenDoneIsNotAnswered) {
    // The command connection is probed as often as the watch renews itself.
    serve({kGreeting + kLogin + kSelect + "T: $ NOOP\nE\n",
           kGreeting + kLogin +
               "C: $ EXAMINE \"INBOX\"\n"
               "S: * 6 EXISTS\n"
               "S: * OK [UIDNEXT 10] next\n"
               "S: $ OK [READ-ONLY] done\n"
               "C: $ IDLE\n"
               "S: + idling\n"
               "C: DONE\n"
               "S: $ OK IDLE terminated\n"
               "C: $ IDLE\n"
               "S: + idling\n"
               "S: * 7 EXISTS\n"
               "C: DONE\n"
               "W: 3000\n"});
    IdleSettings settings;
    settings.renewalInterval = 150ms;
    settings.doneTimeout = 200ms;
    auto s = selected();
    auto idle = s->idle("INBOX", settings);
    auto events = drain(*idle);
    ASSERT_EQ(events.size(), 2u);
    // UIDNEXT moved between the command connection's SELECT and the watch's EXAMINE.
    EXPECT_EQ(events[0].kind, ServerEvent::Kind::exists);
    EXPECT_EQ(events[0].number, 6u);
    EXPECT_EQ(events[1].number, 7u);
    ASSERT_TRUE(idle->endReason());
    EXPECT_EQ(*idle->endReason(), "The operation timed out");
    s->disconnect();
}

TEST_F(ScriptedSessionTest, EndSendsDoneAndWaitsForCompletion) {
    serve({kGreeting + kLogin + kSelect + "E\n",
           kGreeting + kLogin + kExamine +
               "C: $ IDLE\n"
               "S: + idling\n"
               "C: DONE\n"
               "W: 100\n"
               "S: $ OK IDLE terminated\n"
               "E\n"});
    auto s = selected();
    auto idle = s->idle("INBOX");
    EXPECT_TRUE(idle->isRunning());
    idle->end();
    EXPECT_FALSE(idle->isRunning());
    EXPECT_FALSE(idle->next());
    EXPECT_EQ(idle->endReason(), "Ended by client");
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(2));
}

TEST_F(ScriptedSessionTest, WithoutIdleTheWatchPollsWithNoop) {
    const std::string greeting = "S: * OK [CAPABILITY IMAP4rev1] ready\n";
    const std::string login = "C: $ LOGIN \"alice\" \"pw\"\nS: $ OK [CAPABILITY IMAP4rev1] Logged in\n";
    serve({greeting + login + kSelect + "T: $ NOOP\nE\n",
           greeting + login + kExamine +
               "C: $ NOOP\n"
               "S: * 6 EXISTS\n"
               "S: $ OK NOOP completed\n"
               "C: $ NOOP\n"
               "S: * BYE bored\n"
               "X\n"});
    IdleSettings settings;
    settings.noopInterval = 100ms;
    auto s = selected();
    auto idle = s->idle("INBOX", settings);
    auto events = drain(*idle);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ServerEvent::Kind::exists);
    EXPECT_EQ(events[0].number, 6u);
    EXPECT_EQ(events[1].kind, ServerEvent::Kind::bye);
    s->disconnect();
}

TEST_F(ScriptedSessionTest, SilentCommandConnectionUnderAWatchIsFoundOutAtTheWatchsPace) {
    serve({kGreeting + kLogin + kSelect +
               "C: $ NOOP\n"
               "W: 3000\n",
           kGreeting + kLogin + kExamine +
               "C: $ IDLE\n"
               "S: + idling\n"
               "T: DONE\n"
               "W: 3000\n"});
    MailServerSession::Options options;  // the keep-alive's own interval stays ten minutes
    options.timeouts.read = 300ms;
    IdleSettings settings;
    settings.renewalInterval = 200ms;
    auto s = selected(options);
    std::atomic<bool> closed{false};
    auto idle = s->idle("INBOX", settings);
    s->whenCommandConnectionClosed([&] { closed = true; });
    EXPECT_FALSE(closed);
    // Half the renewal interval (the time-out is longer), then the NOOP's unanswered read time-out.
    ASSERT_TRUE(test::eventually([&] { return closed.load(); }, 5s));
    auto e = failureOf([&] { s->select("INBOX"); });
    EXPECT_EQ(e.kind(), Kind::connectionFailed);
    EXPECT_NE(e.message().find("timed out"), std::string::npos) << e.message();
    // Told at once once it is over.
    bool told = false;
    s->whenCommandConnectionClosed([&] { told = true; });
    EXPECT_TRUE(told);
    s->disconnect();
}

// The NOOP goes out early enough that its read time-out ends within the watch's renewal
// interval of the last command: a silent command connection is found out no later than a silent
// watch would renew itself.
TEST(MailServerSessionKeepAlive, UnderAWatchASilentCommandConnectionIsFoundOutWithinItsRenewalInterval) {
    struct Row {
        std::chrono::milliseconds interval, readTimeout, quiet;
    };
    const std::vector<Row> rows = {
        {285'000ms, 60'000ms, 225'000ms},  // the defaults: IDLE renewed every 285 s
        {300'000ms, 60'000ms, 240'000ms},  // a server without IDLE, polled every 300 s
        {200ms, 300ms, 100ms},             // a time-out longer than the interval: half of it
        {1'000ms, 500ms, 500ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interval.count()) + " ms");
        EXPECT_EQ(MailServerSession::keepAliveQuietUnder(row.interval, row.readTimeout), row.quiet);
    }
    EXPECT_LE(MailServerSession::keepAliveQuietUnder(285'000ms, 60'000ms) + 60'000ms, 285'000ms);
}

TEST_F(ScriptedSessionTest, ResponseRefusedForItsContentFailsOnlyItsCommand) {
    std::string deep = "S: * 1 FETCH (UID 8 BODYSTRUCTURE ";
    for (int i = 0; i < 70; ++i) deep += "(";
    deep += "\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1";
    for (int i = 0; i < 70; ++i) deep += " \"MIXED\")";
    deep += ")\n";
    serve({kGreeting + kLogin + kSelect +
           "C: $ UID FETCH 8 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\n" + deep +
           "S: $ OK Fetch completed\n"
           "C: $ UID FETCH 8 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n"
           "S: * 1 FETCH (UID 8 FLAGS () ENVELOPE (NIL \"Deep\" NIL NIL NIL NIL NIL NIL NIL \"<d@x>\"))\n"
           "S: $ OK Fetch completed\n"
           "E\n"});
    auto s = selected();
    auto e = failureOf([&] { s->fetchMessageSummaries({8, 8}); });
    EXPECT_EQ(e.kind(), Kind::fetchFailed);
    EXPECT_EQ(e.refusedBy(), MailServerError::RefusedBy::parser);
    EXPECT_TRUE(e.message().starts_with("Invalid response from server: lists nested too deeply")) << e.message();
    EXPECT_EQ(e.message().find("connection reset"), std::string::npos) << e.message();
    // The same connection goes on with the next command.
    auto summaries = s->fetchMessageSummaries({8, 8}, {}, MailServerSession::BodyStructure::skipped);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].subject, "Deep");
    EXPECT_TRUE(summaries[0].parts.empty());
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
}

// A NO or BAD is the server's refusal of the command, told apart from a response the parser
// refused and from the library's own failures; the connection goes on.
TEST_F(ScriptedSessionTest, ARefusalByTheServerSaysSoWithTheServersWords) {
    serve({kGreeting + kLogin + kSelect +
           "C: $ UID FETCH 5:6 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n"
           "S: $ NO [UNAVAILABLE] Temporary failure\n"
           "C: $ UID FETCH 5 (UID BODY.PEEK[])\n"
           "S: $ BAD [SERVERBUG] Internal error occurred. Refer to server log for more information.\n"
           "C: $ UID FETCH 6 (UID BODY.PEEK[])\n"
           "S: $ OK Fetch completed\n"
           "E\n"});
    auto s = selected();
    auto summaries = failureOf([&] { s->fetchMessageSummaries({5, 6}, {}, MailServerSession::BodyStructure::skipped); });
    EXPECT_EQ(summaries.kind(), Kind::fetchFailed);
    EXPECT_EQ(summaries.refusedBy(), MailServerError::RefusedBy::server);
    EXPECT_EQ(summaries.message(), "[UNAVAILABLE] Temporary failure");
    auto raw = failureOf([&] { s->fetchRawMessage(5); });
    EXPECT_EQ(raw.refusedBy(), MailServerError::RefusedBy::server);
    EXPECT_EQ(raw.message(), "[SERVERBUG] Internal error occurred. Refer to server log for more information.");
    auto missing = failureOf([&] { s->fetchRawMessage(6); });
    EXPECT_EQ(missing.refusedBy(), MailServerError::RefusedBy::none);
    EXPECT_EQ(missing.message(), "No message with UID 6");
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
}

// Without MOVE and UIDPLUS a refused UID SEARCH DELETED or plain EXPUNGE fails the move with
// expungeFailed and the server's words, as a refused flag fails it with storeFailed: the copy is
// made by then. The originals flagged stay this session's own, and a later move expunges them.
TEST_F(ScriptedSessionTest, WithoutUidplusARefusedSearchOrExpungeFailsTheMoveAsItsExpunge) {
    const auto copiedAndFlagged = [](int uid) {
        const std::string n = std::to_string(uid);
        return "C: $ UID COPY " + n + " \"Archive\"\nS: $ OK Copy completed\n"
               "C: $ UID STORE " + n + " +FLAGS.SILENT (\\Deleted)\nS: $ OK Store completed\n";
    };
    serve({kGreeting +
           "C: $ LOGIN \"alice\" \"pw\"\n"
           "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] Logged in\n" +
           kSelect + copiedAndFlagged(5) +
           "C: $ UID SEARCH DELETED\n"
           "S: $ NO [SERVERBUG] Search failed\n" +
           copiedAndFlagged(6) +
           "C: $ UID SEARCH DELETED\n"
           "S: * SEARCH 5 6\n"
           "S: $ OK Search completed\n"
           "C: $ EXPUNGE\n"
           "S: $ NO [INUSE] Mailbox is locked by another process\n" +
           copiedAndFlagged(7) +
           "C: $ UID SEARCH DELETED\n"
           "S: * SEARCH 5 6 7\n"
           "S: $ OK Search completed\n"
           "C: $ EXPUNGE\n"
           "S: * 3 EXPUNGE\n"
           "S: * 3 EXPUNGE\n"
           "S: * 3 EXPUNGE\n"
           "S: $ OK Expunge completed\n"
           "E\n"});
    auto s = selected();
    auto search = failureOf([&] { s->move(5, "Archive"); });
    EXPECT_EQ(search.kind(), Kind::expungeFailed);
    EXPECT_EQ(search.refusedBy(), MailServerError::RefusedBy::server);
    EXPECT_EQ(search.message(), "[SERVERBUG] Search failed");
    auto expunge = failureOf([&] { s->move(6, "Archive"); });
    EXPECT_EQ(expunge.kind(), Kind::expungeFailed);
    EXPECT_EQ(expunge.responseCode(), "INUSE");
    EXPECT_EQ(s->move(7, "Archive"), MailServerSession::MoveResult::removed);
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures().front();
}

// A move refused its flag or its expunge after the COPY leaves the message in both mailboxes:
// moved again, while the selection lasts, it is flagged and expunged without a second copy, and
// awaits its removal until then. Another mailbox selected forgets it (its UIDs name other messages).
TEST_F(ScriptedSessionTest, AMoveRefusedAfterItsCopyFinishesWithoutASecondCopy) {
    serve({kGreeting +
           "C: $ LOGIN \"alice\" \"pw\"\n"
           "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ UIDPLUS] Logged in\n" +
           kSelect +
           "C: $ UID COPY 5 \"Archive\"\nS: $ OK Copy completed\n"
           "C: $ UID STORE 5 +FLAGS.SILENT (\\Deleted)\nS: $ NO [INUSE] Mailbox is locked by another process\n"
           "C: $ UID STORE 5 +FLAGS.SILENT (\\Deleted)\nS: $ OK Store completed\n"
           "C: $ UID EXPUNGE 5\nS: $ NO [UNAVAILABLE] Try again later\n"
           "C: $ UID STORE 5 +FLAGS.SILENT (\\Deleted)\nS: $ OK Store completed\n"
           "C: $ UID EXPUNGE 5\nS: * 1 EXPUNGE\nS: $ OK Expunge completed\n"
           "C: $ UID COPY 6 \"Archive\"\nS: $ OK Copy completed\n"
           "C: $ UID STORE 6 +FLAGS.SILENT (\\Deleted)\nS: $ NO [INUSE] Mailbox is locked by another process\n"
           "C: $ SELECT \"Notes\"\n"
           "S: * 1 EXISTS\nS: * OK [UIDVALIDITY 3] Ok\nS: * OK [UIDNEXT 7] Ok\nS: $ OK [READ-WRITE] Select completed\n"
           "C: $ UID COPY 6 \"Archive\"\nS: $ OK Copy completed\n"
           "C: $ UID STORE 6 +FLAGS.SILENT (\\Deleted)\nS: $ OK Store completed\n"
           "C: $ UID EXPUNGE 6\nS: * 1 EXPUNGE\nS: $ OK Expunge completed\n"
           "E\n"});
    auto s = selected();
    EXPECT_EQ(failureOf([&] { s->move(5, "Archive"); }).kind(), Kind::storeFailed);
    EXPECT_TRUE(s->awaitsRemoval(5));
    EXPECT_EQ(failureOf([&] { s->move(5, "Archive"); }).kind(), Kind::expungeFailed);
    EXPECT_TRUE(s->awaitsRemoval(5));
    EXPECT_EQ(s->move(5, "Archive"), MailServerSession::MoveResult::removed);
    EXPECT_FALSE(s->awaitsRemoval(5));
    EXPECT_EQ(failureOf([&] { s->move(6, "Archive"); }).kind(), Kind::storeFailed);
    s->select("Notes");
    EXPECT_FALSE(s->awaitsRemoval(6));
    EXPECT_EQ(s->move(6, "Archive"), MailServerSession::MoveResult::removed);
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures().front();
}

// A SELECT answered without UIDNEXT (as Courier answers it): the mailbox's STATUS tells the next
// UID, on an empty inbox as on a full one; where STATUS is refused or leaves UIDNEXT out, it is one
// above the highest UID present (1 for an empty inbox), marked as guessed. A SELECT that carries
// UIDNEXT asks nothing more.
TEST_F(ScriptedSessionTest, ASelectWithoutUidNextAsksStatusElseTakesTheHighestUidPresent) {
    struct Case {
        const char* name;
        int exists;
        std::string afterSelect;  // what follows the SELECT answer
        std::uint32_t uidNext;
        bool guessed;
    };
    const std::string status = "C: $ STATUS \"INBOX\" (UIDNEXT)\n";
    const std::string highest5 = "C: $ UID FETCH * (UID)\nS: * 3 FETCH (UID 9)\nS: $ OK Fetch completed\n";
    const std::vector<Case> cases = {
        {"told by STATUS, full inbox", 3, status + "S: * STATUS \"INBOX\" (MESSAGES 3 UIDNEXT 12)\nS: $ OK Status completed\n", 12, false},
        {"told by STATUS, empty inbox", 0, status + "S: * STATUS INBOX (UIDNEXT 7)\nS: $ OK Status completed\n", 7, false},
        {"STATUS refused, full inbox", 3, status + "S: $ NO [CANNOT] Not now\n" + highest5, 10, true},
        {"STATUS refused, empty inbox", 0, status + "S: $ BAD Unknown command\n", 1, true},
        {"STATUS without UIDNEXT, full inbox", 3, status + "S: * STATUS INBOX (MESSAGES 3)\nS: $ OK Status completed\n" + highest5,
         10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({kGreeting + kLogin +
               "C: $ SELECT \"INBOX\"\n"
               "S: * " + std::to_string(c.exists) + " EXISTS\n"
               "S: * OK [UIDVALIDITY 797522488] Ok\n"
               "S: $ OK [READ-WRITE] Ok\n" +
               c.afterSelect + "E\n"});
        auto s = session();
        s->connect();
        s->login("alice", "pw");
        const MailboxSelection selection = s->select("INBOX");
        EXPECT_EQ(selection.uidNext, c.uidNext);
        EXPECT_EQ(selection.uidNextGuessed, c.guessed);
        EXPECT_EQ(selection.uidValidity, 797522488u);
        EXPECT_EQ(selection.messageCount, static_cast<std::uint32_t>(c.exists));
        s->disconnect();
        EXPECT_TRUE(peer_->waitForScripts(1));
        EXPECT_TRUE(peer_->failures().empty()) << peer_->failures().front();
    }

    serve({kGreeting + kLogin + kSelect + "E\n"});
    auto s = selected();
    s->disconnect();
    EXPECT_TRUE(peer_->waitForScripts(1));
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures().front();
}

// The watch's EXAMINE answered without UIDNEXT asks STATUS as well, and a next UID above the one
// the command connection's SELECT learnt is mail that arrived in between: told at once.
TEST_F(ScriptedSessionTest, AWatchWhoseExamineLacksUidNextAsksStatusAndTellsMailArrivedMeanwhile) {
    const std::string withoutUidNext = "S: * 2 EXISTS\nS: * OK [UIDVALIDITY 7] Ok\n";
    serve({kGreeting + kLogin + "C: $ SELECT \"INBOX\"\n" + withoutUidNext +
               "S: $ OK [READ-WRITE] Ok\n"
               "C: $ STATUS \"INBOX\" (UIDNEXT)\n"
               "S: * STATUS \"INBOX\" (UIDNEXT 5)\n"
               "S: $ OK Status completed\n"
               "E\n",
           kGreeting + kLogin + "C: $ EXAMINE \"INBOX\"\n" + "S: * 3 EXISTS\nS: * OK [UIDVALIDITY 7] Ok\n" +
               "S: $ OK [READ-ONLY] Ok\n"
               "C: $ STATUS \"INBOX\" (UIDNEXT)\n"
               "S: * STATUS \"INBOX\" (UIDNEXT 6)\n"
               "S: $ OK Status completed\n"
               "C: $ IDLE\n"
               "S: + idling\n"
               "C: DONE\n"
               "S: $ OK Idle completed\n"
               "E\n"});
    auto s = selected();
    auto idle = s->idle("INBOX");
    auto first = idle->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ServerEvent::Kind::exists);
    EXPECT_EQ(first->number, 3u);
    idle->end();
    s->disconnect();
    EXPECT_TRUE(peer_->waitForScripts(2));
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures().front();
}

// UID SEARCH SINCE a day goes out with the date quoted, as every argument does, and gives the UIDs
// of every SEARCH response, ascending and once each; a day that is none is refused before sending.
TEST_F(ScriptedSessionTest, SearchSinceADaySendsTheDateQuotedAndReadsTheUids) {
    serve({kGreeting + kLogin + kSelect +
           "C: $ UID SEARCH SINCE \"5-Mar-2024\"\n"
           "S: * SEARCH 9 3\n"
           "S: * SEARCH 3 12\n"
           "S: $ OK Search completed\n"
           "C: $ UID SEARCH SINCE \"31-Dec-9999\"\n"
           "S: * SEARCH\n"
           "S: $ OK Search completed\n"
           "C: $ UID SEARCH SINCE \"1-Jan-2024\"\n"
           "S: $ NO [SERVERBUG] Search failed\n"
           "E\n"});
    auto s = selected();
    EXPECT_EQ(s->searchUidsSince(2024, 3, 5), (std::vector<std::uint32_t>{3, 9, 12}));
    EXPECT_TRUE(s->searchUidsSince(9999, 12, 31).empty());
    for (auto [year, month, day] : {std::tuple{0, 1u, 1u}, {2024, 13u, 1u}, {2024, 0u, 1u}, {2024, 1u, 32u}, {10000, 1u, 1u}}) {
        auto e = failureOf([&] { s->searchUidsSince(year, month, day); });
        EXPECT_EQ(e.kind(), Kind::invalidArgument) << year << "-" << month << "-" << day;
    }
    auto refused = failureOf([&] { s->searchUidsSince(2024, 1, 1); });
    EXPECT_EQ(refused.kind(), Kind::commandFailed);
    EXPECT_EQ(refused.refusedBy(), MailServerError::RefusedBy::server);
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
    const auto lines = peer_->received(0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("SEARCH") != std::string::npos; }), 3);
}

TEST_F(ScriptedSessionTest, StopRequestEndsABlockedCommandPromptly) {
    serve({kGreeting + kLogin + kSelect +
           "C: $ UID FETCH 1:10 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\nW: 5000\n"});
    auto s = selected();
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto e = failureOf([&] { s->fetchMessageSummaries({1, 10}, stop.get_token()); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(e.kind(), Kind::connectionFailed);
    EXPECT_EQ(e.message(), "Operation cancelled");
}

TEST_F(ScriptedSessionTest, SummariesKeepOnlyTheMessagesAskedFor) {
    serve({kGreeting + kLogin + kSelect +
           "C: $ UID FETCH 8:9 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\n"
           "S: * 1 FETCH (FLAGS (\\Seen))\n"
           "S: * 4 FETCH (UID 8 FLAGS ())\n"
           "S: * 4 FETCH (ENVELOPE (NIL \"late part\" NIL NIL NIL NIL NIL NIL NIL \"<x@y>\"))\n"
           "S: * 2 EXPUNGE\n"
           "S: $ OK done\n"
           "E\n"});
    auto s = selected();
    auto summaries = s->fetchMessageSummaries({8, 9});
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].uid, 8u);
    EXPECT_EQ(summaries[0].subject, "late part");
    EXPECT_EQ(summaries[0].messageId, "<x@y>");
    s->disconnect();
}

std::size_t countOf(const std::vector<std::string>& lines, std::string_view fragment) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

TEST_F(ScriptedSessionTest, KeepAliveSendsNoopOnlyOnceLoggedInAndWhileQuiet) {
    serve({kGreeting + kLogin + kSelect +
           "C: $ NOOP\n"
           "S: * 6 EXISTS\n"
           "S: * CAPABILITY IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS X-SEEN-IN-NOOP\n"
           "S: $ OK NOOP completed\n"
           "C: $ NOOP\n"
           "S: $ OK NOOP completed\n"
           "T: $ NOOP\n"
           "C: $ LOGOUT\n"
           "S: * BYE Logging out\n"
           "S: $ OK Logout completed\n"
           "E\n"});
    MailServerSession::Options options;
    options.keepAliveInterval = 150ms;
    auto s = session(options);
    s->connect();
    // A NOOP during this quiet spell before login would meet the script's LOGIN line.
    std::this_thread::sleep_for(500ms);
    s->login("alice", "pw");
    EXPECT_EQ(s->select("INBOX").uidNext, 9u);
    ASSERT_TRUE(test::eventually([&] { return countOf(peer_->received(0), "NOOP") >= 2; }));
    EXPECT_TRUE(s->hasCapability("X-SEEN-IN-NOOP"));
    s->logout();
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
    auto lines = peer_->received(0);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(lines[0].find("LOGIN"), std::string::npos);
    EXPECT_NE(lines[1].find("SELECT"), std::string::npos);
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].substr(lines[i].find(' ')), " NOOP");
    EXPECT_NE(lines.back().find("LOGOUT"), std::string::npos);
}

TEST_F(ScriptedSessionTest, CommandIssuedDuringAKeepAliveNoopWaitsForItsReply) {
    serve({kGreeting + kLogin + kSelect +
           "C: $ NOOP\n"
           "W: 600\n"
           "S: $ OK NOOP completed\n"
           "T: $ NOOP\n"
           "C: $ UID FETCH 3 (UID BODY.PEEK[])\n"
           "S: * 1 FETCH (UID 3 BODY[] {4}\n"
           "R: body\n"
           "S: )\n"
           "S: $ OK done\n"
           "E\n"});
    MailServerSession::Options options;
    options.keepAliveInterval = 200ms;
    auto s = selected(options);
    ASSERT_TRUE(test::eventually([&] { return countOf(peer_->received(0), "NOOP") == 1; }));
    EXPECT_EQ(s->fetchRawMessage(3), "body");
    s->disconnect();
    ASSERT_TRUE(peer_->waitForScripts(1));
    auto lines = peer_->received(0);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2].substr(lines[2].find(' ')), " NOOP");
    EXPECT_EQ(lines[3].substr(lines[3].find(' ')), " UID FETCH 3 (UID BODY.PEEK[])");
}

TEST_F(ScriptedSessionTest, FailedKeepAliveClosesTheConnectionSoTheNextCommandFailsAtOnce) {
    struct Case {
        std::string name;
        std::string reply;
        std::string cause;
    };
    const Case cases[] = {
        {"dropped", "X\n", "Connection closed by server (EOF)"},
        {"unanswered", "W: 5000\n", "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({kGreeting + kLogin + kSelect + "C: $ NOOP\n" + c.reply});
        test::LogCapture log;
        MailServerSession::Options options;
        options.keepAliveInterval = 100ms;
        options.timeouts.read = 1s;
        auto s = selected(options);
        ASSERT_TRUE(test::eventually([&] { return log.contains("Keep-alive NOOP to 127.0.0.1 failed"); })) << log.joined();
        auto started = std::chrono::steady_clock::now();
        auto e = failureOf([&] { s->select("INBOX"); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
        EXPECT_EQ(e.kind(), Kind::connectionFailed);
        EXPECT_TRUE(e.message().starts_with("Not connected to server (")) << e.message();
        EXPECT_NE(e.message().find(c.cause), std::string::npos) << e.message();
        EXPECT_EQ(countOf(peer_->received(0), "SELECT"), 1u);
        s->disconnect();
        peer_.reset();
    }
}

TEST_F(ScriptedSessionTest, RefusedSpecialUseSelectionFallsBackToThePlainList) {
    const std::string greeting = "S: * OK [CAPABILITY IMAP4rev1 LITERAL+ SPECIAL-USE] ready\n";
    const std::string login =
        "C: $ LOGIN \"alice\" \"pw\"\n"
        "S: $ OK [CAPABILITY IMAP4rev1 LITERAL+ SPECIAL-USE] Logged in\n";
    const std::string plainList =
        "C: $ LIST \"\" \"*\"\n"
        "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"\n"
        "S: * LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"\n"
        "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Old mail\"\n"
        "S: * LIST (\\HasNoChildren) \"/\" \"Archive\"\n"
        "S: $ OK List done\n";
    for (std::string refusal : {"BAD Unknown LIST option", "NO [CANNOT] Not supported"}) {
        SCOPED_TRACE(refusal);
        serve({greeting + login + "C: $ LIST (SPECIAL-USE) \"\" \"*\"\nS: $ " + refusal + "\n" + plainList + "E\n"});
        test::LogCapture log;
        auto s = session();
        s->connect();
        s->login("alice", "pw");
        auto special = s->listSpecialUseMailboxes();
        ASSERT_EQ(special.size(), 2u);
        EXPECT_EQ(special[0].name, "Sent");
        EXPECT_EQ(special[1].name, "Old mail");
        EXPECT_EQ(s->archiveMailbox(), "Old mail");
        std::string text = refusal.substr(refusal.find(' ') + 1);
        EXPECT_TRUE(log.contains("Server refused LIST (SPECIAL-USE) (" + text + "); using the attributes of a plain LIST"))
            << log.joined();
        s->disconnect();
        ASSERT_TRUE(peer_->waitForScripts(1));
        peer_.reset();
    }
}

TEST_F(ScriptedSessionTest, RefusedPlainListAfterRefusedSpecialUseIsACommandFailure) {
    serve({"S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
           "C: $ LOGIN \"alice\" \"pw\"\n"
           "S: $ OK [CAPABILITY IMAP4rev1 LITERAL+ SPECIAL-USE] Logged in\n"
           "C: $ LIST (SPECIAL-USE) \"\" \"*\"\n"
           "S: $ BAD Unknown LIST option\n"
           "C: $ LIST \"\" \"*\"\n"
           "S: $ NO Listing failed\n"
           "E\n"});
    auto s = session();
    s->connect();
    s->login("alice", "pw");
    auto e = failureOf([&] { s->listSpecialUseMailboxes(); });
    EXPECT_EQ(e.kind(), Kind::commandFailed);
    EXPECT_NE(e.message().find("Listing failed"), std::string::npos) << e.message();
    s->disconnect();
}

// What a wait of the table below needs beyond the session: a command under way on another thread,
// a running watch.
struct Held {
    std::jthread command;
    std::shared_ptr<IdleSession> watch;
};

// Each wait for a server that says nothing ends as soon as the stop is requested, though every
// time-out is a minute: the TLS handshake (the host takes the connection and passes nothing on),
// the greeting, the reply to a command, the logout's turn behind a command that gets no reply,
// the logout's reply, and the end of a watch whose DONE is not answered.
TEST_F(ScriptedSessionTest, AStopEndsEveryWaitForASilentServerAtOnce) {
    struct Row {
        const char* name;
        std::vector<std::string> scripts;  // the last one's connection is the one waited on
        bool throughSilentHost;            // a relay that takes the connection and passes nothing
        std::string awaitedLine;           // the wait has begun once the peer received it ("": once connected)
        std::function<void(MailServerSession&, Held&)> prepare;
        std::function<void(MailServerSession&, Held&, std::stop_token)> wait;
    };
    const std::string silence = "Q\nW: 60000\n";
    auto nothing = [](MailServerSession&, Held&) {};
    auto loggedIn = [](MailServerSession& s, Held&) {
        s.connect();
        s.login("alice", "pw");
    };
    auto connecting = [](MailServerSession& s, Held&, std::stop_token stop) { s.connect(stop); };
    auto loggingOut = [](MailServerSession& s, Held&, std::stop_token stop) { s.logout(stop); };
    IdleSettings patientWatch;
    patientWatch.doneTimeout = 60s;
    const std::vector<Row> rows = {
        {"the TLS handshake", {"Q\n"}, true, "", nothing, connecting},
        {"the greeting", {silence}, false, "", nothing, connecting},
        {"a command's reply", {kGreeting + "C: $ LOGIN \"alice\" \"pw\"\n" + silence}, false, "LOGIN",
         [](MailServerSession& s, Held&) { s.connect(); },
         [](MailServerSession& s, Held&, std::stop_token stop) { s.login("alice", "pw", stop); }},
        {"the logout's turn", {kGreeting + kLogin + "C: $ SELECT \"INBOX\"\n" + silence}, false, "SELECT",
         [&](MailServerSession& s, Held& held) {
             loggedIn(s, held);
             held.command = std::jthread([&s] {
                 try {
                     s.select("INBOX");
                 } catch (const MailServerError&) {
                 }
             });
             ASSERT_TRUE(test::eventually([&] { return peerReceived(0, "SELECT"); }, 10s));
         },
         loggingOut},
        {"the logout's reply", {kGreeting + kLogin + "C: $ LOGOUT\n" + silence}, false, "LOGOUT", loggedIn, loggingOut},
        {"the end of a watch",
         {kGreeting + kLogin + silence, kGreeting + kLogin + kExamine + "C: $ IDLE\nS: + idling\nC: DONE\n" + silence}, false,
         "DONE",
         [&](MailServerSession& s, Held& held) {
             loggedIn(s, held);
             held.watch = s.idle("INBOX", patientWatch);
         },
         [](MailServerSession&, Held& held, std::stop_token stop) { held.watch->end(stop); }},
    };
    MailServerSession::Options minute;
    minute.timeouts.connect = 60s;
    minute.timeouts.read = 60s;
    minute.timeouts.write = 60s;
    minute.logoutTimeout = 60s;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.scripts);
        std::optional<test::TcpRelay> relay;
        if (row.throughSilentHost) {
            relay.emplace(peer_->port());
            relay->freezeAll();
        }
        MailServerSession s("127.0.0.1", relay ? relay->port() : peer_->port(), minute);
        Held held;
        row.prepare(s, held);
        const std::size_t waitedOn = row.scripts.size() - 1;
        std::stop_source stop;
        std::jthread canceller([&] {
            test::eventually(
                [&] {
                    if (relay) return relay->connectionCount() == 1;
                    if (row.awaitedLine.empty()) return peer_->handshakeCompleted(waitedOn);
                    return peerReceived(waitedOn, row.awaitedLine);
                },
                10s);
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        try {
            row.wait(s, held, stop.get_token());
        } catch (const MailServerError& e) {
            EXPECT_EQ(e.kind(), Kind::connectionFailed) << e.description();
        }
        // Far below the minute of every time-out, with room for the stop to come on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        canceller.join();
        if (held.watch) {
            EXPECT_FALSE(held.watch->isRunning());
        }
        s.disconnect();
        held = {};
        relay.reset();
        peer_.reset();
    }
}

// A server that answers a byte at a time is held to the connection's pace (a read time-out of
// silence at most, here a second, and once its answer has begun, `progressBytes` in every read
// time-out or the answer's whole rest): the greeting, a reply, and a message's text that come
// slower fail with a time-out within about two read time-outs of the wait's start, and the
// connection is given up. One that begins late has its time from its first byte. A long reply or a
// message's text that comes at that pace or faster gets through, though it takes longer than the
// read time-out.
TEST_F(ScriptedSessionTest, AGreetingOrAResponseTrickledAByteAtATimeIsGivenUpAndOneAtThePaceGetsThrough) {
    // 151 bytes, as the server that held a session for 150 s sent them.
    const std::string greeting =
        "* OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ SASL-IR AUTH=XOAUTH2] Dovecot ready, at the pace of a server that "
        "sends one byte of its greeting at a time...";
    const std::string text = "Subject: slow\r\n\r\n" + std::string(43, 'x');  // 60 bytes
    auto fetchOf = [](const std::string& body, int pace) {
        std::string out = kGreeting + kLogin + kSelect + "C: $ UID FETCH 3 (UID BODY.PEEK[])\nQ\n" +
                          "S: * 1 FETCH (UID 3 BODY[] {" + std::to_string(body.size()) + "}\n";
        // The text's lines, CRLF and all, a byte every `pace` ms; its last bytes and the end of
        // the response at once.
        out += "P: " + std::to_string(pace) + " Subject: slow\n";
        out += "P: " + std::to_string(pace) + " \n";
        out += "R: " + body.substr(17) + ")\\r\\n\nS: $ OK done\nE\n";
        return out;
    };
    const auto connecting = [](MailServerSession& s) { s.connect(); };
    const auto selecting = [](MailServerSession& s) {
        s.connect();
        s.login("alice", "pw");
        s.select("INBOX");
    };
    struct Row {
        const char* name;
        std::string script;
        std::uint64_t progressBytes;
        std::function<void(MailServerSession&)> call;
        bool timesOut;
        std::chrono::milliseconds notBefore{0};  // of the give-up, from the call's start
        std::chrono::milliseconds read{1000};
    };
    const std::vector<Row> rows = {
        {"the greeting", "Q\nP: 30 " + greeting + "\n", 1024, connecting, true},
        // Its first byte half the read time-out after the handshake: given up a read time-out later.
        {"the greeting begun late", "Q\nW: 1000\nP: 30 " + greeting + "\n", 1024, connecting, true, 2500ms, 2000ms},
        {"a reply", kGreeting + kLogin + "C: $ SELECT \"INBOX\"\nQ\nP: 30 * OK [UIDVALIDITY 7] " + std::string(120, 'v') + "\n",
         1024, selecting, true},
        {"a long reply at its pace",
         kGreeting + kLogin + "C: $ SELECT \"INBOX\"\nP: 10 * OK [UIDVALIDITY 7] " + std::string(200, 'v') + "\n" +
             "S: * OK [UIDNEXT 9] Predicted next UID\nS: $ OK [READ-WRITE] Select completed\nE\n",
         50,
         [](MailServerSession& s) {
             s.connect();
             s.login("alice", "pw");
             EXPECT_EQ(s.select("INBOX").uidNext, 9u);
         },
         false},
        {"a message's text below its pace", fetchOf(text, 200), 8,
         [](MailServerSession& s) {
             s.connect();
             s.login("alice", "pw");
             s.select("INBOX");
             s.fetchRawMessage(3);
         },
         true},
        {"a message's text at its pace", fetchOf(text, 100), 5,
         [&](MailServerSession& s) {
             s.connect();
             s.login("alice", "pw");
             s.select("INBOX");
             EXPECT_EQ(s.fetchRawMessage(3), text);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve({row.script});
        MailServerSession::Options options;
        options.timeouts.read = row.read;
        options.timeouts.progressBytes = row.progressBytes;
        auto s = session(options);
        if (!row.timesOut) {
            row.call(*s);
        } else {
            const auto started = std::chrono::steady_clock::now();
            auto e = failureOf([&] { row.call(*s); });
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(e.kind(), Kind::timeout) << e.description();
            // About two read time-outs at most, with room for a loaded machine.
            EXPECT_LT(took, 2 * row.read + 1s);
            EXPECT_GE(took, row.notBefore);
            auto after = failureOf([&] { s->select("INBOX"); });
            EXPECT_EQ(after.kind(), Kind::connectionFailed) << after.description();
        }
        s->disconnect();
        EXPECT_TRUE(peer_->failures().empty()) << peer_->failures().front();
        peer_.reset();
    }
}

}  // namespace
}  // namespace vt
