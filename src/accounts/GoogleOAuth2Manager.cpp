/*
 * Obtains and renews Google OAuth tokens. authorize() starts a loopback server, sends the browser
 * to a consent page whose redirect leads back to that server, takes the code from the callback and
 * trades it for tokens; refreshAccessToken() needs none of these steps. Both end in
 * requestToken(), where a function pointer picks the error for a bad reply. The mutex guards only
 * the pointer to the active server, through which another thread can stop a waiting sign-in.
 */
#include "accounts/GoogleOAuth2Manager.h"

#include "accounts/OAuth2Error.h"
#include "accounts/PKCEPair.h"
#include "accounts/URLQueryItem.h"
#include "platform/Crypto.h"
#include "platform/Dates.h"
#include "platform/HttpClient.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace vt {

namespace {

// The error fields of a JSON error body ("error", "error_description"); empty when it has none.
struct TokenErrorFields {
    std::string error;
    std::string description;
};

TokenErrorFields errorFields(const HttpResponse& response) {
    TokenErrorFields fields;
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no
    // object, so an HTML error page gives empty fields instead of a parse exception.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) return fields;
    if (auto it = body.find("error"); it != body.end() && it->is_string()) fields.error = it->get<std::string>();
    if (auto it = body.find("error_description"); it != body.end() && it->is_string())
        fields.description = it->get<std::string>();
    return fields;
}

// What a failed token reply may say: "HTTP <status>: " and the error fields of a JSON error
// body. The body itself never goes further, since a misbehaving endpoint may echo secrets.
std::string failureSummary(const HttpResponse& response, const TokenErrorFields& fields) {
    std::string summary = "HTTP " + std::to_string(response.status) + ": ";
    // requestToken() accepts 200 only, so a 204 arrives here and reads "HTTP 204: unknown",
    // whatever its body holds.
    if (response.status >= 200 && response.status < 300) return summary + "unknown";
    if (fields.error.empty() && fields.description.empty()) return summary + "unknown";
    if (fields.description.empty()) return summary + fields.error;
    if (fields.error.empty()) return summary + fields.description;
    return summary + fields.error + " (" + fields.description + ")";
}

using FailureCase = OAuth2Error (*)(const HttpResponse& response, const TokenErrorFields& fields,
                                    const std::string& summary);

OAuth2Error exchangeFailure(const HttpResponse&, const TokenErrorFields&, const std::string& summary) {
    return OAuth2Error::tokenExchangeFailed(summary);
}

// Only a refusal of the grant itself needs a new sign-in; a busy endpoint (429, 5xx) or any
// other answer may well refresh on a later try.
OAuth2Error refreshFailure(const HttpResponse& response, const TokenErrorFields& fields, const std::string& summary) {
    // Both halves must hold: 400 with "invalid_grant" is a refusal, while 503 with the same field,
    // or 400 with "invalid_request", counts as unavailable.
    const bool refused = (response.status == 400 || response.status == 401) &&
                         (fields.error == "invalid_grant" || fields.error == "invalid_client" ||
                          fields.error == "unauthorized_client");
    return refused ? OAuth2Error::refreshFailed(summary) : OAuth2Error::refreshUnavailable(summary);
}

OAuth2TokenResponse requestToken(HttpClient& http, const std::string& tokenEndpoint,
                                 const std::vector<std::pair<std::string, std::string>>& fields, FailureCase failure,
                                 std::stop_token stop) {
    HttpRequest request;
    request.method = "POST";
    request.url = tokenEndpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = formURLEncode(fields);
    request.timeoutSeconds = 60;
    HttpResponse response = http.send(request, std::move(stop));
    if (response.status < 100 || response.status > 999) throw OAuth2Error::invalidResponse();
    if (response.status == 200) return OAuth2TokenResponse::decode(response.body);
    const TokenErrorFields errorAnswer = errorFields(response);
    throw failure(response, errorAnswer, failureSummary(response, errorAnswer));
}

std::string authorizationURL(const OAuth2Config& config, const std::string& redirectURI, const PKCEPair& pkce,
                             const std::string& state) {
    std::string scope;
    for (auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    std::string_view endpoint = config.authorizationEndpoint;
    // Drops a query or fragment of the configured endpoint, so that the "?" added below starts the
    // query; with neither present, npos keeps the whole string.
    endpoint = endpoint.substr(0, endpoint.find_first_of("?#"));
    return std::string(endpoint) + "?" +
           encodeURLQuery({
               {"client_id", config.clientId},
               {"redirect_uri", redirectURI},
               {"response_type", "code"},
               {"scope", scope},
               {"code_challenge", pkce.challenge},
               {"code_challenge_method", "S256"},
               {"access_type", "offline"},
               {"prompt", "consent"},
               {"state", state},
           });
}

}  // namespace

// `http` is kept as a reference and must outlive the manager.
GoogleOAuth2Manager::GoogleOAuth2Manager(OAuth2Config config, HttpClient& http, WebPageOpener openBrowser,
                                         Options options)
    : config_(std::move(config)), http_(http), openBrowser_(std::move(openBrowser)), options_(options) {}

GoogleOAuth2Manager::GoogleOAuth2Manager(OAuth2Config config)
    : GoogleOAuth2Manager(std::move(config), HttpClient::shared(), defaultWebPageOpener(), Options{}) {}

// Returns a shared pointer copied under the lock, so the caller's server stays alive even when the
// sign-in clears it a moment later.
std::shared_ptr<LoopbackServer> GoogleOAuth2Manager::activeServer() const {
    std::lock_guard lock(mutex_);
    return activeServer_;
}

void GoogleOAuth2Manager::clearActiveServer() { setActiveServer(nullptr); }

void GoogleOAuth2Manager::setActiveServer(std::shared_ptr<LoopbackServer> server) {
    std::lock_guard lock(mutex_);
    activeServer_ = std::move(server);
}

IMAPCredentials GoogleOAuth2Manager::authorize(std::stop_token stop) {
    PKCEPair pkce = makeCodeVerifier();
    std::string state = base64urlEncode(secureRandomBytes(32));

    auto server = std::make_shared<LoopbackServer>(state, options_.server);
    // Set before start(), so that another thread can find and stop the server as soon as it
    // listens.
    setActiveServer(server);
    try {
        server->start();
    } catch (...) {
        clearActiveServer();
        throw;
    }
    // The port is known only once the server has started. The code exchange must repeat this exact
    // string, so it is built once and used for both requests.
    std::string redirectURI = std::string(LoopbackServer::kLoopbackBase) + std::to_string(server->assignedPort());

    // The server already listens at this point; opening the browser earlier could let the redirect
    // arrive with nobody there.
    if (!openBrowser_(authorizationURL(config_, redirectURI, pkce, state))) {
        server->stop();
        clearActiveServer();
        throw OAuth2Error::authorizationFailed("Could not open the web browser.");
    }

    std::string callbackURL;
    try {
        callbackURL = server->waitForCallback(options_.callbackTimeoutSeconds, stop);
    } catch (const std::exception& e) {
        server->stop();
        clearActiveServer();
        // Time-out and cancellation arrive here as exceptions too, and leave as
        // authorizationFailed with their text.
        throw OAuth2Error::authorizationFailed(localizedDescriptionOf(e));
    }
    // From here activeServer() is null, so cancelling during the code exchange goes through the
    // stop token.
    clearActiveServer();

    std::string code = extractAuthorizationCode(callbackURL);
    OAuth2TokenResponse token = exchangeCode(code, pkce.verifier, redirectURI, stop);
    // Without a refresh token the credentials could not be renewed after expiry, so the sign-in
    // fails as a whole; a later refresh reply may lack one.
    if (!token.refreshToken) throw OAuth2Error::missingRefreshToken();
    // The expiry counts from the arrival of the reply: an expiresIn of 3600 gives one hour from
    // now.
    return IMAPCredentials::oauth2("", token.accessToken, *token.refreshToken,
                                   Date::now().addingTimeInterval(static_cast<double>(token.expiresIn)));
}

OAuth2TokenResponse GoogleOAuth2Manager::exchangeCode(const std::string& code, const std::string& codeVerifier,
                                                      const std::string& redirectURI, std::stop_token stop) {
    return requestToken(http_, config_.tokenEndpoint,
                        {
                            {"client_id", config_.clientId},
                            {"client_secret", config_.clientSecret},
                            {"code", code},
                            {"code_verifier", codeVerifier},
                            {"grant_type", "authorization_code"},
                            {"redirect_uri", redirectURI},
                        },
                        &exchangeFailure, std::move(stop));
}

std::string GoogleOAuth2Manager::extractAuthorizationCode(std::string_view callbackURL) {
    auto items = parseURLQuery(queryOfURL(callbackURL));
    if (items) {
        // Checked before the code, so a callback with "error=access_denied" and a code still
        // fails. An unparseable query and a missing code share the error at the end.
        if (auto error = firstValue(*items, "error")) throw OAuth2Error::authorizationFailed(*error);
        if (auto code = firstValue(*items, "code")) return *code;
    }
    throw OAuth2Error::authorizationFailed("No authorization code in callback");
}

OAuth2TokenResponse GoogleOAuth2Manager::refreshAccessToken(const std::string& refreshToken, std::stop_token stop) {
    // The method is static, so a manager's own config and HTTP client are not used here.
    OAuth2Config config = OAuth2Config::google();
    return requestToken(HttpClient::shared(), config.tokenEndpoint,
                        {
                            {"client_id", config.clientId},
                            {"client_secret", config.clientSecret},
                            {"grant_type", "refresh_token"},
                            {"refresh_token", refreshToken},
                        },
                        &refreshFailure, std::move(stop));
}

}  // namespace vt
