/*
 * Builds the Google client configuration, taking the client identity from the environment or the
 * information keys and the endpoints from the information keys alone.
 */
#include "accounts/OAuth2Config.h"

#include "platform/InfoKeys.h"

#include <cstdlib>

namespace vt {

namespace {

std::string lookup(const char* environmentVariable, const char* infoKey, const char* placeholder) {
    // Copies the text into the returned string, since a later change to the environment may
    // overwrite what getenv points to.
    if (const char* value = std::getenv(environmentVariable)) return value;
    if (auto value = infoString(infoKey)) return *value;
    return placeholder;
}

}  // namespace

OAuth2Config OAuth2Config::google() {
    OAuth2Config config;
    config.clientId = lookup("GOOGLE_OAUTH_CLIENT_ID", "GoogleOAuthClientID", kClientIdPlaceholder);
    config.clientSecret = lookup("GOOGLE_OAUTH_CLIENT_SECRET", "GoogleOAuthClientSecret", kClientSecretPlaceholder);
    config.authorizationEndpoint = infoValue("GoogleOAuthAuthorizationEndpoint");
    config.tokenEndpoint = infoValue("GoogleOAuthTokenEndpoint");
    config.scopes = {"https://mail.google.com/", "openid", "email"};
    return config;
}

}  // namespace vt
