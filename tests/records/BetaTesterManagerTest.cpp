/*
 * Follows an enrolment from the typed name and address, through validation and the defaults store,
 * to the identify request that reaches a local server. The fixture tests share one store between
 * the analytics object, the managers and the assertions, so a second manager built on it plays the
 * part of the next launch. A test that expects a request must call initialize first, because an
 * event sent before that is skipped with a log line. The validation table and the date round trip
 * use neither the store nor the network.
 */
#include "records/BetaTesterError.h"
#include "records/BetaTesterManager.h"

#include "AnalyticsService.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt {
namespace {

using nlohmann::json;
using Case = BetaTesterError::Case;

// Maps the outcome to a value the table can compare: nullopt when validate returns, the error's
// case when it throws. Only BetaTesterError is caught, so another exception fails the test instead
// of passing for a rejection.
std::optional<Case> validationOf(const std::string& name, const std::string& email) {
    try {
        BetaTesterManager::validate(name, email);
        return std::nullopt;
    } catch (const BetaTesterError& e) {
        return e.errorCase();
    }
}

// Rows sit on both sides of each limit. Length is judged after trimming: 100 letters with two
// spaces at either end make 104 characters and still pass, while 101 letters fail. The last part
// of the domain passes with 64 letters and fails with 65, with one, or with a digit in it. The row
// with a second address after a newline shows that the whole text has to match, not just one line
// of it.
TEST(BetaTesterValidation, Table) {
    struct Row {
        std::string name, email;
        std::optional<Case> expected;
    };
    // A valid address for the name rows, so that only the name can decide their result.
    const std::string ok = "ann@example.org";
    const Row rows[] = {
        {"Ann", ok, std::nullopt},
        {"   ", ok, Case::nameRequired},
        {"\n\t", ok, Case::nameRequired},
        {" A ", ok, Case::nameTooShort},
        {"e\u0301", ok, Case::nameTooShort},  // one user-perceived character
        {std::string(100, 'n'), ok, std::nullopt},
        {std::string(101, 'n'), ok, Case::nameTooLong},
        {"  " + std::string(100, 'n') + "  ", ok, std::nullopt},
        {"", "not an address", Case::nameRequired},  // the name's error comes first
        {"Ann", " \n ", Case::emailRequired},
        {"Ann", "  ann@example.org\n", std::nullopt},
        {"Ann", "ann@example", Case::invalidEmailFormat},
        {"Ann", "ann@example.o", Case::invalidEmailFormat},
        {"Ann", "ann@example." + std::string(64, 'a'), std::nullopt},
        {"Ann", "ann@example." + std::string(65, 'a'), Case::invalidEmailFormat},
        {"Ann", "a.b+c_d%e-f@sub.example.CO", std::nullopt},
        {"Ann", "ann smith@example.org", Case::invalidEmailFormat},
        {"Ann", "ann@exa mple.org", Case::invalidEmailFormat},
        {"Ann", "@example.org", Case::invalidEmailFormat},
        {"Ann", "ann@example.org\nx@y.zz", Case::invalidEmailFormat},
        {"Ann", "ann@example.c0m", Case::invalidEmailFormat},
    };
    for (const auto& r : rows) EXPECT_EQ(validationOf(r.name, r.email), r.expected) << r.name << " / " << r.email;
    EXPECT_EQ(BetaTesterError(Case::nameTooLong).localizedDescription(), "Name must be 100 characters or less");
    EXPECT_EQ(BetaTesterError(Case::invalidEmailFormat).localizedDescription(), "Please enter a valid email address");
}

class BetaTesterManagerTest : public ::testing::Test {
protected:
    // Must stay the first member: analytics takes the address of a store obtained through the
    // service, and members are built in declaration order and destroyed in reverse.
    test::AnalyticsService service;
    AnalyticsManager analytics{{&service.defaults()}};
    Defaults& defaults = service.defaults();
};

// The record is dumped to text and parsed again, so the date passes through its written number and
// not just through a json object in memory. The expected value is passed through storableDate,
// which allows for what the stored form can hold.
TEST(BetaTesterRecord, EveryEnrolmentDateReadsBack) {
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        const BetaTesterInfo info{"Ann", "ann@example.org", Date::fromTimeIntervalSince1970(edge.since1970)};
        BetaTesterInfo read;
        ASSERT_NO_THROW(read = BetaTesterInfo::fromJSON(json::parse(info.toJSON().dump())));
        EXPECT_EQ(read.enrolledAt, storableDate(info.enrolledAt));
    }
}

TEST_F(BetaTesterManagerTest, EnrolmentIsStoredAndIdentifiesTheUserOnce) {
    analytics.initialize("client-1", std::nullopt);
    // Read before enrolling, so the profileId sent later is compared with an identifier that
    // already existed.
    std::string uuid = analytics.installationUUID();
    analytics.setAnalyticsEnabled(false);  // identification goes out anyway
    BetaTesterManager beta(defaults, analytics);
    EXPECT_FALSE(beta.isEnrolled());

    // The outer spaces are deliberate. Validation ignores them when it judges the input, but the
    // store and the request must carry the text exactly as typed.
    beta.enroll("  Ann Smith ", "ann@example.org ");
    EXPECT_TRUE(beta.isEnrolled());
    auto info = beta.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "  Ann Smith ");
    EXPECT_EQ(info->email, "ann@example.org ");
    // The date comes from the clock during enroll, so a minute of tolerance keeps a slow run from
    // failing.
    EXPECT_LE(std::abs(info->enrolledAt.timeIntervalSinceNow()), 60.0);
    EXPECT_EQ(defaults.boolValue(BetaTesterManager::kEnrolledKey), true);
    EXPECT_EQ(BetaTesterInfo::fromJSON(*defaults.value(BetaTesterManager::kInfoKey)), *info);
    EXPECT_TRUE(defaults.value(BetaTesterManager::kInfoKey)->at("enrolledAt").is_number());

    auto bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["type"], "identify");
    // The whole payload is compared, so an extra member fails too. The full name travels as
    // firstName and no lastName is sent.
    json expected{{"profileId", uuid},
                  {"firstName", "  Ann Smith "},
                  {"email", "ann@example.org "},
                  {"properties", {{"beta_tester", true}, {"enrolled_at", iso8601String(info->enrolledAt)}}}};
    EXPECT_EQ(bodies[0]["payload"], expected);
    // Whole seconds on the wire, the fraction kept in the store.
    EXPECT_EQ(bodies[0]["payload"]["properties"]["enrolled_at"].get<std::string>().size(), 20u);

    // A new manager (the next launch) reads the enrolment back.
    BetaTesterManager later(defaults, analytics);
    EXPECT_TRUE(later.isEnrolled());
    EXPECT_EQ(later.info(), info);
}

// Analytics is initialised here so that zero requests can only come from the rejected name. Both
// keys must be absent, not merely false, which means validation has to finish before the first
// write.
TEST_F(BetaTesterManagerTest, InvalidInputChangesNothing) {
    analytics.initialize("client-1", std::nullopt);
    BetaTesterManager beta(defaults, analytics);
    EXPECT_THROW(beta.enroll("A", "ann@example.org"), BetaTesterError);
    EXPECT_FALSE(beta.isEnrolled());
    EXPECT_FALSE(defaults.contains(BetaTesterManager::kInfoKey));
    EXPECT_FALSE(defaults.contains(BetaTesterManager::kEnrolledKey));
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(BetaTesterManagerTest, EnrolmentStandsWhenTheIdentificationIsDropped) {
    BetaTesterManager beta(defaults, analytics);  // analytics never initialised
    test::LogCapture log;
    beta.enroll("Ann", "ann@example.org");
    EXPECT_TRUE(beta.isEnrolled());
    EXPECT_TRUE(log.contains("[AnalyticsManager] Not initialized, skipping event"));
    // Without a stored installation identifier a fresh one is used and not stored.
    EXPECT_FALSE(defaults.contains(AnalyticsManager::kInstallationUUIDKey));
    // The profile is set although its event was dropped. With the key absent from the store, this
    // identifier lives only in the analytics object.
    EXPECT_TRUE(analytics.profileId());
}

TEST_F(BetaTesterManagerTest, LeavingRemovesTheRecordAndTheProfile) {
    analytics.initialize("client-1", std::nullopt);
    BetaTesterManager beta(defaults, analytics);
    beta.enroll("Ann", "ann@example.org");
    beta.unenroll();
    EXPECT_FALSE(beta.isEnrolled());
    EXPECT_FALSE(beta.info());
    EXPECT_FALSE(defaults.contains(BetaTesterManager::kInfoKey));
    // The two keys are treated differently on leaving: the record is removed, while the flag stays
    // in the store as false.
    EXPECT_EQ(defaults.boolValue(BetaTesterManager::kEnrolledKey), false);
    EXPECT_EQ(service.server().requestCount(), 1u);  // leaving sends nothing
    // Enrolling had attached a profile to the analytics object. Sending one more event is how the
    // test sees that unenroll cleared it, since leaving itself produces no request to inspect.
    analytics.track("app_start");
    EXPECT_FALSE(service.bodies().back()["payload"].contains("profileId"));
}

// Enrolment and the record can disagree: a missing or unreadable record gives an empty info but
// does not end the enrolment. A new manager is built after each change to the store, as a launch
// would find it.
TEST_F(BetaTesterManagerTest, TheFlagAloneDecidesEnrolment) {
    defaults.setBool(BetaTesterManager::kEnrolledKey, true);
    BetaTesterManager flagOnly(defaults, analytics);
    EXPECT_TRUE(flagOnly.isEnrolled());
    EXPECT_FALSE(flagOnly.info());

    // The email and the date are missing, so decoding fails. The constructor has to absorb that
    // failure.
    defaults.set(BetaTesterManager::kInfoKey, json{{"name", "Ann"}});  // unreadable record
    BetaTesterManager damaged(defaults, analytics);
    EXPECT_TRUE(damaged.isEnrolled());
    EXPECT_FALSE(damaged.info());
}

}  // namespace
}  // namespace vt
