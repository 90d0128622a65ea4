/*
 * Turns the token endpoint's JSON body into a typed response, throwing when a required key is
 * absent or mistyped.
 */
#include "accounts/OAuth2TokenResponse.h"

#include "accounts/JSONObjectReader.h"

namespace vt {

OAuth2TokenResponse OAuth2TokenResponse::decode(std::string_view body) {
    auto value = JSONObjectReader::parseObject(body);
    JSONObjectReader in(value);
    OAuth2TokenResponse response;
    response.accessToken = in.requiredString("access_token");
    response.expiresIn = in.requiredInteger("expires_in");
    // A refresh answer may omit this key, so its absence is no error.
    response.refreshToken = in.optionalString("refresh_token");
    response.tokenType = in.requiredString("token_type");
    response.scope = in.optionalString("scope");
    return response;
}

}  // namespace vt
