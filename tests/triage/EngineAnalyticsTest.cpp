// What the engine tells the analytics service, and when: the agent on a real Dovecot with
// analytics initialised against an HTTPS service on loopback.
#include "EngineHarness.h"

#include "accounts/OAuth2Error.h"
#include "platform/Defaults.h"
#include "records/AnalyticsManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using test::HttpsRequest;
using test::HttpsResponse;
using test::ScriptedDecisionMaker;
using namespace std::chrono_literals;

std::string describeEvent(const TriageEvent& e) {
    if (e.is<TriageEvent::Connected>()) return "event connected";
    if (auto* d = e.as<TriageEvent::Disconnected>()) return "event disconnected " + d->reason.value_or("-");
    if (auto* p = e.as<TriageEvent::Processing>()) return "event processing '" + p->subject + "'";
    if (auto* d = e.as<TriageEvent::Decided>())
        return "event decided '" + d->subject + "' " + (d->shouldArchive ? "archive" : "keep");
    if (auto* r = e.as<TriageEvent::Error>()) return "event error " + r->message;
    if (auto* a = e.as<TriageEvent::AuthError>()) return "event authError " + a->message;
    if (auto* r = e.as<TriageEvent::Reconnecting>()) return "event reconnecting " + std::to_string(r->attempt);
    return "event ?";
}

std::string describeStatus(const MonitoringState::Status& s) {
    if (s.isConnected()) return "connected";
    if (s.isDisconnected()) return "disconnected";
    if (s.reconnectAttempt()) return "reconnecting";
    return "authError";
}

// The engine's analytics requests in order with what it had done before each: the service
// answers only after it has looked, and the engine waits for that answer, so each line shows
// exactly what came before the event. Events come off the agent's stream here only: the test
// must not take them itself.
class AnalyticsTimeline {
public:
    AnalyticsTimeline(EngineHarness& h, EmailAccount account, std::string user)
        : h_(h), account_(std::move(account)), user_(std::move(user)) {
        h_.analyticsService().route("POST", "/track", [this](const HttpsRequest& request) {
            record(request);
            return HttpsResponse::text(200, "");
        });
    }
    // The handler uses this object: no request may arrive once it is gone.
    ~AnalyticsTimeline() { h_.analyticsService().stop(); }

    bool waitForRequests(std::size_t count) { return h_.analyticsService().waitForRequests(count, 20s); }

    // Everything so far, with the events yielded since the last request.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        drainLocked();
        return lines_;
    }

    // The event's own properties, without the four every event carries.
    static nlohmann::json ownProperties(const nlohmann::json& body) {
        nlohmann::json own = body["payload"]["properties"];
        for (const char* global : {"app_version", "build_number", "macos_version", "installation_uuid"}) own.erase(global);
        return own;
    }

private:
    void record(const HttpsRequest& request) {
        const auto body = nlohmann::json::parse(request.body);
        const auto account = h_.storedAccount(account_.id);
        const std::string state =
            "log=" + std::to_string(tray_.getAllEntries().size()) +
            " archive=" + std::to_string(h_.server().messages(user_, "Archive").size()) +
            " onArchived=" + std::to_string(h_.shell().archivedCalls()) +
            " synced=" + (account && account->lastSyncDate ? "yes" : "no") +
            " status=" + describeStatus(h_.statusOf(account_.id));
        std::lock_guard lock(mutex_);
        drainLocked();
        lines_.push_back("analytics " + body["payload"]["name"].get<std::string>() + " " +
                         ownProperties(body).dump() + " | " + state);
    }
    void drainLocked() {
        while (auto event = h_.agent().events()->tryPop()) lines_.push_back(describeEvent(*event));
    }

    EngineHarness& h_;
    const EmailAccount account_;
    const std::string user_;
    ProcessingLogManager tray_;  // reads the log as another manager would, through the file alone
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every request identifies the client and carries the global properties; none holds a secret of
// an account, in its body or any header.
void expectNoSecrets(const std::vector<HttpsRequest>& requests, const std::vector<std::string>& secrets) {
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("openpanel-client-id"), EngineHarness::kAnalyticsClientId);
        const auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body["type"], "track");
        EXPECT_TRUE(body["payload"]["properties"].contains("installation_uuid")) << r.body;
        for (const auto& secret : secrets) {
            EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
            for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;
        }
    }
}

class EngineAnalyticsTest : public ::testing::Test {
protected:
    static EngineHarness::Options withAnalytics() {
        EngineHarness::Options options;
        options.analytics = true;
        return options;
    }
    explicit EngineAnalyticsTest(EngineHarness::Options options = withAnalytics()) : h(std::move(options)) {}

    bool logHolds(std::size_t n) {
        return test::eventually([&] { return h.logEntries().size() >= n; }, 20s);
    }

    EngineHarness h;
};

TEST_F(EngineAnalyticsTest, ProcessedMessagesAreReportedAfterTheMoveAndBeforeTheirEntry) {
    // One message waits behind the mark for the catch-up; another arrives under IDLE.
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("seen before"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Weekly deals"));
    auto alice = h.addAccount("alice", "alicepw", 2);
    h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("deals"));
    AnalyticsTimeline timeline(h, alice, "alice");
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(timeline.waitForRequests(3));

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Lunch on Friday?"));
    ASSERT_TRUE(timeline.waitForRequests(4));
    ASSERT_TRUE(logHolds(2));

    EXPECT_EQ(timeline.lines(), (std::vector<std::string>{
        "event connected",
        "event processing 'Weekly deals'",
        "event decided 'Weekly deals' archive",
        "analytics email_processed {\"archived\":true} | log=0 archive=1 onArchived=1 synced=no status=disconnected",
        "analytics first_email_processed {} | log=0 archive=1 onArchived=1 synced=no status=disconnected",
        "event connected",
        "analytics account_connected {} | log=1 archive=1 onArchived=1 synced=yes status=connected",
        "event processing 'Lunch on Friday?'",
        "event decided 'Lunch on Friday?' keep",
        "analytics email_processed {\"archived\":false} | log=1 archive=1 onArchived=1 synced=yes status=connected",
    }));
    EXPECT_EQ(h.defaults().boolValue(AnalyticsManager::kFirstEmailProcessedTrackedKey), true);
    expectNoSecrets(h.analyticsService().requests(), {"alicepw"});
}

TEST_F(EngineAnalyticsTest, FailedTriageReportsItsCategoryBeforeTheErrorEventAndTheEntry) {
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().script(ScriptedDecisionMaker::throwing(
        Error("Prompt too long: 5000 tokens exceeds limit of 4096",
              "LlamaError.promptTooLong(Prompt too long: 5000 tokens exceeds limit of 4096)")));
    h.decisions().script(ScriptedDecisionMaker::throwing(
        Error("Failed to create llama context", "LlamaError.contextCreationFailed")));
    AnalyticsTimeline timeline(h, alice, "alice");
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(timeline.waitForRequests(1));

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("long read"));
    ASSERT_TRUE(timeline.waitForRequests(2));
    ASSERT_TRUE(logHolds(1));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("no context"));
    ASSERT_TRUE(timeline.waitForRequests(3));
    ASSERT_TRUE(logHolds(2));

    auto lines = timeline.lines();
    ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), (std::vector<std::string>{
        "event processing 'long read'",
        "analytics error_occurred {\"category\":\"token_limit\"} | log=0 archive=0 onArchived=0 synced=yes status=connected",
        "event error Triage failed for 'long read': Prompt too long: 5000 tokens exceeds limit of 4096",
        "event processing 'no context'",
        "analytics error_occurred {\"category\":\"llm_failure\"} | log=1 archive=0 onArchived=0 synced=yes status=connected",
        "event error Triage failed for 'no context': Failed to create llama context",
    }));
    EXPECT_FALSE(h.defaults().boolValue(AnalyticsManager::kFirstEmailProcessedTrackedKey));
}

class EngineAnalyticsOAuthTest : public EngineAnalyticsTest {
protected:
    static constexpr double kStart = 800'000'000;
    static constexpr const char* kAccessToken = "good-token-alice";
    static constexpr const char* kRefreshToken = "refresh-alice-5f1c9e";

    static EngineHarness::Options options(std::atomic<double>* now, std::atomic<int>* refreshes) {
        auto o = withAnalytics();
        o.now = [now] { return Date{now->load()}; };
        o.refresher = [refreshes](const std::string&, std::stop_token) -> OAuth2TokenResponse {
            ++*refreshes;
            throw OAuth2Error::refreshFailed("invalid_grant");
        };
        return o;
    }
    EngineAnalyticsOAuthTest() : EngineAnalyticsTest(options(&now, &refreshes)) {}

    // Static, so that the harness's closures, made before this object's own members, can hold them.
    static inline std::atomic<double> now{kStart};
    static inline std::atomic<int> refreshes{0};
};

TEST_F(EngineAnalyticsOAuthTest, RefusedTokenRefreshIsReportedOnceTheAccountHasStopped) {
    now = kStart;
    refreshes = 0;
    auto alice = h.addAccount("alice", "alicepw");
    h.accounts().saveCredentials(IMAPCredentials::oauth2("alice", kAccessToken, kRefreshToken, Date{kStart + 3600}),
                                 alice.id);
    test::LogCapture log;
    AnalyticsTimeline timeline(h, alice, "alice");
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(timeline.waitForRequests(1));

    // The connection drops; by the time of the reconnection the token is about to expire and
    // the token endpoint refuses to refresh it.
    h.sleeper().holdFrom(0);
    h.server().kill();
    ASSERT_TRUE(h.sleeper().waitForSleeps(1));
    now = kStart + 3400;
    h.sleeper().resume();
    ASSERT_TRUE(timeline.waitForRequests(2));
    ASSERT_TRUE(test::eventually([&] { return !h.agent().isMonitoring(alice.id); }));
    EXPECT_EQ(refreshes.load(), 1);

    auto lines = timeline.lines();
    ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), (std::vector<std::string>{
        "event disconnected Server closed connection",
        "event reconnecting 1",
        "event authError " + OAuth2Error::refreshFailed("invalid_grant").localizedDescription(),
        "analytics account_auth_error {} | log=0 archive=0 onArchived=0 synced=yes status=authError",
    }));

    // A refused login at the start is the caller's to report: no event goes out for it.
    h.server().start();
    auto bob = h.addAccount("bob", "wrong-password-bob");
    EXPECT_ANY_THROW(h.agent().startMonitoring(bob.id));
    EXPECT_EQ(h.analyticsService().requestCount(), 2u);

    expectNoSecrets(h.analyticsService().requests(), {kAccessToken, kRefreshToken, "alicepw", "wrong-password-bob"});
    for (const char* secret : {kAccessToken, kRefreshToken, "wrong-password-bob"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

}  // namespace
}  // namespace vt
