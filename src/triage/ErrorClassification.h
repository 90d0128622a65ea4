#pragma once

#include "records/ErrorCategory.h"

#include <exception>
#include <string_view>

// How the triage engine sorts the failures that reach it. Pure functions, safe on any thread;
// none fails. The two tests are independent (one failure may satisfy both); each caller fixes
// which it asks first.
namespace vt {

// A refused login: the library's loginFailed (LOGIN refused) or authenticationFailed
// (AUTHENTICATE refused), or a refused token refresh (OAuth2Error::refreshFailed). Decided by
// type alone.
bool isAuthError(const std::exception& error);

// A failure the connection is to blame for: a server that does not offer the authentication
// mechanism ("xoauth2" or "authentication mechanism", with "not advertised"), any
// IMAPClientError, or a description (lower-cased) holding "connection reset", "broken pipe",
// "network is down", "timed out", "eof" or "not connected" anywhere.
bool isConnectionError(const std::exception& error);

// The analytics category of a failed triage, from the failure's description (case-sensitive):
// "token"/"Token" -> tokenLimit, "timeout"/"Timeout" -> timeout, "parse"/"Parse"/"decode" ->
// parsingError, "network"/"Network"/"NSURLError" -> networkError, else llmFailure.
ErrorCategory triageErrorCategory(std::string_view description);

}  // namespace vt
