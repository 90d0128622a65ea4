/*
 * Pins down the value semantics of the types that triage hands around: statuses, decisions, events
 * and previews. Each test builds its values in place and compares them, with no server, clock or
 * thread involved. The decision interface is exercised through a small fake, called by way of a
 * base pointer, for both an answered and a cancelled call.
 */
#include "platform/Error.h"
#include "triage/EmailPreview.h"
#include "triage/MonitoringState.h"
#include "triage/TriageDecision.h"
#include "triage/TriageDecisionMaker.h"
#include "triage/TriageEvent.h"

#include <gtest/gtest.h>

#include <memory>

namespace vt {
namespace {

using Status = MonitoringState::Status;

const UUID kAccount{};

TEST(MonitoringStatusTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(Status::reconnecting(1), Status::reconnecting(1));
    EXPECT_NE(Status::reconnecting(1), Status::reconnecting(2));
    EXPECT_EQ(Status::authError("Login failed"), Status::authError("Login failed"));
    EXPECT_NE(Status::authError("Login failed"), Status::authError("Token refresh failed"));
    EXPECT_NE(Status::connected(), Status::disconnected());
    EXPECT_NE(Status::authError(""), Status::disconnected());
    // A status nobody has set yet counts as disconnected.
    EXPECT_EQ(Status{}, Status::disconnected());
    EXPECT_EQ(Status::reconnecting(3).reconnectAttempt(), 3);
    // Asking for the attempt in another case gives nullopt, so a caller can tell it from an
    // attempt number.
    EXPECT_EQ(Status::connected().reconnectAttempt(), std::nullopt);
    EXPECT_EQ(Status::authError("no").authErrorMessage(), "no");
}

TEST(TriageDecisionTest, DecisionWithoutOptionalFieldsIsComplete) {
    const TriageDecision d{"newsletter", "Weekly digest", true};
    EXPECT_FALSE(d.decisionSource.has_value());
    EXPECT_FALSE(d.confidence.has_value());
    EXPECT_FALSE(d.customCategory.has_value());
    // The copy differs in one optional field alone, which shows that those fields take part in
    // equality.
    TriageDecision withSource = d;
    withSource.decisionSource = "signal_gate";
    EXPECT_NE(d, withSource);
}

// A decision maker is reached through the interface only, as the agent holds it.
class FixedDecisionMaker final : public TriageDecisionMaker {
public:
    TriageDecision decide(const std::string& subject, const std::string&, const std::string&,
                          const std::string&, const std::string&, const std::string&,
                          std::stop_token stop) override {
        // The stop is checked before a decision is built, so a cancelled call ends in an exception
        // and returns nothing.
        if (stop.stop_requested()) throw Error("Cancelled", "CancellationError()");
        // The subject is echoed in the reasoning, so a test can see that the argument arrived:
        // "Hello" gives "decided on Hello".
        return TriageDecision{"test", "decided on " + subject, false, "test_source", 7, std::nullopt};
    }
};

TEST(TriageDecisionMakerTest, DecideThroughTheInterface) {
    std::unique_ptr<TriageDecisionMaker> maker = std::make_unique<FixedDecisionMaker>();
    // The empty braces make a stop_token with no stop state, which never reports a request.
    const TriageDecision d = maker->decide("Hello", "a@b.c", "d@e.f", "body", "rules", "system", {});
    EXPECT_EQ(d.reasoning, "decided on Hello");
    EXPECT_EQ(d.confidence, 7);
    std::stop_source stop;
    // Requested before the call, so the throw needs no second thread or timing.
    stop.request_stop();
    EXPECT_THROW(maker->decide("", "", "", "", "", "", stop.get_token()), Error);
}

TEST(TriageEventTest, EveryCaseCarriesTheAccountAndItsPayload) {
    const std::vector<TriageEvent> events = {
        TriageEvent::connected(kAccount),
        TriageEvent::disconnected(kAccount, "Server closed connection"),
        TriageEvent::processing(kAccount, "Subject"),
        TriageEvent::decided(kAccount, "Subject", true, "noise"),
        TriageEvent::error(kAccount, "boom"),
        TriageEvent::authError(kAccount, "refused"),
        TriageEvent::reconnecting(kAccount, 2),
    };
    for (const auto& e : events) EXPECT_EQ(e.accountId(), kAccount);
    // Each pair is compared in both orders, and each event with itself: 7 by 7, 49 comparisons, of
    // which the 7 with i == j must be equal.
    for (std::size_t i = 0; i < events.size(); ++i)
        for (std::size_t j = 0; j < events.size(); ++j) EXPECT_EQ(events[i] == events[j], i == j);

    // An ASSERT, because the next lines dereference the pointer, which is null when the event
    // holds another case.
    ASSERT_NE(events[3].as<TriageEvent::Decided>(), nullptr);
    EXPECT_TRUE(events[3].as<TriageEvent::Decided>()->shouldArchive);
    EXPECT_EQ(events[3].as<TriageEvent::Decided>()->reasoning, "noise");
    EXPECT_EQ(events[3].as<TriageEvent::Connected>(), nullptr);
    EXPECT_EQ(events[6].as<TriageEvent::Reconnecting>()->attempt, 2);
    EXPECT_FALSE(TriageEvent::disconnected(kAccount).as<TriageEvent::Disconnected>()->reason);
    // Same account and same text, so only the case tells the two apart.
    EXPECT_NE(TriageEvent::error(kAccount, "x"), TriageEvent::authError(kAccount, "x"));
}

TEST(EmailPreviewTest, IdentityIsTheUid) {
    // a and b share uid 42 but no text; c repeats a's text under uid 43, so the id can't come from
    // sender or subject.
    EmailPreview a{.uid = 42, .sender = "a", .subject = "one"};
    EmailPreview b{.uid = 42, .sender = "b", .subject = "two"};
    EmailPreview c{.uid = 43, .sender = "a", .subject = "one"};
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a.id(), c.id());
    EXPECT_FALSE(a.rawSignals.has_value());
}

}  // namespace
}  // namespace vt
