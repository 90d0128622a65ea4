/*
 * Runs the OAuth sign-in and the token refresh end to end against a local HTTPS server that plays
 * the token endpoint. For a sign-in, manager() receives a fake browser that takes the
 * authorization URL apart and, from a second thread, sends requests to the loopback listener while
 * authorize() waits. The code it delivers is then exchanged at /token, where a canned answer
 * decides the outcome and the recorded request can be inspected. RefreshTest keeps the same server
 * but feeds the configuration through a file and environment variables, because refreshAccessToken
 * is static. Several tests also search errors and logs for token text.
 */
#include "accounts/DecodingError.h"
#include "accounts/GoogleOAuth2Manager.h"
#include "accounts/OAuth2Error.h"
#include "accounts/PKCEPair.h"
#include "accounts/URLQueryItem.h"
#include "platform/HttpClient.h"

#include "ExpectError.h"
#include "LoopbackClient.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::errorOf;
using test::HttpsRequest;
using test::HttpsResponse;

// Both tokens contain TOKEN in capitals, while the JSON field names are lower case, so a search
// for that word finds even a fragment of a token without matching a harmless "access_token".
constexpr const char* kAccessToken = "ya29.access-TOKEN-value";
constexpr const char* kRefreshToken = "1//refresh-TOKEN-value";
constexpr const char* kCode = "4/0AcODE-value";

// The object stays open until the return, so the refresh token can be added as a last field.
// Without it the body is still valid JSON, which is the answer a sign-in rejects and a refresh
// accepts.
std::string tokenBody(bool withRefreshToken = true, int expiresIn = 3599) {
    std::string body = std::string(R"({"access_token":")") + kAccessToken + R"(","expires_in":)" + std::to_string(expiresIn) +
                       R"(,"token_type":"Bearer","scope":"https://mail.google.com/ openid email")";
    if (withRefreshToken) body += std::string(R"(,"refresh_token":")") + kRefreshToken + "\"";
    return body + "}";
}

// What the fake browser saw and did.
struct BrowserVisit {
    std::vector<URLQueryItem> query;
    std::string endpoint;
    std::string redirectURI;
    std::string state;
};

class GoogleOAuth2ManagerTest : public ::testing::Test {
protected:
    // OpenSSL takes its trusted certificates from the file that SSL_CERT_FILE names, here the
    // certificate of the CA that the test server is built from.
    GoogleOAuth2ManagerTest() : ca_(test::TestCA::make(dir_ / "ca")), server_(ca_), trust_("SSL_CERT_FILE", ca_.caCert.string()) {}
    ~GoogleOAuth2ManagerTest() override {
        // The threads have to be joined before the members go, because destroying a joinable
        // std::thread ends the process.
        server_.stop();
        joinBrowser();
    }

    void joinBrowser() {
        // The joinable check allows repeated calls: a test may join early to read its results, and
        // the destructor then passes over the finished threads.
        for (auto& t : browserThreads_)
            if (t.joinable()) t.join();
    }

    OAuth2Config config() const {
        OAuth2Config c;
        c.clientId = "client-id.apps.googleusercontent.com";
        c.clientSecret = "client-SECRET-value";
        // Nothing connects to this address, since the fake browser only parses the URL. The query
        // on it must be gone from the URL that is opened, which the sign-in test checks through
        // the list of parameter names.
        c.authorizationEndpoint = "https://accounts.example.test/o/oauth2/v2/auth?stale=1";
        c.tokenEndpoint = server_.url("/token");
        c.scopes = {"https://mail.google.com/", "openid", "email"};
        return c;
    }

    // A browser that follows the authorization URL by running `redirect` with what it read,
    // on a thread of its own, as a real one would.
    WebPageOpener browser(std::function<void(const BrowserVisit&)> redirect) {
        // The opener keeps a pointer to the fixture, so it must not be called after the fixture is
        // gone.
        return [this, redirect](const std::string& url) {
            BrowserVisit visit;
            visit.endpoint = url.substr(0, url.find('?'));
            // Missing or unreadable parameters become empty values here, so a bad URL shows up in
            // the test's expectations and not as an exception inside the opener.
            visit.query = parseURLQuery(queryOfURL(url)).value_or(std::vector<URLQueryItem>{});
            visit.redirectURI = firstValue(visit.query, "redirect_uri").value_or("");
            visit.state = firstValue(visit.query, "state").value_or("");
            {
                std::lock_guard lock(mutex_);
                visits_.push_back(visit);
            }
            // The thread gets its own copies because the opener returns straight away. Sending the
            // redirect from inside the opener would hold up authorize(), which needs the opener's
            // result before it can go on.
            browserThreads_.emplace_back([redirect, visit] { redirect(visit); });
            return true;
        };
    }

    // The default limit only keeps a broken test from hanging; tests about timing pass their own.
    GoogleOAuth2Manager manager(WebPageOpener opener, double timeout = 20) {
        GoogleOAuth2Manager::Options options;
        options.callbackTimeoutSeconds = timeout;
        return GoogleOAuth2Manager(config(), HttpClient::shared(), std::move(opener), options);
    }

    void answerTokenRequests(HttpsResponse response) {
        // Table tests call this once per row and count on the newest answer being the one served.
        server_.route("POST", "/token", [response](const HttpsRequest&) { return response; });
    }

    // Members are built in this order and destroyed in reverse. The CA is written into the
    // directory, the server needs the CA, and the variable names the CA's file, so moving one of
    // these declarations would use something not yet built.
    test::TempDir dir_{"oauth"};
    test::TestCA ca_;
    test::HttpsServer server_;
    test::ScopedEnv trust_;
    std::mutex mutex_;
    std::vector<BrowserVisit> visits_;
    std::vector<std::thread> browserThreads_;
};

std::uint16_t portOf(const std::string& redirectURI) {
    return static_cast<std::uint16_t>(std::stoi(redirectURI.substr(redirectURI.rfind(':') + 1)));
}

TEST_F(GoogleOAuth2ManagerTest, SignInThroughTheBrowserExchangesTheCodeWithTheVerifier) {
    answerTokenRequests(HttpsResponse::json(200, tokenBody()));
    // Filled by the browser thread and read here only after joinBrowser, which is why it needs no
    // lock.
    std::vector<std::string> answers;
    auto signIn = manager(browser([&](const BrowserVisit& visit) {
        auto port = portOf(visit.redirectURI);
        // What a browser does before the real redirect: a spare connection, a page from another
        // sign-in, a request without state, the favicon.
        test::SilentConnection(port).close();
        for (std::string target : {std::string("/?code=forged&state=not-the-state"), std::string("/?code=forged"),
                                   std::string("/favicon.ico")})
            answers.push_back(test::exchangeBytes(port, test::browserRequest(target)).value_or("(refused)"));
        // The state is the one from the authorization URL, so this request alone completes the
        // sign-in. Both values are encoded for use in a query, and the extra scope parameter must
        // do no harm.
        answers.push_back(test::exchangeBytes(port, test::browserRequest("/?state=" + percentEncode(visit.state) +
                                                                         "&code=" + percentEncode(kCode) +
                                                                         "&scope=email%20openid"))
                              .value_or("(refused)"));
    }));

    // Capture starts before authorize() so that the search for secrets covers the whole sign-in.
    test::LogCapture log;
    auto before = Date::now();
    auto credentials = signIn.authorize();
    auto after = Date::now();
    // authorize() can return while the browser thread is still reading its last answer, so the
    // join has to come before answers is examined.
    joinBrowser();
    for (const char* secret : {kAccessToken, kRefreshToken, kCode, "client-SECRET-value"})
        EXPECT_EQ(log.joined().find(secret), std::string::npos) << log.joined();

    ASSERT_EQ(visits_.size(), 1u);
    auto& visit = visits_[0];
    EXPECT_EQ(visit.endpoint, "https://accounts.example.test/o/oauth2/v2/auth");
    std::vector<std::string> names;
    for (auto& item : visit.query) names.push_back(item.name);
    // The exact list also shows that "stale" from the configured endpoint was dropped and not
    // carried along.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                               "code_challenge_method", "access_type", "prompt", "state"}));
    EXPECT_EQ(firstValue(visit.query, "client_id"), "client-id.apps.googleusercontent.com");
    // Rebuilding the URI from its own port makes this fail on another host name, a path or a
    // trailing slash.
    EXPECT_EQ(visit.redirectURI, "http://127.0.0.1:" + std::to_string(portOf(visit.redirectURI)));
    EXPECT_EQ(firstValue(visit.query, "response_type"), "code");
    EXPECT_EQ(firstValue(visit.query, "scope"), "https://mail.google.com/ openid email");
    EXPECT_EQ(firstValue(visit.query, "code_challenge_method"), "S256");
    EXPECT_EQ(firstValue(visit.query, "access_type"), "offline");
    EXPECT_EQ(firstValue(visit.query, "prompt"), "consent");
    // 256 bits are 32 bytes, which take 43 characters in base64url without padding, six bits to a
    // character.
    EXPECT_GE(visit.state.size(), 43u);  // 256 random bits

    // One thread sent the requests in turn, so the answers are in sending order. Those with a
    // wrong or missing state and the one for another path get an error reply but leave the
    // listener waiting for the real redirect.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 400")) << answers[0];
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 400")) << answers[1];
    EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 404")) << answers[2];
    EXPECT_NE(answers[3].find("Sign-in successful"), std::string::npos) << answers[3];

    auto requests = server_.requests();
    // A single request proves that the forged code never reached the token endpoint.
    ASSERT_EQ(requests.size(), 1u);
    auto& exchange = requests[0];
    EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(exchange.formParameter("client_id"), "client-id.apps.googleusercontent.com");
    EXPECT_EQ(exchange.formParameter("client_secret"), "client-SECRET-value");
    EXPECT_EQ(exchange.formParameter("code"), kCode);
    EXPECT_EQ(exchange.formParameter("grant_type"), "authorization_code");
    // OAuth requires the exchange to repeat the redirect URI of the authorization request,
    // including the port picked for this sign-in.
    EXPECT_EQ(exchange.formParameter("redirect_uri"), visit.redirectURI);
    auto verifier = exchange.formParameter("code_verifier").value_or("");
    EXPECT_EQ(verifier.size(), 43u);
    // Hashing the verifier sent to the token endpoint must give the challenge sent through the
    // browser, which ties the two requests together.
    EXPECT_EQ(codeChallenge(verifier), firstValue(visit.query, "code_challenge"));
    EXPECT_TRUE(exchange.body.starts_with("client_id=") && exchange.body.find("&redirect_uri=") != std::string::npos);

    auto* oauth = credentials.asOAuth2();
    ASSERT_TRUE(oauth);
    // The sign-in leaves the address empty even though the email scope was requested, so filling
    // it in is up to the caller.
    EXPECT_EQ(oauth->email, "");
    EXPECT_EQ(oauth->accessToken, kAccessToken);
    EXPECT_EQ(oauth->refreshToken, kRefreshToken);
    // The lifetime is counted from a moment inside authorize(), so the expiry can only be
    // bracketed: no earlier than 3599 seconds after the start and no later than 3599 seconds after
    // the end.
    EXPECT_GE(oauth->expiresAt, before.addingTimeInterval(3599));
    EXPECT_LE(oauth->expiresAt, after.addingTimeInterval(3599));
    EXPECT_EQ(signIn.activeServer(), nullptr);
}

TEST_F(GoogleOAuth2ManagerTest, RefusedConsentFailsWithGooglesErrorAndExchangesNothing) {
    auto signIn = manager(browser([](const BrowserVisit& visit) {
        // The state is the right one, so this counts as the real redirect and ends the sign-in,
        // but with an error in place of a code.
        test::exchangeBytes(portOf(visit.redirectURI), test::browserRequest("/?error=access_denied&state=" + visit.state));
    }));
    auto error = errorOf<OAuth2Error>([&] { signIn.authorize(); });
    EXPECT_EQ(error.kind(), OAuth2Error::Kind::authorizationFailed);
    EXPECT_EQ(error.payload(), "access_denied");
    EXPECT_EQ(error.localizedDescription(), "Authorization failed: access_denied");
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(GoogleOAuth2ManagerTest, TokenEndpointAnswersDecideTheOutcome) {
    struct Case {
        const char* name;
        HttpsResponse response;
        OAuth2Error::Kind kind;
        const char* payload;
    };
    // Only status 200 counts as success, so even a 201 that carries tokens fails. The payload is
    // built from the status, the error name and, when present, the description in brackets; a body
    // without an error name gives "unknown".
    const Case cases[] = {
        {"no refresh token", HttpsResponse::json(200, tokenBody(false)), OAuth2Error::Kind::missingRefreshToken, ""},
        {"refused code", HttpsResponse::json(400, R"({"error":"invalid_grant","error_description":"Bad Request"})"),
         OAuth2Error::Kind::tokenExchangeFailed, "HTTP 400: invalid_grant (Bad Request)"},
        {"201 with tokens", HttpsResponse::json(201, tokenBody()), OAuth2Error::Kind::tokenExchangeFailed,
         "HTTP 201: unknown"},
        {"500 without JSON", HttpsResponse::text(500, "oops"), OAuth2Error::Kind::tokenExchangeFailed, "HTTP 500: unknown"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerTokenRequests(c.response);
        auto signIn = manager(browser([](const BrowserVisit& visit) {
            test::exchangeBytes(portOf(visit.redirectURI), test::browserRequest("/?code=c&state=" + visit.state));
        }));
        auto error = errorOf<OAuth2Error>([&] { signIn.authorize(); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.payload(), c.payload);
    }
}

TEST_F(GoogleOAuth2ManagerTest, BrowserThatCannotBeOpenedFailsAtOnce) {
    std::string redirectURI;
    // With a limit of 300 seconds, returning within five shows that the failure came from the
    // opener's false and not from waiting.
    auto signIn = manager(
        [&](const std::string& url) {
            redirectURI = firstValue(parseURLQuery(queryOfURL(url)).value(), "redirect_uri").value();
            return false;
        },
        300);
    auto started = std::chrono::steady_clock::now();
    auto error = errorOf<OAuth2Error>([&] { signIn.authorize(); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(error.localizedDescription(), "Authorization failed: Could not open the web browser.");
    EXPECT_EQ(signIn.activeServer(), nullptr);
    // No answer means that nothing listens on the port any more. Polling leaves time for the
    // listener to finish closing after authorize() has returned.
    EXPECT_TRUE(test::eventually([&] { return !test::exchangeBytes(portOf(redirectURI), "GET / HTTP/1.1\r\n\r\n"); }));
}

TEST_F(GoogleOAuth2ManagerTest, TimeOutAndCancellationEndTheSignInAndItsListener) {
    std::string redirectURI;
    // Reports success but sends no redirect, so a sign-in using it can end only by time-out or
    // cancellation.
    auto idleBrowser = [&](const std::string& url) {
        redirectURI = firstValue(parseURLQuery(queryOfURL(url)).value(), "redirect_uri").value();
        return true;
    };
    {
        auto signIn = manager(idleBrowser, 0.3);
        auto error = errorOf<OAuth2Error>([&] { signIn.authorize(); });
        EXPECT_EQ(error.payload(), "Authorization failed: Sign-in timed out. Please try again.");
        EXPECT_NE(error.localizedDescription().find("timed out"), std::string::npos);
        EXPECT_EQ(signIn.activeServer(), nullptr);
        EXPECT_TRUE(test::eventually([&] { return !test::exchangeBytes(portOf(redirectURI), "GET / HTTP/1.1\r\n\r\n"); }));
    }
    {
        // The UI cancels by stopping the active server, then clearing it.
        auto signIn = manager(idleBrowser);
        // authorize() blocks this thread, so the cancelling runs on another, which first waits for
        // the server to be published. Declared after signIn, the jthread is joined before signIn
        // is destroyed.
        std::jthread ui([&] {
            test::eventually([&] { return signIn.activeServer() != nullptr; });
            signIn.activeServer()->stop();
            signIn.clearActiveServer();
        });
        auto error = errorOf<OAuth2Error>([&] { signIn.authorize(); });
        EXPECT_EQ(error.payload(), "Authorization failed: Sign-in was cancelled.");
    }
    {
        auto signIn = manager(idleBrowser);
        // Declared ahead of the thread that uses it, so it is still alive when the jthread joins
        // at the end of the block.
        std::stop_source source;
        std::jthread ui([&] {
            test::eventually([&] { return signIn.activeServer() != nullptr; });
            source.request_stop();
        });
        auto error = errorOf<OAuth2Error>([&] { signIn.authorize(source.get_token()); });
        EXPECT_NE(error.payload().find("cancelled"), std::string::npos);
        // Here the manager has to clear the server by itself, as the cancelling thread does no
        // more than request the stop.
        EXPECT_EQ(signIn.activeServer(), nullptr);
    }
}

// A static refresh takes no configuration object, so the token endpoint goes into a JSON file that
// an environment variable points to.
class RefreshTest : public GoogleOAuth2ManagerTest {
protected:
    RefreshTest() : info_("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string()) {
        test::writeTextFile(dir_ / "info.json", R"({"GoogleOAuthTokenEndpoint": ")" + server_.url("/token") + "\"}");
    }
    // As a member of the derived class it is destroyed before the base's directory, so the
    // variable doesn't outlast the file it names.
    test::ScopedEnv info_;
};

TEST_F(RefreshTest, RefreshReadsTheConfigurationAnewAndKeepsAMissingRefreshTokenASuccess) {
    answerTokenRequests(HttpsResponse::json(200, tokenBody(false, 1800)));
    {
        // The inner scope ends this setting before the second id is set. A configuration cached by
        // the first refresh would send "first-id" again and fail below.
        test::ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "first-id");
        auto token = GoogleOAuth2Manager::refreshAccessToken(kRefreshToken);
        EXPECT_EQ(token.accessToken, kAccessToken);
        EXPECT_EQ(token.expiresIn, 1800);
        // An answer without a refresh token is a success here, and the field is left empty so the
        // caller can tell that no new one was issued.
        EXPECT_FALSE(token.refreshToken);
    }
    test::ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "second-id");
    test::ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", "second-secret");
    GoogleOAuth2Manager::refreshAccessToken(kRefreshToken);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].formParameter("client_id"), "first-id");
    EXPECT_EQ(requests[1].formParameter("client_id"), "second-id");
    EXPECT_EQ(requests[1].formParameter("client_secret"), "second-secret");
    EXPECT_EQ(requests[1].formParameter("grant_type"), "refresh_token");
    EXPECT_EQ(requests[1].formParameter("refresh_token"), kRefreshToken);
    // Comparing the whole body fixes the order of the fields and the encoding of the refresh
    // token, which the single lookups above can't show.
    EXPECT_EQ(requests[1].body, "client_id=second-id&client_secret=second-secret&grant_type=refresh_token&refresh_token=" +
                                    percentEncode(kRefreshToken));
}

// Only a refusal of the grant itself needs a new sign-in; every other answer passes, and a later
// refresh may succeed.
TEST_F(RefreshTest, TokenEndpointAnswersThatRefuseTheGrantAndThoseThatPass) {
    struct Case {
        const char* name;
        HttpsResponse answer;
        bool refused;
    };
    // A refusal takes both a status of 400 or 401 and one of the errors invalid_grant,
    // invalid_client or unauthorized_client. Neither is enough alone: 403 with invalid_grant and
    // 400 with invalid_request both count as passing.
    const Case cases[] = {
        {"400 invalid_grant",
         HttpsResponse::json(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"), true},
        {"401 invalid_client", HttpsResponse::json(401, R"({"error":"invalid_client"})"), true},
        {"400 unauthorized_client", HttpsResponse::json(400, R"({"error":"unauthorized_client"})"), true},
        {"401 invalid_grant", HttpsResponse::json(401, R"({"error":"invalid_grant"})"), true},
        {"503 without a body", HttpsResponse::text(503, ""), false},
        {"500 internal_failure", HttpsResponse::json(500, R"({"error":"internal_failure"})"), false},
        {"502 from a proxy", HttpsResponse::text(502, "<html>Bad Gateway</html>", "text/html"), false},
        {"429 rate_limit_exceeded", HttpsResponse::json(429, R"({"error":"rate_limit_exceeded"})"), false},
        {"403 invalid_grant", HttpsResponse::json(403, R"({"error":"invalid_grant"})"), false},
        {"400 invalid_request", HttpsResponse::json(400, R"({"error":"invalid_request"})"), false},
        {"400 whose body is not JSON", HttpsResponse::text(400, "Bad Request"), false},
        {"201 with tokens", HttpsResponse::json(201, tokenBody()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerTokenRequests(c.answer);
        auto error = errorOf<OAuth2Error>([&] { GoogleOAuth2Manager::refreshAccessToken(kRefreshToken); });
        // Callers tell the two outcomes apart by kind alone, since both messages start with the
        // same words.
        EXPECT_EQ(error.kind(), c.refused ? OAuth2Error::Kind::refreshFailed : OAuth2Error::Kind::refreshUnavailable);
        EXPECT_TRUE(error.localizedDescription().starts_with("Token refresh failed: HTTP ")) << error.localizedDescription();
    }
}

TEST_F(RefreshTest, FailedRefreshesNameTheStatusAndErrorButNeverATokenOrTheBody) {
    struct Case {
        const char* name;
        HttpsResponse response;
        const char* payload;
        OAuth2Error::Kind kind;
    };
    // Each body holds a token that a careless message could repeat. The last one starts with two
    // bytes that are not valid UTF-8, so it can't be read as JSON and the error name falls back to
    // "unknown".
    const Case cases[] = {
        {"400 invalid_grant echoing the token",
         HttpsResponse::json(400, std::string(R"({"error":"invalid_grant","refresh_token":")") + kRefreshToken + "\"}"),
         "HTTP 400: invalid_grant", OAuth2Error::Kind::refreshFailed},
        {"201 with tokens in its body", HttpsResponse::json(201, tokenBody()), "HTTP 201: unknown",
         OAuth2Error::Kind::refreshUnavailable},
        {"400 whose body is not UTF-8", HttpsResponse::text(400, std::string("\xff\xfe", 2) + kAccessToken),
         "HTTP 400: unknown", OAuth2Error::Kind::refreshUnavailable},
    };
    // One capture spans the table and the undecodable answers after it, so the log needs checking
    // only once, at the end.
    test::LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerTokenRequests(c.response);
        auto error = errorOf<OAuth2Error>([&] { GoogleOAuth2Manager::refreshAccessToken(kRefreshToken); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.payload(), c.payload);
        EXPECT_EQ(error.localizedDescription(), std::string("Token refresh failed: ") + c.payload);
        for (const char* secret : {kAccessToken, kRefreshToken, "TOKEN"}) {
            EXPECT_EQ(error.localizedDescription().find(secret), std::string::npos);
            EXPECT_EQ(error.description().find(secret), std::string::npos);
        }
    }
    // Undecodable 200 answers fail with the decoder's error, which quotes nothing either.
    for (auto body : {std::string(R"({"expires_in":3599,"token_type":"Bearer","refresh_token":")") + kRefreshToken + "\"}",
                      std::string(R"({"access_token":")") + kAccessToken + R"(","expires_in":"3599","token_type":"Bearer"})"}) {
        // One body lacks the access token and the other gives the lifetime as text. Each still
        // carries a token beside the faulty field, which the error must not quote.
        answerTokenRequests(HttpsResponse::json(200, body));
        auto error = errorOf<DecodingError>([&] { GoogleOAuth2Manager::refreshAccessToken(kRefreshToken); });
        EXPECT_EQ(error.description().find("TOKEN"), std::string::npos);
        EXPECT_EQ(error.localizedDescription().find("TOKEN"), std::string::npos);
    }
    EXPECT_EQ(log.joined().find("TOKEN"), std::string::npos) << log.joined();
    EXPECT_EQ(log.joined().find("SECRET"), std::string::npos) << log.joined();
}

}  // namespace
}  // namespace vt
