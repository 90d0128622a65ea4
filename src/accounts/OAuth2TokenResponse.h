#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The token endpoint's JSON answer to a code exchange or a refresh.
struct OAuth2TokenResponse {
    std::string accessToken;                  // "access_token", required
    std::int64_t expiresIn = 0;               // "expires_in", seconds, required
    std::optional<std::string> refreshToken;  // "refresh_token"
    std::string tokenType;                    // "token_type", required
    std::optional<std::string> scope;         // "scope"

    // Throws DecodingError (never quoting the body) for a missing required key, a value of the
    // wrong type, or a body that is not a JSON object. Other keys are ignored.
    static OAuth2TokenResponse decode(std::string_view body);
};

}  // namespace vt
