// Logins a scripted server refuses, by LOGIN and by AUTHENTICATE XOAUTH2, with each response code
// a server gives: at a start, at the monitor's reconnection, and at the IDLE connection's own
// login. A refusal of the credentials stops the account for a new sign-in; one of the moment (too
// many connections, a server in trouble) is backed off from and logged in again, the account's
// status showing the server's words meanwhile.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/Thrown.h"
#include "mail/MailServerError.h"
#include "triage/ErrorClassification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

namespace vt {
namespace {
namespace login_refusals {

using test::EngineHarness;
using Status = MonitoringState::Status;
using namespace std::chrono_literals;

struct Refusal {
    std::string name;
    std::string reply;  // the tagged completion after the tag
    bool signIn;        // whether it asks for a new sign-in
};

const std::vector<Refusal> kRefusals = {
    {"AUTHENTICATIONFAILED", "NO [AUTHENTICATIONFAILED] Authentication failed.", true},
    {"AUTHORIZATIONFAILED", "NO [AUTHORIZATIONFAILED] No permission to log in as that user.", true},
    {"EXPIRED", "NO [EXPIRED] That password has expired.", true},
    {"no code", "NO Invalid credentials", true},
    {"another ALERT", "NO [ALERT] Please log in via your web browser (Failure)", true},
    {"UNAVAILABLE", "NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)", false},
    {"LIMIT", "NO [LIMIT] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)", false},
    {"INUSE", "NO [INUSE] Mailbox in use by another session.", false},
    {"SERVERBUG", "NO [SERVERBUG] Internal error occurred. Refer to server log for more information.", false},
    {"Gmail's connection limit", "NO [ALERT] Too many simultaneous connections. (Failure)", false},
    {"Gmail's daily limit", "NO [OVERQUOTA] Account exceeded command or bandwidth limits. (Failure)", false},
};

enum class Mechanism { login, xoauth2 };

const std::string kGreeting = "S: * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ SASL-IR AUTH=XOAUTH2] ready\n";

std::string loginLine(Mechanism m) {
    return m == Mechanism::login ? "C: $ LOGIN \"dana\" \"pw\"\n" : "C: $ AUTHENTICATE XOAUTH2 *\n";
}
std::string loggedIn(Mechanism m) {
    return kGreeting + loginLine(m) + "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS] Logged in\n";
}
std::string refused(Mechanism m, const Refusal& r) { return kGreeting + loginLine(m) + "S: $ " + r.reply + "\nE\n"; }

// A command connection that selects INBOX for the watch and is logged out when the client lets it go.
std::string commandConnection(Mechanism m) {
    return loggedIn(m) + test::kList + test::selectInbox(9, 8) + test::kLogout;
}
std::string watchStart(Mechanism m) {
    return loggedIn(m) +
           "C: $ EXAMINE \"INBOX\"\n"
           "S: * 8 EXISTS\n"
           "S: * OK [UIDNEXT 9] Predicted next UID\n"
           "S: $ OK [READ-ONLY] Examine completed\n"
           "C: $ IDLE\n"
           "S: + idling\n";
}
// A watch that runs until the client ends it.
std::string watch(Mechanism m) { return watchStart(m) + "C: DONE\nS: $ OK Idle completed\n"; }

// What the user reads of the refusal: the operation, then the server's words.
std::string refusalText(Mechanism m, const Refusal& r) {
    return (m == Mechanism::login ? "Login failed: " : "Authentication failed: ") + r.reply.substr(3);
}

// One engine for a whole table; each case has a scripted server and an account of its own, and
// the cases run side by side.
class LoginRefusalTest : public ::testing::Test {
protected:
    LoginRefusalTest()
        : ca_(test::TestCA::make(dir_.path())), trust_("SSL_CERT_FILE", ca_.caCert.string()),
          h(test::PeerWorld::withoutDovecot()) {}

    struct Case {
        Mechanism mechanism = Mechanism::login;
        Refusal refusal;
        std::unique_ptr<test::ScriptedImapPeer> peer;
        std::size_t connections = 0;
        EmailAccount account;
        std::shared_ptr<std::vector<Status>> statuses = std::make_shared<std::vector<Status>>();  // main thread
        MonitoringState::Token token;
        std::exception_ptr startFailure;

        std::string name() const { return (mechanism == Mechanism::login ? "LOGIN, " : "XOAUTH2, ") + refusal.name; }
        std::string text() const { return refusalText(mechanism, refusal); }
    };

    // Every refusal by both mechanisms, each served by `scripts` and its account started.
    std::vector<std::unique_ptr<Case>> startAll(
        const std::function<std::vector<std::string>(Mechanism, const Refusal&)>& scripts) {
        std::vector<std::unique_ptr<Case>> cases;
        for (Mechanism m : {Mechanism::login, Mechanism::xoauth2})
            for (const Refusal& r : kRefusals) {
                auto c = std::make_unique<Case>();
                c->mechanism = m;
                c->refusal = r;
                test::ScriptedImapPeer::Options options;
                options.certificate = ca_.serverCert;  // one certificate for all: making one takes a while
                options.key = ca_.serverKey;
                // A command connection waits for its LOGOUT until the whole table has settled and
                // the test stops monitoring, which takes its time on a loaded machine.
                options.lineTimeout = 90s;
                std::vector<std::string> served = scripts(m, r);
                c->connections = served.size();
                c->peer = std::make_unique<test::ScriptedImapPeer>(std::move(served), options);
                c->account.id = UUID::random();
                c->account.provider = EmailProvider::imap;
                c->account.email = "dana" + std::to_string(cases.size()) + "@example.test";
                c->account.imapHost = "127.0.0.1";
                c->account.imapPort = c->peer->port();
                c->account.lastProcessedUID = 9;
                h.accounts().addAccount(c->account,
                                        m == Mechanism::login
                                            ? IMAPCredentials::password("dana", "pw")
                                            : IMAPCredentials::oauth2("dana", "token-dana", "refresh-dana",
                                                                      Date::now().addingTimeInterval(86'400)));
                auto state = h.agent().ensureMonitoringState(c->account.id);
                h.mainThread().invokeAndWait([&] {
                    c->token = state->observe([seen = c->statuses](const Status& s) { seen->push_back(s); });
                });
                cases.push_back(std::move(c));
            }
        std::vector<std::jthread> starts;
        for (auto& c : cases)
            starts.emplace_back([this, raw = c.get()] {
                try {
                    h.agent().startMonitoring(raw->account.id);
                } catch (...) {
                    raw->startFailure = std::current_exception();
                }
            });
        return cases;
    }

    std::vector<Status> statusesOf(const Case& c) {
        std::vector<Status> out;
        h.mainThread().invokeAndWait([&] { out = *c.statuses; });
        return out;
    }

    // The messages of the account's error events so far.
    std::vector<std::string> errorsOf(const Case& c) {
        std::vector<std::string> out;
        for (const auto& e : h.history())
            if (const auto* failure = e.as<TriageEvent::Error>(); failure && e.accountId() == c.account.id)
                out.push_back(failure->message);
        return out;
    }

    // A refusal of the credentials: the account stopped for a new sign-in with the refusal's
    // words. One of the moment: its status showed the server's words at the back-off `attempt`,
    // and it is monitored again without having asked for a sign-in.
    void expectOutcomes(std::vector<std::unique_ptr<Case>>& cases, int attempt,
                        const std::function<std::string(const Case&)>& firstError) {
        auto settled = [&](const Case& c) {
            return c.refusal.signIn ? !h.agent().isMonitoring(c.account.id) && h.statusOf(c.account.id).authErrorMessage()
                                    : h.statusOf(c.account.id).isConnected();
        };
        EXPECT_TRUE(test::eventually(
            [&] { return std::all_of(cases.begin(), cases.end(), [&](const auto& c) { return settled(*c); }); }, 30s));
        for (auto& c : cases) {
            SCOPED_TRACE(c->name());
            if (c->refusal.signIn) {
                EXPECT_FALSE(h.agent().isMonitoring(c->account.id));
                EXPECT_EQ(h.statusOf(c->account.id), Status::authError(c->text()));
            } else {
                EXPECT_EQ(h.statusOf(c->account.id), Status::connected());
                const std::vector<Status> seen = statusesOf(*c);
                EXPECT_NE(std::find(seen.begin(), seen.end(), Status::reconnecting(attempt, c->text())), seen.end());
                EXPECT_TRUE(h.agent().isMonitoring(c->account.id));
            }
        }
        for (auto& c : cases) h.agent().stopMonitoring(c->account.id);
        h.drainEvents();
        for (auto& c : cases) {
            SCOPED_TRACE(c->name());
            EXPECT_EQ(h.count<TriageEvent::AuthError>(c->account.id), c->refusal.signIn ? 1u : 0u);
            const std::vector<std::string> errors = errorsOf(*c);
            if (!c->refusal.signIn) {
                ASSERT_FALSE(errors.empty());
                EXPECT_EQ(errors.front(), firstError(*c));
            }
            EXPECT_TRUE(c->peer->waitForScripts(c->connections));
            EXPECT_TRUE(c->peer->failures().empty()) << c->peer->failures().front();
        }
    }

    test::TempDir dir_{"login-refusals"};
    test::TestCA ca_;
    test::ScopedEnv trust_;
    EngineHarness h;
};

TEST_F(LoginRefusalTest, AtTheReconnectionOnlyARefusalOfTheCredentialsStopsTheAccount) {
    auto cases = startAll([](Mechanism m, const Refusal& r) {
        std::vector<std::string> scripts = {commandConnection(m), watchStart(m) + "X\n", refused(m, r)};
        if (!r.signIn) scripts.insert(scripts.end(), {commandConnection(m), watch(m)});
        return scripts;
    });
    // The refused reconnection leaves the client without a session: the watch that follows fails
    // at once, and the next back-off (attempt 2) still shows the refusal.
    expectOutcomes(cases, 2, [](const Case& c) { return "Reconnect failed: " + c.text(); });
}

TEST_F(LoginRefusalTest, AtTheWatchsOwnLoginOnlyARefusalOfTheCredentialsStopsTheAccount) {
    auto cases = startAll([](Mechanism m, const Refusal& r) {
        std::vector<std::string> scripts = {commandConnection(m), refused(m, r)};
        if (!r.signIn) scripts.insert(scripts.end(), {commandConnection(m), watch(m)});
        return scripts;
    });
    expectOutcomes(cases, 1, [](const Case& c) { return c.text(); });
}

// At a start the refusal reaches the caller, which retries one of the moment (the application's
// start retries); only a refusal of the credentials asks for a sign-in.
TEST_F(LoginRefusalTest, AtAStartOnlyARefusalOfTheCredentialsAsksForASignIn) {
    auto cases = startAll([](Mechanism m, const Refusal& r) { return std::vector<std::string>{refused(m, r)}; });
    h.drainEvents();
    for (auto& c : cases) {
        SCOPED_TRACE(c->name());
        ASSERT_TRUE(c->startFailure);
        const MailServerError failure = test::thrownBy([&] { std::rethrow_exception(c->startFailure); },
                                                       MailServerError(MailServerError::Kind::commandFailed));
        EXPECT_EQ(failure.localizedDescription(), c->text());
        EXPECT_EQ(isAuthError(failure), c->refusal.signIn);
        EXPECT_EQ(isPassingLoginRefusal(failure), !c->refusal.signIn);
        EXPECT_FALSE(h.agent().isMonitoring(c->account.id));
        EXPECT_EQ(h.count<TriageEvent::AuthError>(c->account.id), c->refusal.signIn ? 1u : 0u);
        EXPECT_EQ(h.statusOf(c->account.id), c->refusal.signIn ? Status::authError(c->text()) : Status::disconnected());
        EXPECT_TRUE(c->peer->waitForScripts(1));
        EXPECT_TRUE(c->peer->failures().empty()) << c->peer->failures().front();
    }
}

}  // namespace login_refusals
}  // namespace
}  // namespace vt
