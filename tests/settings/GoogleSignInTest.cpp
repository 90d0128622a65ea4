// The setup model's Google sign-in against stand-ins for Google on loopback: a browser that
// follows the authorization address, a token endpoint, the user-info endpoint and Dovecot's
// XOAUTH2 login; the analytics events go to a local service.
#include "settings/AccountSetupModel.h"

#include "QtTestSupport.h"
#include "SettingsHarness.h"

#include "../accounts/LoopbackClient.h"
#include "accounts/GoogleOAuth2Manager.h"
#include "accounts/URLQueryItem.h"
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::HttpsRequest;
using test::HttpsResponse;
using test::processEventsUntil;
using test::SettingsHarness;

// Dovecot's XOAUTH2 accepts this bearer token for alice.
constexpr const char* kAccessToken = "good-token-alice";
constexpr const char* kRefreshToken = "1//refresh-TOKEN-value";

// The fixture's initializer list needs the options as one expression, so a function sets the flag
// and returns them.
SettingsHarness::Options withAnalytics() {
    SettingsHarness::Options options;
    options.analytics = true;
    return options;
}

class GoogleSignInTest : public ::testing::Test {
protected:
    // h_ is declared before model_, so the services exist when model_ takes them, and model_ is
    // destroyed first.
    GoogleSignInTest() : h_(withAnalytics()), model_(h_.services()) {
        // Every POST gets the same token pair whatever its body holds, so the tests here do not
        // check what the exchange sends.
        h_.https().route("POST", "/token", [](const HttpsRequest&) {
            return HttpsResponse::json(200, std::string(R"({"access_token":")") + kAccessToken +
                                                R"(","expires_in":3599,"token_type":"Bearer","refresh_token":")" +
                                                kRefreshToken + "\"}");
        });
        // The default answer names alice, the user whose login accepts kAccessToken; a test that
        // needs another answer replaces it before signing in.
        answerUserInfo(HttpsResponse::json(200, R"({"id":"1","email":"alice","verified_email":true})"));
        AccountSetupModel::GoogleSignIn google;
        // Each call builds a new manager from a new configuration. The endpoints are read from h_
        // at that moment, so the harness has to be running by then.
        google.makeManager = [this] {
            OAuth2Config config;
            config.clientId = "client-id.apps.googleusercontent.com";
            config.clientSecret = "client-SECRET-value";
            // Nothing connects to this address: browser() only parses the query of the URL built
            // from it.
            config.authorizationEndpoint = "https://accounts.example.test/o/oauth2/v2/auth";
            config.tokenEndpoint = h_.https().url("/token");
            config.scopes = {"https://mail.google.com/", "openid", "email"};
            GoogleOAuth2Manager::Options options;
            options.callbackTimeoutSeconds = 20;
            return std::make_shared<GoogleOAuth2Manager>(config, HttpClient::shared(), browser(), options);
        };
        google.userInfoURL = h_.https().url("/oauth2/v2/userinfo");
        // The login test goes to the harness's mail server, and the stored account is later
        // checked against the same port.
        google.imapHost = "127.0.0.1";
        google.imapPort = h_.server().port();
        model_.setGoogleSignIn(google);
    }
    // The harness is shut down before the joins, and the joins have to come before browserThreads_
    // is destroyed, because destroying a joinable std::thread ends the program.
    ~GoogleSignInTest() override {
        h_.shutDown();
        for (auto& t : browserThreads_) t.join();
    }

    void answerUserInfo(HttpsResponse response) {
        // The handler outlives this call, so it keeps its own copy of the response and returns a
        // copy of that for each request.
        h_.https().route("GET", "/oauth2/v2/userinfo", [response](const HttpsRequest&) { return response; });
    }

    // A browser that grants consent at once, or (redirects_ false) one the user never finishes.
    WebPageOpener browser() {
        return [this](const std::string& url) {
            // Counted before the redirect is decided, so a test can wait for the visit even when
            // no redirect will follow.
            ++visits_;
            if (!redirects_) return true;
            auto query = parseURLQuery(queryOfURL(url)).value_or(std::vector<URLQueryItem>{});
            std::string redirect = firstValue(query, "redirect_uri").value_or("");
            std::string state = firstValue(query, "state").value_or("");
            auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
            // mutex_ keeps openers that run at the same time from changing the vector together.
            std::lock_guard lock(mutex_);
            // The redirect is sent from a thread of its own, so the opener returns without waiting
            // for the exchange. port and state are locals of the opener and are therefore copied.
            browserThreads_.emplace_back([port, state] {
                // The state is escaped again so that reserved characters in it survive the query;
                // the code is written already escaped and stands for "4/0code".
                test::exchangeBytes(port, test::browserRequest("/?state=" + percentEncode(state) + "&code=4%2F0code"));
            });
            return true;
        };
    }

    // Signs in and waits until the sign-in has ended; the number of completions.
    int signIn() {
        // Stays 0 when the sign-in fails, since only a completed one calls back; a result above 1
        // would show a repeated completion.
        int completions = 0;
        model_.signInWithGoogle(h_.accounts(), [&](const EmailAccount& stored) {
            ++completions;
            stored_ = stored;
        });
        // The model has to report the sign-in as running as soon as the call returns, before any
        // event is processed; otherwise the wait below would end at once.
        EXPECT_TRUE(model_.isSigningIn());
        EXPECT_TRUE(processEventsUntil([&] { return !model_.isSigningIn(); }));
        return completions;
    }

    // Waits up to 10 seconds for the given number of events, counted under any name, then 200 ms
    // more so that a surplus event would show up too. A wait that runs out is not reported here,
    // so callers check the size of the result.
    std::vector<std::pair<std::string, nlohmann::json>> oauthEvents(std::size_t atLeast) {
        processEventsUntil([&] { return h_.analyticsEvents().size() >= atLeast; }, 10s);
        test::processEventsFor(200ms);
        std::vector<std::pair<std::string, nlohmann::json>> events;
        for (auto& event : h_.analyticsEvents())
            if (event.first == "oauth_attempt") events.push_back(event);
        return events;
    }

    SettingsHarness h_;
    AccountSetupModel model_;
    // Atomic, as is visits_, because the opener may run on another thread than the test that sets
    // or reads them.
    std::atomic<bool> redirects_{true};
    std::atomic<int> visits_{0};
    std::mutex mutex_;
    std::vector<std::thread> browserThreads_;
    // Empty until a first completion, then the account of the latest one.
    std::optional<EmailAccount> stored_;
};

TEST_F(GoogleSignInTest, ASignInLearnsTheAddressTestsTheLoginAndStoresAnOAuthAccount) {
    // Has to be an ASSERT: one completion guarantees that stored_ holds a value, and it is
    // dereferenced below.
    ASSERT_EQ(signIn(), 1);
    EXPECT_FALSE(model_.hasErrorMessage()) << model_.errorMessage().toStdString();
    EXPECT_TRUE(model_.connectionSucceeded());
    EXPECT_EQ(model_.email(), "alice");
    ASSERT_TRUE(model_.oauthCredentials());
    EXPECT_EQ(model_.oauthCredentials()->asOAuth2()->email, "alice");
    EXPECT_FALSE(model_.hasActiveOAuthManager());

    auto accounts = h_.accounts().accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].id, stored_->id);
    EXPECT_EQ(accounts[0].provider, EmailProvider::gmail);
    EXPECT_EQ(accounts[0].email, "alice");
    EXPECT_EQ(accounts[0].authType, AuthType::oauth2);
    EXPECT_EQ(accounts[0].imapPort, h_.server().port());
    auto credentials = h_.accounts().credentials(accounts[0].id);
    ASSERT_TRUE(credentials.isOAuth2());
    EXPECT_EQ(credentials.asOAuth2()->accessToken, kAccessToken);
    EXPECT_EQ(credentials.asOAuth2()->refreshToken, kRefreshToken);

    // The user-info request carried the access token as a bearer token.
    bool askedWithToken = false;
    // Each matching request overwrites the flag, so the last one decides; with no such request it
    // stays false.
    for (auto& request : h_.https().requests())
        if (request.path == "/oauth2/v2/userinfo")
            askedWithToken = request.header("Authorization") == std::string("Bearer ") + kAccessToken;
    EXPECT_TRUE(askedWithToken);
    auto events = oauthEvents(1);
    ASSERT_EQ(events.size(), 1u);
    // Comparing the whole object also proves that a success carries no further keys, such as an
    // error.
    EXPECT_EQ(events[0].second, nlohmann::json({{"outcome", "success"}}));

    // Signing in again with the same address updates that account instead of adding one.
    ASSERT_EQ(signIn(), 1);
    EXPECT_EQ(h_.accounts().accounts().size(), 1u);
    // accounts is a copy taken after the first sign-in, so this compares the id from the second
    // sign-in with the one from the first.
    EXPECT_EQ(stored_->id, accounts[0].id);
}

TEST_F(GoogleSignInTest, AUserInfoAnswerOtherThan200IsAnUnexpectedResponse) {
    // The body holds a usable address both times, so only the status can cause the failure. 201
    // shows that another success code is refused as well.
    for (int status : {201, 401}) {
        answerUserInfo(HttpsResponse::json(status, R"({"email":"alice"})"));
        EXPECT_EQ(signIn(), 0);
        EXPECT_EQ(model_.errorMessage(), "Unexpected response from Google. Please try again.") << status;
        EXPECT_FALSE(model_.connectionSucceeded());
    }
    EXPECT_TRUE(h_.accounts().accounts().empty());
    // The events of both rounds add up, one for each failed sign-in.
    auto events = oauthEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second["outcome"], "failed");
    // The event's error text is not the message shown to the user; the test pins both wordings.
    EXPECT_EQ(events[0].second["error"], "Invalid response from token endpoint");
}

TEST_F(GoogleSignInTest, ACancelledSignInShowsNothingAndCountsAsCancelled) {
    // Set before the sign-in starts, so the opener returns true and no redirect ever arrives.
    redirects_ = false;
    model_.signInWithGoogle(h_.accounts(), [](const EmailAccount&) { ADD_FAILURE() << "completed"; });
    // Cancelling only after the browser was opened makes sure that the sign-in is under way and
    // waiting for its redirect.
    ASSERT_TRUE(processEventsUntil([&] { return visits_ == 1; }));
    model_.cancelGoogleSignIn();
    // Checked without processing events in between: the cancellation has to take effect within the
    // call itself.
    EXPECT_FALSE(model_.isSigningIn());
    EXPECT_FALSE(model_.hasActiveOAuthManager());
    // Once no background task is running, a late result of the cancelled attempt has had its
    // chance to disturb the checks below.
    ASSERT_TRUE(processEventsUntil([&] { return h_.services().tasks().running() == 0; }));
    auto events = oauthEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, nlohmann::json({{"outcome", "cancelled"}}));
    EXPECT_FALSE(model_.hasErrorMessage());
    EXPECT_FALSE(model_.isSigningIn());
    EXPECT_TRUE(h_.accounts().accounts().empty());
}

}  // namespace
}  // namespace vt
