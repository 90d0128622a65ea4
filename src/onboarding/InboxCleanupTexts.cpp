/*
 * Turns the values behind the inbox trial's screens into the text they show and tells a refused
 * login from other load failures, in functions that keep no state and do not call one another.
 */
#include "onboarding/InboxCleanupTexts.h"

#include "accounts/OAuth2Error.h"
#include "platform/Error.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>

namespace vt {

int estimatedSecondsRemaining(double progress) {
    // Negated so that NaN, which fails the comparison, also gives 0. It also keeps the division
    // below away from zero.
    if (!(progress > 0.01)) return 0;
    // At 0.25 this is 0.75 / 0.25 x 10 = 30 seconds.
    const double seconds = std::trunc((1 - progress) / progress * 10);
    return std::max(static_cast<int>(seconds), 1);
}

std::string sendButtonTitle(const ModelStatus& status, int seconds) {
    if (status.kind() != ModelStatus::Kind::downloading) return "Send to AI model (Waiting for model\u2026)";
    if (seconds < 1) return "Send to AI model (Downloading\u2026)";
    return "Send to AI model (Ready in ~" + std::to_string(seconds) + "s)";
}

std::string senderDisplayName(std::string_view from) {
    const auto bracket = from.find('<');
    if (bracket == std::string_view::npos) return std::string(from);
    std::string name = text::trimWhitespaceAndNewlines(from.substr(0, bracket));
    const auto first = name.find_first_not_of('"');
    // Nothing but quotes, or nothing at all, stood before the bracket. Past this check the length
    // below is at least 1.
    if (first == std::string::npos) return std::string(from);
    const auto last = name.find_last_not_of('"');
    name = name.substr(first, last - first + 1);
    return name.empty() ? std::string(from) : name;
}

std::string relativeTimeText(Date date, Date now) {
    const double elapsed = std::trunc(now.timeIntervalSince(date));
    // Also catches a date later than now, whose elapsed time is negative, and NaN, which must not
    // reach the integer cast.
    if (!(elapsed >= 60)) return "just now";
    const auto s = static_cast<long long>(elapsed);
    if (s < 3600) return std::to_string(s / 60) + " min ago";
    if (s < 86400) return std::to_string(s / 3600) + "h ago";
    return std::to_string(s / 86400) + "d ago";
}

bool isAuthenticationError(const std::exception& error) {
    if (const auto* oauth = dynamic_cast<const OAuth2Error*>(&error))
        return oauth->kind() == OAuth2Error::Kind::refreshFailed;
    const std::string text = text::lowercased(localizedDescriptionOf(error));
    const auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
    return has("auth") && (has("failed") || has("expired") || has("revoked"));
}

}  // namespace vt
