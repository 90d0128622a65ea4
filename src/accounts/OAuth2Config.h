#pragma once

#include <string>
#include <vector>

namespace vt {

// The OAuth 2.0 client identity, endpoints and scopes of one provider. A plain value.
struct OAuth2Config {
    std::string clientId;
    std::string clientSecret;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::vector<std::string> scopes;  // in order; the authorization URL joins them with spaces

    static constexpr const char* kClientIdPlaceholder = "MISSING_CLIENT_ID.apps.googleusercontent.com";
    static constexpr const char* kClientSecretPlaceholder = "MISSING_CLIENT_SECRET";

    // Google's configuration, read afresh on every call (never cached):
    //  - clientId: the environment variable GOOGLE_OAUTH_CLIENT_ID when set (even empty), else the
    //    information key "GoogleOAuthClientID" when it holds text (even empty), else the
    //    placeholder; clientSecret likewise with GOOGLE_OAUTH_CLIENT_SECRET and
    //    "GoogleOAuthClientSecret". The two are looked up independently and not validated.
    //  - the endpoints: the information keys "GoogleOAuthAuthorizationEndpoint" and
    //    "GoogleOAuthTokenEndpoint" (Google's published addresses unless overridden);
    //  - scopes: full mail access, "openid", "email".
    // Safe from any thread; never fails.
    static OAuth2Config google();
};

}  // namespace vt
