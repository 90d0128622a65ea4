#pragma once

#include "decision/ModelStatus.h"
#include "platform/Dates.h"

#include <exception>
#include <string>
#include <string_view>

namespace vt {

// The pieces of the inbox trial's screens that are plain functions of their inputs.

// Seconds left of a download at `progress` (0 to 1), guessed at ten seconds per tenth: 0 up to
// 1 % (and for a progress that is not a number), else (1 - p) / p x 10 truncated, at least 1.
int estimatedSecondsRemaining(double progress);
// The waiting send button's title for the model's status and the seconds left.
std::string sendButtonTitle(const ModelStatus& status, int seconds);
// The name part of a From value: the text before the first "<", trimmed of white space and then
// of double quotes; the whole value when there is no "<" or nothing is left.
std::string senderDisplayName(std::string_view from);
// "just now", "5 min ago", "3h ago", "2d ago" for `date` seen at `now`.
std::string relativeTimeText(Date date, Date now);
// Whether a failure to load the trial's messages means the account's login was refused: an
// OAuth2Error only when it is refreshFailed; any other failure when its user-facing text, in lower
// case, holds "auth" and one of "failed", "expired", "revoked".
bool isAuthenticationError(const std::exception& error);

}  // namespace vt
