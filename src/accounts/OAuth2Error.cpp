/*
 * Builds the sign-in errors, each with a kind, a payload and two texts: a readable one with a
 * fixed prefix and a description that names the case in code form. The factories all go through
 * the private constructor, which keeps these parts consistent.
 */
#include "accounts/OAuth2Error.h"

namespace vt {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash is escaped along with the quote; otherwise a text ending in one would seem
        // to escape the closing quote.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

OAuth2Error::OAuth2Error(Kind kind, std::string payload, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), kind_(kind), payload_(std::move(payload)) {}

OAuth2Error OAuth2Error::authorizationFailed(const std::string& message) {
    return OAuth2Error(Kind::authorizationFailed, message, "Authorization failed: " + message,
                       "OAuth2Error.authorizationFailed(" + quoted(message) + ")");
}

OAuth2Error OAuth2Error::tokenExchangeFailed(const std::string& message) {
    return OAuth2Error(Kind::tokenExchangeFailed, message, "Token exchange failed: " + message,
                       "OAuth2Error.tokenExchangeFailed(" + quoted(message) + ")");
}

OAuth2Error OAuth2Error::refreshFailed(const std::string& message) {
    return OAuth2Error(Kind::refreshFailed, message, "Token refresh failed: " + message,
                       "OAuth2Error.refreshFailed(" + quoted(message) + ")");
}

// Reads the same as refreshFailed to the user, so code that decides whether to retry must look at
// kind().
OAuth2Error OAuth2Error::refreshUnavailable(const std::string& message) {
    return OAuth2Error(Kind::refreshUnavailable, message, "Token refresh failed: " + message,
                       "OAuth2Error.refreshUnavailable(" + quoted(message) + ")");
}

// Carries no message, so the payload is empty and the description has no parentheses.
OAuth2Error OAuth2Error::invalidResponse() {
    return OAuth2Error(Kind::invalidResponse, "", "Invalid response from token endpoint", "OAuth2Error.invalidResponse");
}

OAuth2Error OAuth2Error::missingRefreshToken() {
    return OAuth2Error(Kind::missingRefreshToken, "", "No refresh token available", "OAuth2Error.missingRefreshToken");
}

}  // namespace vt
