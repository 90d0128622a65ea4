#pragma once

#include "accounts/IMAPCredentials.h"
#include "accounts/LoopbackServer.h"
#include "accounts/OAuth2Config.h"
#include "accounts/OAuth2TokenResponse.h"
#include "platform/WebPage.h"

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace vt {

class HttpClient;

// Google sign-in through the user's browser: the authorization-code flow for installed
// applications with PKCE (S256), a random state and a loopback redirect, offline access and the
// consent screen forced every time. It yields the OAuth credentials the IMAP login uses over
// XOAUTH2 and renews access tokens; it never stores anything and never learns the address.
//
// One manager serves one sign-in at a time. authorize() blocks (call it from a worker thread);
// activeServer() and clearActiveServer() may be called from any thread, which is how the UI
// cancels: stop the active server, then clear it (or request stop on authorize's token).
// No operation logs or puts into an error a token, a code, the verifier or the client secret.
class GoogleOAuth2Manager {
public:
    struct Options {
        double callbackTimeoutSeconds = 300;
        LoopbackServer::Options server;
    };

    GoogleOAuth2Manager(OAuth2Config config, HttpClient& http, WebPageOpener openBrowser, Options options);
    explicit GoogleOAuth2Manager(OAuth2Config config = OAuth2Config::google());

    // Runs the sign-in and returns oauth2 credentials with an empty e-mail address and
    // expiresAt = now + expires_in. Fails with OAuth2Error::authorizationFailed (consent refused:
    // the payload is Google's error, e.g. "access_denied"; time-out, cancellation and a browser
    // that cannot be opened: "Authorization failed: …" texts), tokenExchangeFailed,
    // invalidResponse, missingRefreshToken; with LoopbackServerError when no listener can be
    // made; HttpError and DecodingError of the code exchange pass on; RandomError when the
    // secure random source fails.
    IMAPCredentials authorize(std::stop_token stop = {});

    // POSTs the code with its verifier. Failures as in the token-reply rule (tokenExchangeFailed).
    OAuth2TokenResponse exchangeCode(const std::string& code, const std::string& codeVerifier,
                                     const std::string& redirectURI, std::stop_token stop = {});

    // The code of a callback URL; fails with authorizationFailed carrying Google's "error" value
    // (which wins over a code), or "No authorization code in callback".
    static std::string extractAuthorizationCode(std::string_view callbackURL);

    // Renews an access token with a fresh OAuth2Config::google() over the shared HTTP client;
    // needs no manager. A reply without a refresh token is a success (keep the old one).
    // Fails with refreshFailed when the endpoint refuses the grant (400 or 401 with
    // "invalid_grant", "invalid_client" or "unauthorized_client": the one failure that counts as
    // the account's authentication failure), refreshUnavailable for every other status but 200
    // (429, 5xx, …: passing), invalidResponse; HttpError and DecodingError pass on.
    static OAuth2TokenResponse refreshAccessToken(const std::string& refreshToken, std::stop_token stop = {});

    // The loopback server of the sign-in in progress, or null.
    std::shared_ptr<LoopbackServer> activeServer() const;
    void clearActiveServer();

    const OAuth2Config& config() const { return config_; }

private:
    void setActiveServer(std::shared_ptr<LoopbackServer> server);

    OAuth2Config config_;
    HttpClient& http_;
    WebPageOpener openBrowser_;
    Options options_;

    mutable std::mutex mutex_;
    std::shared_ptr<LoopbackServer> activeServer_;
};

}  // namespace vt
