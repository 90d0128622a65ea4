/*
 * Checks the trial's text and decision helpers as plain functions, mostly with tables of inputs
 * and expected results. No wizard, server or event loop is involved. The rows sit on and beside
 * the limits where an answer changes, and the current time is passed in, so the results do not
 * depend on when the tests run.
 */
#include "onboarding/InboxCleanupTexts.h"

#include "accounts/OAuth2Error.h"
#include "platform/Error.h"
#include "triage/AgentError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace vt {
namespace {

TEST(InboxTrialTexts, EstimatedSecondsRemaining) {
    // The rows fit 10 * (1 - p) / p: 0.25 gives 30 and 0.02 gives 490. Near the end the result
    // stays at 1, and for progress up to 0.01 or NaN it is 0, meaning no estimate.
    const std::pair<double, int> rows[] = {{0.5, 10}, {0.25, 30}, {0.9, 1}, {1.0, 1}, {0.95, 1},
                                           {0.02, 490}, {0.005, 0}, {0.01, 0}, {0, 0}, {std::nan(""), 0}};
    for (auto [progress, seconds] : rows) EXPECT_EQ(estimatedSecondsRemaining(progress), seconds) << progress;
}

TEST(InboxTrialTexts, SendButtonTitles) {
    // The seconds count for a running download alone; the 5 is ignored here, and an estimate of 0
    // gives the title without a time.
    EXPECT_EQ(sendButtonTitle(ModelStatus::notDownloaded(), 5), "Send to AI model (Waiting for model\u2026)");
    EXPECT_EQ(sendButtonTitle(ModelStatus::failed("x"), 5), "Send to AI model (Waiting for model\u2026)");
    EXPECT_EQ(sendButtonTitle(ModelStatus::downloading(0.1), 0), "Send to AI model (Downloading\u2026)");
    EXPECT_EQ(sendButtonTitle(ModelStatus::downloading(0.5), 10), "Send to AI model (Ready in ~10s)");
}

TEST(InboxTrialTexts, SenderDisplayName) {
    // Outer quotes and spaces are stripped and inner quotes kept. If no name is left, the whole
    // text is returned unchanged, spaces included.
    const std::pair<const char*, const char*> rows[] = {
        {"news@shop.test", "news@shop.test"},
        {"<news@shop.test>", "<news@shop.test>"},
        {"  \"Shop News\"  <news@shop.test>", "Shop News"},
        {"Ann Example <ann@example.test>", "Ann Example"},
        {"\"\" <x@example.test>", "\"\" <x@example.test>"},
        {" \t<x@example.test>", " \t<x@example.test>"},
        {"\"Quote \"Inner\"\" <q@example.test>", "Quote \"Inner"},
    };
    for (auto [from, name] : rows) EXPECT_EQ(senderDisplayName(from), name) << from;
}

TEST(InboxTrialTexts, RelativeTime) {
    const Date now = Date::fromTimeIntervalSinceReferenceDate(1'000'000);
    // Units are cut off, not rounded: 3599 s is 59 min and 86399 s is 23h. The age of -30 is a
    // time in the future.
    const std::pair<double, const char*> rows[] = {
        {59, "just now"},      {60, "1 min ago"}, {3599, "59 min ago"}, {3600, "1h ago"},
        {86399, "23h ago"},    {86400, "1d ago"}, {-30, "just now"},    {59.9, "just now"},
        {86400 * 9, "9d ago"},
    };
    for (auto [ago, text] : rows) EXPECT_EQ(relativeTimeText(now.addingTimeInterval(-ago), now), text) << ago;
}

TEST(InboxTrialTexts, AuthenticationErrors) {
    // For OAuth errors the kind decides and the text does not: a failed refresh counts even when
    // empty, a failed authorization does not even though its text says "authentication failed".
    EXPECT_TRUE(isAuthenticationError(OAuth2Error::refreshFailed("invalid_grant")));
    EXPECT_TRUE(isAuthenticationError(OAuth2Error::refreshFailed("")));
    EXPECT_FALSE(isAuthenticationError(OAuth2Error::authorizationFailed("authentication failed")));
    EXPECT_FALSE(isAuthenticationError(OAuth2Error::invalidResponse()));
    // Other errors are judged by their message, ignoring case. In these rows "auth" has to meet a
    // word such as failed, expired or revoked; "Authorization required" has just the first.
    EXPECT_TRUE(isAuthenticationError(Error("Your AUTH token has EXPIRED", "T.x")));
    EXPECT_TRUE(isAuthenticationError(Error("[AUTHENTICATIONFAILED] Authentication failed.", "T.x")));
    EXPECT_TRUE(isAuthenticationError(Error("OAuth access revoked", "T.x")));
    EXPECT_FALSE(isAuthenticationError(Error("Login refused: wrong password", "T.x")));
    EXPECT_FALSE(isAuthenticationError(Error("Authorization required", "T.x")));
    EXPECT_FALSE(isAuthenticationError(Error("Connection timed out", "T.x")));
    EXPECT_FALSE(isAuthenticationError(AgentError::accountNotFound(UUID::random())));
    EXPECT_TRUE(isAuthenticationError(std::runtime_error("auth failed")));
}

}  // namespace
}  // namespace vt
