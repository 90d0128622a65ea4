/*
 * Converts AuthType to and from its stored string; matching is exact, so "OAuth2" gives nullopt.
 */
#include "accounts/AuthType.h"

namespace vt {

std::string_view rawValue(AuthType type) { return type == AuthType::oauth2 ? "oauth2" : "password"; }

std::optional<AuthType> authTypeFromRawValue(std::string_view raw) {
    if (raw == "password") return AuthType::password;
    if (raw == "oauth2") return AuthType::oauth2;
    return std::nullopt;
}

}  // namespace vt
