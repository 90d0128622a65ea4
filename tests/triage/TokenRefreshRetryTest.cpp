// A Google account's token refresh against a local token endpoint and a real Dovecot: an answer
// that passes (a busy endpoint) delays the reconnection without stopping the account, and the
// session never logs in again with a token that has run out.
#include "EngineHarness.h"

#include "accounts/GoogleOAuth2Manager.h"

#include "fixtures/HttpsServer.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using test::HttpsResponse;
using test::ScriptedDecisionMaker;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

constexpr double kStart = 800'000'000;
constexpr const char* kFirstToken = "good-token-alice";
constexpr const char* kSecondToken = "second-token-alice";

std::string tokenAnswer(const std::string& accessToken) {
    return R"({"access_token":")" + accessToken + R"(","expires_in":3599,"token_type":"Bearer"})";
}

class TokenRefreshTest : public ::testing::Test {
protected:
    static EngineHarness::Options options() {
        EngineHarness::Options o;
        // The state of each session shows in its process title, so that one can be ended alone.
        o.server.extraConfig = {"verbose_proctitle = yes"};
        o.now = [] { return Date{now.load()}; };
        o.refresher = [](const std::string& refreshToken, std::stop_token stop) {
            return GoogleOAuth2Manager::refreshAccessToken(refreshToken, stop);
        };
        return o;
    }

    TokenRefreshTest()
        : h(options()),
          endpoint(h.server().dir() / "tls" / "server.crt", h.server().dir() / "tls" / "server.key"),
          info_("VELLUMTIDE_INFO_FILE", (h.server().dir() / "info.json").string()) {
        now = kStart;
        test::writeTextFile(h.server().dir() / "info.json",
                            R"({"GoogleOAuthTokenEndpoint": ")" + endpoint.url("/token") + "\"}");
    }
    ~TokenRefreshTest() override { endpoint.stop(); }

    void expectMonitoringGoesOnAfterTwo(const HttpsResponse& passing, const std::string& failureText);
    // alice's account signed in with kFirstToken, which runs out at kStart + 3600, archiving what
    // it is given, monitored until it has caught up.
    ::testing::AssertionResult startAliceWithTheFirstToken(EmailAccount& alice);
    // After a reconnection: new mail is archived, and the account was never stopped for a sign-in.
    void expectNewMailArchivedWithoutASignIn(const EmailAccount& alice);

    static inline std::atomic<double> now{kStart};
    EngineHarness h;
    test::HttpsServer endpoint;

private:
    test::ScopedEnv info_;
};

::testing::AssertionResult TokenRefreshTest::startAliceWithTheFirstToken(EmailAccount& alice) {
    alice = h.addAccount("alice", "alicepw");
    h.accounts().saveCredentials(IMAPCredentials::oauth2("alice", kFirstToken, "refresh-alice", Date{kStart + 3600}), alice.id);
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    h.agent().startMonitoring(alice.id);
    if (!h.await<TriageEvent::Connected>(alice.id)) return ::testing::AssertionFailure() << "never connected";
    if (!h.await<TriageEvent::Connected>(alice.id)) return ::testing::AssertionFailure() << "never caught up";
    return ::testing::AssertionSuccess();
}

void TokenRefreshTest::expectNewMailArchivedWithoutASignIn(const EmailAccount& alice) {
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Weekly deals"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 1u);
    h.drainEvents();
    EXPECT_EQ(h.count<TriageEvent::AuthError>(alice.id), 0u);
    EXPECT_EQ(h.statusOf(alice.id), MonitoringState::Status::connected());
    EXPECT_TRUE(h.agent().isMonitoring(alice.id));
}

// The endpoint answers `passing` twice, then with a new token. Meanwhile, close to the end of the
// first token's life, the IDLE connection drops while the command connection stays, and the
// server lets the first token go. Monitoring goes on with the new token; `failureText` is what
// each of the two failed refreshes tells the user.
void TokenRefreshTest::expectMonitoringGoesOnAfterTwo(const HttpsResponse& passing, const std::string& failureText) {
    std::atomic<int> answered{0};
    endpoint.route("POST", "/token", [&](const test::HttpsRequest&) {
        return ++answered <= 2 ? passing : HttpsResponse::json(200, tokenAnswer(kSecondToken));
    });
    EmailAccount alice;
    ASSERT_TRUE(startAliceWithTheFirstToken(alice));
    EXPECT_EQ(answered.load(), 0);

    now = kStart + 3400;
    h.server().replaceOAuthToken("alice", kSecondToken);
    ASSERT_EQ(h.server().killSessions("alice", true), 1u);

    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id, 30s)) << "monitoring goes on";
    EXPECT_EQ(answered.load(), 3);
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2, 4, 8}));
    expectNewMailArchivedWithoutASignIn(alice);
    EXPECT_EQ(h.accounts().credentials(alice.id),
              IMAPCredentials::oauth2(alice.email, kSecondToken, "refresh-alice", Date{kStart + 3400 + 3599}));
    std::vector<std::string> failures;
    for (const auto& event : h.history())
        if (const auto* failure = event.as<TriageEvent::Error>()) failures.push_back(failure->message);
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& failure : failures) EXPECT_TRUE(failure.starts_with(failureText)) << failure;
    h.agent().stopMonitoring(alice.id);
}

TEST_F(TokenRefreshTest, ABusyTokenEndpointDelaysTheReconnectionWithoutStoppingTheAccount) {
    expectMonitoringGoesOnAfterTwo(HttpsResponse::text(503, "Service Unavailable"),
                                   "Reconnect failed: Token refresh failed: HTTP 503: unknown");
}

// A refresh that fails on its way leaves the session's old token: the session must not log in
// with it again (the server refuses it by now, as if the account had been revoked).
TEST_F(TokenRefreshTest, ARefreshCutShortOnTheNetworkIsTriedAgainRatherThanTheExpiredToken) {
    HttpsResponse cut = HttpsResponse::json(200, tokenAnswer(kSecondToken));
    cut.cutAfterBytes = 4;
    expectMonitoringGoesOnAfterTwo(cut, "Reconnect failed: ");
}

// The keyring cannot be read when the IDLE connection drops after the token ran out (locked, or
// slow after a resume): the session must not log in again with that token, which the server
// refuses by now; the reconnection waits for the credentials, then refreshes them.
TEST_F(TokenRefreshTest, UnreadableStoredCredentialsNeverLetTheSessionLogInWithItsExpiredToken) {
    std::atomic<int> answered{0};
    endpoint.route("POST", "/token", [&](const test::HttpsRequest&) {
        ++answered;
        return HttpsResponse::json(200, tokenAnswer(kSecondToken));
    });
    EmailAccount alice;
    ASSERT_TRUE(startAliceWithTheFirstToken(alice));

    now = kStart + 3700;
    h.server().replaceOAuthToken("alice", kSecondToken);
    h.secrets().lock();
    h.sleeper().holdFrom(1);  // the 2 s after the drop passes; the next back-off waits for the keyring
    ASSERT_EQ(h.server().killSessions("alice", true), 1u);
    ASSERT_TRUE(h.sleeper().waitForSleeps(2, 30s)) << "the failed read is backed off from";
    EXPECT_EQ(answered.load(), 0);
    h.secrets().restart();  // unlocked again
    h.sleeper().release();

    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id, 30s)) << "monitoring goes on";
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2, 4}));
    expectNewMailArchivedWithoutASignIn(alice);
    h.agent().stopMonitoring(alice.id);
}

}  // namespace
}  // namespace vt
