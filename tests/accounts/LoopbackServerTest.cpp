/*
 * Drives a real LoopbackServer over TCP and checks both ends of a sign-in attempt: the bytes the
 * browser receives and the URL or error that waitForCallback gives its caller. The fixture starts
 * a fresh server for each of its tests and reads the port after the start. Where a request must
 * meet a pending wait, the wait runs on a second thread while the test thread plays the browser.
 * The first redirect with the right state, a timeout or a stop settles the attempt, and several
 * tests then check that the listener goes away.
 */
#include "accounts/LoopbackServer.h"
#include "accounts/OAuth2Error.h"

#include "ExpectError.h"
#include "LoopbackClient.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::browserRequest;
using test::errorOf;
using test::exchangeBytes;

constexpr const char* kState = "Rk9PQkFSLXN0YXRlLXRoYXQtaXMtbG9uZy1lbm91Z2gx";

// Compared byte for byte, so a change to the page must also change Content-Length here and the
// total checked below: 84 bytes of headers and 194 of body make 278.
const std::string kSuccessResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 194\r\nConnection: close\r\n\r\n"
    "<html><body style=\"font-family: -apple-system, sans-serif; text-align: center; padding: 60px;\">\n"
    "<h2>Sign-in successful</h2>\n"
    "<p>You can close this tab and return to Vellumtide.</p>\n"
    "</body></html>";

// A refused connection gets a text that equals no status line, so a comparison fails readably. A
// response without a line break comes back whole, an empty one as "".
std::string statusLine(const std::optional<std::string>& response) {
    if (!response) return "(refused)";
    return response->substr(0, response->find("\r\n"));
}

class LoopbackServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        port_ = server_.assignedPort();
        // A fatal failure in SetUp skips the test body, so no test runs against port 0.
        ASSERT_NE(port_, 0);
    }
    std::string target(const std::string& query) const { return "/?" + query; }

    LoopbackServer server_{kState};
    std::uint16_t port_ = 0;
};

TEST_F(LoopbackServerTest, RedirectWithTheStateGetsTheExactSuccessPageAndCompletesTheWait) {
    auto wait = std::async(std::launch::async, [&] { return server_.waitForCallback(30); });
    std::string t = target("code=4%2F0AbC&scope=email%20openid&state=" + std::string(kState));
    auto response = exchangeBytes(port_, browserRequest(t));
    EXPECT_EQ(response, kSuccessResponse);
    EXPECT_EQ(kSuccessResponse.size(), 278u);
    // The wait returns the target as it was sent, with %2F and %20 still escaped; decoding is left
    // to whoever reads the URL.
    EXPECT_EQ(wait.get(), "http://127.0.0.1:" + std::to_string(port_) + t);
    // The attempt is over: the listener is gone.
    EXPECT_TRUE(test::eventually([&] { return !exchangeBytes(port_, browserRequest(t)); }));
}

TEST_F(LoopbackServerTest, EverythingButTheRedirectIsAnsweredAndTheWaitGoesOn) {
    std::string s = kState;
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    };
    // Each request must be answered without settling the attempt. The wrong state differs from the
    // right one only in its last letter, "X" for "x", so the comparison has to respect case. A
    // wrong path gives 404 even with the right state, while a malformed request or another method
    // gives 400.
    const Case cases[] = {
        {"wrong state", browserRequest("/?code=c&state=" + s.substr(0, s.size() - 1) + "X"), "HTTP/1.1 400 Bad Request"},
        {"state of another length", browserRequest("/?code=c&state=short"), "HTTP/1.1 400 Bad Request"},
        {"no state", browserRequest("/?code=c"), "HTTP/1.1 400 Bad Request"},
        {"state without a value", browserRequest("/?code=c&state"), "HTTP/1.1 400 Bad Request"},
        {"favicon", browserRequest("/favicon.ico"), "HTTP/1.1 404 Not Found"},
        {"other path with the state", browserRequest("/callback?code=c&state=" + s), "HTTP/1.1 404 Not Found"},
        {"POST", "POST /?code=c&state=" + s + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"method only", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no version", "GET /?code=c&state=" + s + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"absolute target", "GET http://127.0.0.1/?state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"not ASCII", "GET /?code=\xc3\xa9&state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad escape", browserRequest("/?code=%G1&state=" + s), "HTTP/1.1 400 Bad Request"},
        {"headers too long", "GET /?state=" + s + " HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    auto wait = std::async(std::launch::async, [&] { return server_.waitForCallback(30); });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusLine(exchangeBytes(port_, c.bytes)), c.status);
        // A wait of zero only asks whether the future is ready; timeout means the bad request has
        // not ended the wait.
        EXPECT_EQ(wait.wait_for(0ms), std::future_status::timeout);
    }
    // A request split into pieces and sent slowly is read whole.
    std::string t = target("code=c&state=" + s);
    // Pieces of 7 bytes cut through the request line and the headers, so the server cannot count
    // on one read holding a whole request.
    EXPECT_EQ(test::exchangeInPieces(port_, browserRequest(t), 7, 2ms), kSuccessResponse);
    EXPECT_EQ(wait.get(), "http://127.0.0.1:" + std::to_string(port_) + t);
}

TEST_F(LoopbackServerTest, SilentConnectionsGetNoAnswerAndDoNotHoldUpTheRedirect) {
    auto wait = std::async(std::launch::async, [&] { return server_.waitForCallback(30); });
    // A browser's spare connection that closes without a word.
    test::SilentConnection(port_).close();
    // One that stays open while the real request comes on another connection.
    test::SilentConnection idle(port_);
    ASSERT_TRUE(idle.connected());
    // The state comes before the code here, so the order of the parameters must not matter.
    std::string t = target("state=" + std::string(kState) + "&code=c");
    EXPECT_EQ(exchangeBytes(port_, browserRequest(t)), kSuccessResponse);
    EXPECT_EQ(wait.get(), "http://127.0.0.1:" + std::to_string(port_) + t);
    // Settling the attempt also closes connections that never sent anything, long before the 30
    // seconds of the wait are over.
    EXPECT_TRUE(idle.closedByServerWithoutAnswer(5s));
}

TEST(LoopbackServer, ConnectionThatSendsNoCompleteRequestIsClosedAfterItsDeadline) {
    LoopbackServer::Options options;
    // Short enough to keep the test quick, and far below the 5 seconds the client is ready to
    // wait.
    options.requestTimeoutSeconds = 0.2;
    LoopbackServer server(kState, options);
    server.start();
    test::SilentConnection slow(server.assignedPort());
    EXPECT_TRUE(slow.closedByServerWithoutAnswer(5s));
    // An empty string, not nullopt: the connection was accepted, but the unfinished request got no
    // bytes back.
    EXPECT_EQ(exchangeBytes(server.assignedPort(), "GET /?state=", 5s), "");
}

TEST_F(LoopbackServerTest, ErrorCallbackGetsAnErrorPageNeverTheSuccessPage) {
    for (const char* query : {"error=access_denied&state=", "state="}) {
        SCOPED_TRACE(query);
        // Each query needs a server of its own, since a redirect with the right state settles the
        // attempt. The state is appended to both queries, the second of which has neither a code
        // nor an error.
        LoopbackServer server(kState);
        server.start();
        std::string t = "/?" + std::string(query) + kState;
        auto response = exchangeBytes(server.assignedPort(), browserRequest(t));
        ASSERT_TRUE(response);
        EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
        EXPECT_EQ(response->find("Sign-in successful"), std::string::npos);
        EXPECT_NE(response->find("Sign-in was not completed"), std::string::npos);
        // The page tells the user of the failure, but the wait still returns the URL normally, so
        // its caller has to look for the error in it.
        EXPECT_EQ(server.waitForCallback(1), "http://127.0.0.1:" + std::to_string(server.assignedPort()) + t);
    }
}

TEST_F(LoopbackServerTest, TimesOutOnTheBootClockAndLaterRequestsCompleteNothing) {
    auto started = std::chrono::steady_clock::now();
    auto error = errorOf<OAuth2Error>([&] { server_.waitForCallback(0.2); });
    // The bound is loose on purpose of slow machines: 0.2 seconds were asked for, and anything
    // under 3 passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(error.kind(), OAuth2Error::Kind::authorizationFailed);
    EXPECT_EQ(error.payload(), "Sign-in timed out. Please try again.");
    EXPECT_TRUE(test::eventually(
        [&] { return !exchangeBytes(port_, browserRequest(target("code=c&state=" + std::string(kState)))); }));
    // The outcome stays.
    EXPECT_EQ(errorOf<OAuth2Error>([&] { server_.waitForCallback(10); }).payload(), "Sign-in timed out. Please try again.");
}

TEST_F(LoopbackServerTest, StopCancelsAPendingWaitAndMayBeRepeated) {
    auto wait = std::async(std::launch::async, [&] { return server_.waitForCallback(30); });
    // Gives the other thread time to enter the wait, so that the stop meets a pending one.
    std::this_thread::sleep_for(50ms);
    server_.stop();
    // The error is thrown on the waiting thread; the future carries it over to this one.
    auto error = errorOf<OAuth2Error>([&] { wait.get(); });
    EXPECT_EQ(error.payload(), "Sign-in was cancelled.");
    EXPECT_NO_THROW(server_.stop());
    EXPECT_TRUE(test::eventually([&] { return !exchangeBytes(port_, browserRequest("/")); }));

    // Never started, so stop has no listener to close and must still return normally, twice.
    LoopbackServer idle(kState);
    EXPECT_NO_THROW(idle.stop());
    EXPECT_NO_THROW(idle.stop());
}

TEST_F(LoopbackServerTest, StopRequestOnTheWaitCancelsIt) {
    std::stop_source source;
    auto wait = std::async(std::launch::async, [&] { return server_.waitForCallback(30, source.get_token()); });
    std::this_thread::sleep_for(50ms);
    // Cancels through the token alone, without a call to stop, and must end in the same error.
    source.request_stop();
    EXPECT_EQ(errorOf<OAuth2Error>([&] { wait.get(); }).payload(), "Sign-in was cancelled.");
}

TEST_F(LoopbackServerTest, RedirectBeforeTheWaitIsKept) {
    std::string t = target("code=early&state=" + std::string(kState));
    EXPECT_EQ(exchangeBytes(port_, browserRequest(t)), kSuccessResponse);
    // The redirect was stored when it arrived, so a wait that begins afterwards still gets it.
    EXPECT_EQ(server_.waitForCallback(1), "http://127.0.0.1:" + std::to_string(port_) + t);
}

TEST_F(LoopbackServerTest, ListensOnTheIPv4LoopbackAddressOnly) { EXPECT_TRUE(test::listensOnLoopbackOnly(port_)); }

}  // namespace
}  // namespace vt
