#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// The failures of Google sign-in, of the loopback redirect and of token refresh. Only
// refreshFailed (the token endpoint refused the grant) counts as an authentication failure of an
// account; refreshUnavailable (any other answer than 200: a busy or failing endpoint) passes, and
// a later refresh may succeed. The payloads never hold a token, a code or a reply body.
class OAuth2Error : public Error {
public:
    enum class Kind {
        authorizationFailed,
        tokenExchangeFailed,
        refreshFailed,
        invalidResponse,
        missingRefreshToken,
        refreshUnavailable,
    };

    // "Authorization failed: " + message, and so on: the prefix followed directly by the payload.
    static OAuth2Error authorizationFailed(const std::string& message);
    static OAuth2Error tokenExchangeFailed(const std::string& message);
    static OAuth2Error refreshFailed(const std::string& message);
    // "Token refresh failed: " + message, as refreshFailed reads.
    static OAuth2Error refreshUnavailable(const std::string& message);
    // "Invalid response from token endpoint"
    static OAuth2Error invalidResponse();
    // "No refresh token available"
    static OAuth2Error missingRefreshToken();

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

private:
    OAuth2Error(Kind kind, std::string payload, std::string localized, std::string description);
    Kind kind_;
    std::string payload_;
};

}  // namespace vt
