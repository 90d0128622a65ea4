/*
 * Runs `AnalyticsManager` against a test service and checks the requests that arrive, the stored
 * settings and the log. Events flow from a `track` call through the initialisation and opt-out
 * checks, gain the global properties and are then posted. The service supplies both the defaults
 * the manager stores its flags in and the server that receives the events. Tests therefore set
 * information keys before initialising, and set a special answer before the call it is meant for.
 */
#include "records/AnalyticsManager.h"

#include "platform/InfoKeys.h"
#include "platform/SystemInfo.h"
#include "platform/Uuid.h"
#include "AnalyticsService.h"

#include <gtest/gtest.h>

#include <thread>

namespace vt {
namespace {

using nlohmann::json;

// Each test gets a new service and manager, so flags, identity and recorded requests don't carry
// over.
class AnalyticsManagerTest : public ::testing::Test {
protected:
    test::AnalyticsService service;
    // Declared after `service` because it is given a pointer to that object's defaults, and so it
    // is also destroyed first.
    AnalyticsManager analytics{{&service.defaults()}};

    void initialize() { analytics.initialize("client-1", std::string("sec_00000000000000000000")); }
    // Gives a null JSON value when nothing has arrived, so that `back()` isn't called on an empty
    // list.
    json lastPayload() {
        auto bodies = service.bodies();
        return bodies.empty() ? json() : bodies.back()["payload"];
    }
};

// Events sent too early aren't queued: after initialisation only `app_quit` arrives.
TEST_F(AnalyticsManagerTest, EventsBeforeInitialisationAreDroppedForGood) {
    test::LogCapture log;
    analytics.track("app_start");
    EXPECT_TRUE(log.contains("[AnalyticsManager] Not initialized, skipping event"));
    initialize();
    analytics.track("app_quit");
    auto bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["payload"]["name"], "app_quit");
}

TEST_F(AnalyticsManagerTest, WithoutAClientIdentifierNothingIsSent) {
    // An empty identifier leaves the manager uninitialised, so the later event is skipped with the
    // same message as before any initialisation.
    analytics.initialize("", std::nullopt);
    test::LogCapture log;
    analytics.track("app_start");
    EXPECT_TRUE(log.contains("Not initialized, skipping event"));
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(AnalyticsManagerTest, EveryEventCarriesTheGlobalPropertiesUnderItsOwn) {
    service.writeInfo({{"AnalyticsServiceURL", service.server().baseURL()},
                       {"CFBundleShortVersionString", "2.3.4"},
                       {"CFBundleVersion", "77"}});
    test::LogCapture log;
    initialize();
    std::string uuid = analytics.installationUUID();
    EXPECT_TRUE(log.contains("[AnalyticsManager] Initialized with installation UUID: " + uuid));

    // The event's own `app_version` wins over the global 2.3.4, while the other global properties
    // are added beside it. The second event shows that the global value itself was not
    // overwritten.
    analytics.track("email_processed", AnyCodableValue::Map{{"archived", true}, {"app_version", "mine"}});
    analytics.track("app_start");
    auto bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["type"], "track");
    EXPECT_EQ(bodies[0]["payload"]["properties"],
              (json{{"archived", true}, {"app_version", "mine"}, {"build_number", "77"},
                    {"macos_version", operatingSystemVersionString()}, {"installation_uuid", uuid}}));
    EXPECT_FALSE(bodies[0]["payload"].contains("profileId"));
    // The clash changed that event only.
    EXPECT_EQ(bodies[1]["payload"]["properties"]["app_version"], "2.3.4");
    auto r = service.requests()[0];
    EXPECT_EQ(r.header("openpanel-client-id"), "client-1");
    EXPECT_EQ(r.header("openpanel-client-secret"), "sec_00000000000000000000");
    // The secret goes into the request header but must not show up in the log.
    EXPECT_FALSE(log.contains("sec_00000000000000000000"));
}

TEST_F(AnalyticsManagerTest, VersionKeysThatAreNotTextReadAsUnknown) {
    // A number and a null are tried. Neither is converted to text, so 5 doesn't become "5".
    service.writeInfo({{"AnalyticsServiceURL", service.server().baseURL()},
                       {"CFBundleShortVersionString", 5},
                       {"CFBundleVersion", nullptr}});
    initialize();
    analytics.track("app_start");
    EXPECT_EQ(lastPayload()["properties"]["app_version"], "unknown");
    EXPECT_EQ(lastPayload()["properties"]["build_number"], "unknown");
}

TEST_F(AnalyticsManagerTest, ASecondInitialisationChangesNothing) {
    initialize();
    test::LogCapture log;
    // The second call passes no secret, so the header check below also shows that the first secret
    // wasn't cleared.
    analytics.initialize("client-2", std::nullopt);
    EXPECT_TRUE(log.contains("[AnalyticsManager] Already initialized"));
    analytics.track("app_start");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("openpanel-client-id"), "client-1");
    EXPECT_TRUE(service.requests()[0].header("openpanel-client-secret"));
}

TEST_F(AnalyticsManagerTest, InitialisesFromTheInformationKeys) {
    service.writeInfo({{"AnalyticsServiceURL", service.server().baseURL()}, {"AnalyticsClientID", "from-info"}});
    analytics.initializeFromInfoKeys();
    analytics.track("app_start");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("openpanel-client-id"), "from-info");
    // No secret was among the keys, so the header is left out.
    EXPECT_FALSE(service.requests()[0].header("openpanel-client-secret"));
}

TEST_F(AnalyticsManagerTest, TheInstallationIdentifierIsMadeOnceAndKept) {
    test::LogCapture log;
    std::string uuid = analytics.installationUUID();
    EXPECT_EQ(uuid.size(), 36u);
    // Parsing and writing again gives the same text only if it was already in the canonical form.
    EXPECT_EQ(UUID::parse(uuid)->string(), uuid);  // canonical upper-case form
    EXPECT_EQ(service.defaults().stringValue(AnalyticsManager::kInstallationUUIDKey), uuid);
    EXPECT_TRUE(log.contains("[AnalyticsManager] Created new installation UUID: " + uuid));
    EXPECT_EQ(analytics.installationUUID(), uuid);

    // A stored text is used as it stands, whatever its form.
    test::TempDir dir;
    Defaults& other = Defaults::forFile(dir / "d.json");
    // Written before a manager exists for this file, as if left by an earlier run. It isn't a UUID
    // and is still neither checked nor replaced.
    other.setString(AnalyticsManager::kInstallationUUIDKey, "legacy-id");
    EXPECT_EQ(AnalyticsManager({&other}).installationUUID(), "legacy-id");
}

// The choice is stored in the defaults and stops `track` and `trackError`, but an explicit
// `identify` still goes out.
TEST_F(AnalyticsManagerTest, OptingOutStopsTrackedEventsButNotIdentification) {
    initialize();
    EXPECT_TRUE(analytics.isAnalyticsEnabled());  // absent means enabled
    test::LogCapture log;
    analytics.setAnalyticsEnabled(false);
    EXPECT_TRUE(log.contains("[AnalyticsManager] Analytics disabled (user opted out)"));
    EXPECT_EQ(service.defaults().boolValue(AnalyticsManager::kEnabledKey), false);
    analytics.track("app_start");
    analytics.trackError(ErrorCategory::timeout);
    EXPECT_TRUE(log.contains("[AnalyticsManager] Analytics disabled, skipping event: app_start"));
    EXPECT_EQ(service.server().requestCount(), 0u);

    analytics.identify("P1", "Ann", std::nullopt, "ann@example.org");
    EXPECT_EQ(service.server().requestCount(), 1u);
    EXPECT_EQ(service.bodies()[0]["type"], "identify");

    analytics.setAnalyticsEnabled(true);
    EXPECT_TRUE(log.contains("[AnalyticsManager] Analytics enabled"));
    analytics.track("app_start");
    // Two requests in total: the identification and this event. The two events skipped while
    // disabled are not sent later.
    EXPECT_EQ(service.server().requestCount(), 2u);
}

TEST_F(AnalyticsManagerTest, IdentifiedEventsCarryTheProfileUntilCleared) {
    initialize();
    analytics.identify("P1", "Ann", std::nullopt, std::nullopt, AnyCodableValue::Map{{"beta_tester", true}});
    // The last name and email were passed as `nullopt` and are left out of the payload rather than
    // sent as null.
    EXPECT_EQ(lastPayload(), (json{{"profileId", "P1"}, {"firstName", "Ann"}, {"properties", {{"beta_tester", true}}}}));
    analytics.track("app_start");
    EXPECT_EQ(lastPayload()["profileId"], "P1");
    test::LogCapture log;
    analytics.clearIdentity();
    EXPECT_TRUE(log.contains("[AnalyticsManager] Cleared user identity, reverting to anonymous"));
    analytics.track("app_start");
    EXPECT_FALSE(lastPayload().contains("profileId"));
    // One identification and two events.
    EXPECT_EQ(service.server().requestCount(), 3u);  // clearing sends nothing
}

// The stored flag records that the event was handled, not that it was delivered.
TEST_F(AnalyticsManagerTest, OneTimeEventsAreHandledOncePerInstallation) {
    test::LogCapture log;
    // Dropped before initialisation, yet handled: never tried again.
    analytics.trackFirstInstallation();
    EXPECT_EQ(service.defaults().boolValue(AnalyticsManager::kFirstInstallationTrackedKey), true);
    EXPECT_TRUE(log.contains("[AnalyticsManager] Tracked first installation"));
    initialize();
    analytics.trackFirstInstallation();
    EXPECT_TRUE(log.contains("[AnalyticsManager] First installation already tracked"));

    analytics.trackFirstEmailProcessed();
    analytics.trackFirstEmailProcessed();
    auto bodies = service.bodies();
    // The only request is the first email event, sent once for two calls. The installation event
    // was spent before initialisation and never reaches the service.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["payload"]["name"], "first_email_processed");
    EXPECT_TRUE(log.contains("[AnalyticsManager] Tracked first email processed"));
    EXPECT_EQ(service.defaults().boolValue(AnalyticsManager::kFirstEmailProcessedTrackedKey), true);
}

TEST_F(AnalyticsManagerTest, AOneTimeEventInFlightIsNotSentTwice) {
    initialize();
    // The delayed answer holds the first request open long enough for a second call to arrive
    // during it.
    service.answer(200, "", std::chrono::milliseconds(400));
    std::jthread a([&] { analytics.trackFirstInstallation(); });
    // Once the server has seen the request, the first call is certainly under way, so the second
    // can't overtake it.
    ASSERT_TRUE(service.server().waitForRequests(1));
    analytics.trackFirstInstallation();  // arrives while the first is being sent
    // Joined before counting, so that a late request from the first call would still be noticed.
    a.join();
    EXPECT_EQ(service.server().requestCount(), 1u);
}

// Enumerators are sent as fixed strings, which receivers match on, so renaming an enumerator must
// not change them.
TEST_F(AnalyticsManagerTest, FixedNameEventsCarryTheirRawValues) {
    initialize();
    // Longer than the 200 characters kept of an error text, so the cut shows. The short text with
    // accented letters must pass unchanged.
    std::string longError(250, 'e');
    analytics.trackError(ErrorCategory::tokenLimit);
    analytics.trackOnboardingStepCompleted(AnalyticsOnboardingStep::modelDownload);
    analytics.trackOnboardingSkipped(AnalyticsOnboardingStep::customizePrompt);
    analytics.trackOAuthAttempt("failed", longError);
    analytics.trackOAuthAttempt("failed", "\u00e9\u00e9 short error");
    analytics.trackOAuthAttempt("cancelled", std::nullopt);
    auto bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 6u);
    auto props = [&](int i) { return bodies[i]["payload"]["properties"]; };
    EXPECT_EQ(bodies[0]["payload"]["name"], "error_occurred");
    EXPECT_EQ(props(0)["category"], "token_limit");
    // The raw value differs from the enumerator `modelDownload`, so it can't be derived from the
    // name.
    EXPECT_EQ(props(1)["step"], "apple_intelligence_setup");
    EXPECT_EQ(bodies[2]["payload"]["name"], "onboarding_skipped");
    EXPECT_EQ(props(2)["last_step"], "customize_prompt");
    EXPECT_EQ(bodies[3]["payload"]["name"], "oauth_attempt");
    EXPECT_EQ(props(3)["error"], std::string(200, 'e'));
    EXPECT_EQ(props(4)["error"], "\u00e9\u00e9 short error");
    EXPECT_EQ(props(5)["outcome"], "cancelled");
    // Without an error the property is absent, not empty.
    EXPECT_FALSE(props(5).contains("error"));
}

TEST_F(AnalyticsManagerTest, ADeliveryFailureIsLoggedAndDropped) {
    initialize();
    service.answer(500, "boom");
    test::LogCapture log;
    analytics.track("app_start");
    EXPECT_TRUE(log.contains("[AnalyticsManager] Failed to send event: OpenPanelError.requestFailed"));
    // One request means that the failed event isn't tried again.
    EXPECT_EQ(service.server().requestCount(), 1u);
}

TEST_F(AnalyticsManagerTest, AStopRequestEndsTheWaitForDelivery) {
    initialize();
    // The answer would take 5 seconds, so returning in under 3 shows that the stop request ended
    // the wait.
    service.answer(200, "", std::chrono::seconds(5));
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    std::jthread canceller([&] {
        // Waits until the request has arrived, so that the stop hits a delivery in progress and
        // not a call that hasn't started.
        service.server().waitForRequests(1);
        stop.request_stop();
    });
    analytics.track("app_start", std::nullopt, stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(AnalyticsRawValues, ConvertBothWays) {
    // Each value must survive the way to text and back, which also shows that no two of them share
    // a raw value.
    for (auto c : {ErrorCategory::tokenLimit, ErrorCategory::timeout, ErrorCategory::llmFailure,
                   ErrorCategory::parsingError, ErrorCategory::networkError, ErrorCategory::unknown})
        EXPECT_EQ(errorCategoryFromRawValue(rawValue(c)), c);
    EXPECT_EQ(rawValue(ErrorCategory::networkError), "network_error");
    // Matching is exact, including case.
    EXPECT_FALSE(errorCategoryFromRawValue("Timeout"));
    for (auto s : {AnalyticsOnboardingStep::welcome, AnalyticsOnboardingStep::modelDownload,
                   AnalyticsOnboardingStep::accountConnection, AnalyticsOnboardingStep::customizePrompt,
                   AnalyticsOnboardingStep::completion, AnalyticsOnboardingStep::firstEmailProcessed})
        EXPECT_EQ(analyticsOnboardingStepFromRawValue(rawValue(s)), s);
    EXPECT_EQ(rawValue(AnalyticsOnboardingStep::firstEmailProcessed), "first_email_processed");
    // The enumerator's name is not a raw value.
    EXPECT_FALSE(analyticsOnboardingStepFromRawValue("modelDownload"));
}

}  // namespace
}  // namespace vt
