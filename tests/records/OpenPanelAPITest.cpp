/*
 * Checks analytics events from their JSON form, through the request built around them, to delivery
 * over HTTPS. The first tests need no server: they compare payloads, the user agent and the
 * headers directly. The sending tests use the local service, which answers as told and records
 * what arrived, while a log capture shows what was reported. The service address is read from an
 * information file, so a test can redirect sending by rewriting that file.
 */
#include "records/OpenPanelAPI.h"
#include "records/OpenPanelError.h"

#include "AnalyticsService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace vt {
namespace {

using nlohmann::json;

// Used wherever the content is unimportant; received bodies are compared with a second call's
// result.
OpenPanelPayload sampleTrack() {
    return OpenPanelPayload::track({"email_processed", AnyCodableValue::Map{{"archived", true}}, std::nullopt});
}

// Absent and empty are different: properties given as nullopt leave no key, while an empty map is
// written as {}. Both toJSON and the serialised text are compared, so the two cannot drift apart.
TEST(OpenPanelPayloadJSON, AbsentMembersAreLeftOutAndEmptyMapsKept) {
    struct Case {
        const char* what;
        OpenPanelPayload payload;
        json expected;
    };
    const Case cases[] = {
        {"track, no properties, no profile", OpenPanelPayload::track({"app_start", std::nullopt, std::nullopt}),
         json::parse(R"({"type": "track", "payload": {"name": "app_start"}})")},
        {"track, empty properties", OpenPanelPayload::track({"app_start", AnyCodableValue::Map{}, "P1"}),
         json::parse(R"({"type": "track", "payload": {"name": "app_start", "properties": {}, "profileId": "P1"}})")},
        {"identify without last name",
         OpenPanelPayload::identify({"P1", "Ann", std::nullopt, "ann@example.org", AnyCodableValue::Map{{"beta_tester", true}}}),
         json::parse(R"({"type": "identify", "payload": {"profileId": "P1", "firstName": "Ann",
                         "email": "ann@example.org", "properties": {"beta_tester": true}}})")},
        {"identify, profile only", OpenPanelPayload::identify({"P1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
         json::parse(R"({"type": "identify", "payload": {"profileId": "P1"}})")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.payload.toJSON(), c.expected) << c.what;
        EXPECT_EQ(json::parse(c.payload.serialized()), c.expected) << c.what;
        EXPECT_EQ(c.payload.serialized().find('\n'), std::string::npos) << c.what;  // compact
    }
}

// The unsigned and float values are the unusual ones: they are written as the strings "7" and
// "0.1", not as JSON numbers, while int, 64-bit integer and double stay numeric.
TEST(OpenPanelPayloadJSON, PropertyKindsTakeTheirJSONForms) {
    AnyCodableValue::Map props{
        {"text", "a"},
        {"int", 42},
        {"negative64", std::int64_t{-9000000000}},
        {"double", 2.5},
        {"bool", false},
        {"list", AnyCodableValue::List{1, "two", AnyCodableValue::List{true}}},
        {"map", AnyCodableValue::Map{{"inner", 1}}},
        {"unsigned", 7u},
        {"float", 0.1f},
    };
    json expected = json::parse(R"({"text": "a", "int": 42, "negative64": -9000000000, "double": 2.5,
        "bool": false, "list": [1, "two", [true]], "map": {"inner": 1}, "unsigned": "7", "float": "0.1"})");
    EXPECT_EQ(toJSON(props), expected);
    // nlohmann::json treats 42 and 42.0 as equal, so the comparison above would not notice an
    // integer that had become a floating-point number.
    EXPECT_TRUE(toJSON(props)["int"].is_number_integer());
}

// JSON has no NaN or infinity, and nlohmann::json would quietly write null for them, so
// serialising has to refuse them itself. The second payload hides the value inside a list, which
// shows that nested values are checked as well.
TEST(OpenPanelPayloadJSON, ANumberJSONCannotHoldFailsSerialisation) {
    auto payload = OpenPanelPayload::track(
        {"x", AnyCodableValue::Map{{"n", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt});
    EXPECT_THROW(payload.serialized(), Error);
    auto inf = OpenPanelPayload::track(
        {"x", AnyCodableValue::Map{{"n", AnyCodableValue::List{HUGE_VAL}}}, std::nullopt});
    EXPECT_THROW(inf.serialized(), Error);
}

// The string is split at spaces and the dots of the second piece become underscores, so "Version
// 15.1 (Build 24B83)" gives 15_1. Without a second piece the word Unknown takes its place.
TEST(OpenPanelUserAgent, TakesTheSecondPieceOfTheVersionString) {
    const std::string tail = ") AppleWebKit/605.1.15 (KHTML, like Gecko) vellumtide-linux/1.0.0";
    EXPECT_EQ(OpenPanelAPI::userAgent("Version 15.1 (Build 24B83)"), "Mozilla/5.0 (X11; Linux 15_1" + tail);
    EXPECT_EQ(OpenPanelAPI::userAgent("Version 15.1.2 (Build 24C101)"), "Mozilla/5.0 (X11; Linux 15_1_2" + tail);
    EXPECT_EQ(OpenPanelAPI::userAgent("NoSpaceAtAll"), "Mozilla/5.0 (X11; Linux Unknown" + tail);
    EXPECT_EQ(OpenPanelAPI::sdkName(), "vellumtide-linux");
}

TEST(OpenPanelRequest, CarriesTheHeadersInOrderAndATenSecondLimit) {
    test::TempDir dir;
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", (dir / "info.json").string());
    // The address ends in a slash on purpose: the request URL must still contain just one before
    // "track".
    test::writeTextFile(dir / "info.json", R"({"AnalyticsServiceURL": "https://analytics.example/"})");

    HttpRequest r = OpenPanelAPI::makeRequest(sampleTrack(), "client-1", std::nullopt);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://analytics.example/track");
    EXPECT_EQ(r.timeoutSeconds, 10);
    HttpHeaders expected{{"Content-Type", "application/json"},
                         {"openpanel-client-id", "client-1"},
                         {"openpanel-sdk-name", "vellumtide-linux"},
                         {"openpanel-sdk-version", "1.0.0"},
                         {"User-Agent", OpenPanelAPI::userAgent()}};
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(json::parse(r.body), sampleTrack().toJSON());

    // A secret that is present but empty still adds its header, at the end of the list; only
    // nullopt leaves it out.
    r = OpenPanelAPI::makeRequest(sampleTrack(), "client-1", std::string());
    expected.emplace_back("openpanel-client-secret", "");
    EXPECT_EQ(r.headers, expected);
}

class OpenPanelSendTest : public ::testing::Test {
protected:
    test::AnalyticsService service;
};

TEST_F(OpenPanelSendTest, DeliversOneRequestWithTheClientIdentification) {
    test::LogCapture log;
    OpenPanelAPI::send(sampleTrack(), "client-1", std::string("sec_0123456789abcdef0123"));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/track");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("openpanel-client-id"), "client-1");
    EXPECT_EQ(r.header("openpanel-client-secret"), "sec_0123456789abcdef0123");
    EXPECT_EQ(r.header("openpanel-sdk-name"), "vellumtide-linux");
    EXPECT_EQ(r.header("openpanel-sdk-version"), "1.0.0");
    EXPECT_EQ(r.header("User-Agent"), OpenPanelAPI::userAgent());
    EXPECT_EQ(json::parse(r.body), sampleTrack().toJSON());
    EXPECT_TRUE(log.contains("[OpenPanelAPI] Response 200: "));
    // The secret goes into the request header but must not appear in the log.
    EXPECT_FALSE(log.contains("sec_0123456789abcdef0123"));
}

TEST_F(OpenPanelSendTest, WithoutASecretTheSecretHeaderIsAbsent) {
    OpenPanelAPI::send(sampleTrack(), "client-1", std::nullopt);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(service.requests()[0].header("openpanel-client-secret"));
}

TEST_F(OpenPanelSendTest, OnlyStatusesFrom200To299Succeed) {
    struct Case {
        int status;
        bool ok;
    };
    // The cases sit at both edges of the success range. 204 is paired with an empty body because
    // that status carries none.
    for (Case c : {Case{200, true}, {204, true}, {299, true}, {300, false}, {400, false}, {500, false}}) {
        service.answer(c.status, c.status == 204 ? "" : "{\"ok\":false}");
        // A new capture for each case keeps lines logged by an earlier status from satisfying
        // these checks.
        test::LogCapture log;
        if (c.ok) {
            EXPECT_NO_THROW(OpenPanelAPI::send(sampleTrack(), "id", std::nullopt)) << c.status;
            EXPECT_FALSE(log.contains("Error: HTTP")) << c.status;
        } else {
            EXPECT_THROW(OpenPanelAPI::send(sampleTrack(), "id", std::nullopt), OpenPanelError) << c.status;
            EXPECT_TRUE(log.contains("[OpenPanelAPI] Error: HTTP " + std::to_string(c.status))) << c.status;
        }
        std::string body = c.status == 204 ? "" : "{\"ok\":false}";
        EXPECT_TRUE(log.contains("[OpenPanelAPI] Response " + std::to_string(c.status) + ": " + body)) << log.joined();
    }
    // One request for each of the six cases: a failed status is not retried.
    EXPECT_EQ(service.requests().size(), 6u);
}

// The byte 0xff cannot occur in UTF-8. The odd body affects only the log line, and the call still
// succeeds.
TEST_F(OpenPanelSendTest, ABodyThatIsNotUTF8IsLoggedAsNoBody) {
    service.answer(200, "\xff\xfe");
    test::LogCapture log;
    OpenPanelAPI::send(sampleTrack(), "id", std::nullopt);
    EXPECT_TRUE(log.contains("[OpenPanelAPI] Response 200: no body"));
}

TEST_F(OpenPanelSendTest, ASlowServiceTimesOutOnceWithoutRetry) {
    // The answer takes 5 seconds and the limit passed below is 0.3. The 3-second bound at the end
    // lies between them, so it fails if send waits for the answer but leaves room for a slow
    // machine.
    service.answer(200, "", std::chrono::seconds(5));
    auto start = std::chrono::steady_clock::now();
    try {
        OpenPanelAPI::send(sampleTrack(), "id", std::nullopt, {}, 0.3);
        FAIL() << "no time-out";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(service.server().requestCount(), 1u);
}

TEST_F(OpenPanelSendTest, AnUnreachableServiceFailsWithTheTransportError) {
    // Replaces the address after the service has started, pointing it at a port picked as free, so
    // the connection fails. The transport's own HttpError has to come through, not OpenPanelError,
    // which the status test expects for HTTP failures.
    service.writeInfo({{"AnalyticsServiceURL", "https://127.0.0.1:" + std::to_string(test::freeTcpPort())}});
    EXPECT_THROW(OpenPanelAPI::send(sampleTrack(), "id", std::nullopt), HttpError);
}

// The payload has to be serialised before anything is sent, so the server must not see even an
// empty request.
TEST_F(OpenPanelSendTest, ASerialisationFailureSendsNothing) {
    auto bad = OpenPanelPayload::track({"x", AnyCodableValue::Map{{"n", std::nan("")}}, std::nullopt});
    EXPECT_THROW(OpenPanelAPI::send(bad, "id", std::nullopt), Error);
    EXPECT_EQ(service.server().requestCount(), 0u);
}

}  // namespace
}  // namespace vt
