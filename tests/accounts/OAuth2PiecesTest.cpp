/*
 * Checks the parts of the Google sign-in that need no network: choosing the client identity,
 * making PKCE pairs, wording errors, reading the callback URL, decoding the token response and
 * encoding queries. The tests share no objects, but the configuration tests depend on the process
 * environment and on an information file. Most expectations are exact strings, because they are
 * sent to the server, shown to the user or matched against a standard. Tables of cases cover the
 * inputs where one rule takes precedence over another.
 */
#include "accounts/DecodingError.h"
#include "accounts/GoogleOAuth2Manager.h"
#include "accounts/OAuth2Config.h"
#include "accounts/OAuth2Error.h"
#include "accounts/OAuth2TokenResponse.h"
#include "accounts/PKCEPair.h"
#include "accounts/URLQueryItem.h"
#include "platform/InfoKeys.h"

#include "ExpectError.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::errorOf;
using test::ScopedEnv;

TEST(OAuth2Config, EnvironmentWinsEvenWhenEmptyThenTextInformationKeysThenPlaceholders) {
    test::TempDir dir("info");
    auto file = dir / "info.json";
    // Stays in force for the whole test while the file behind it is rewritten, so google() has to
    // read the current content and not keep what an earlier call found.
    ScopedEnv info("VELLUMTIDE_INFO_FILE", file.string());

    test::writeTextFile(file, R"({"GoogleOAuthClientID": "info-id", "GoogleOAuthClientSecret": "info-secret"})");
    {
        // Set but empty still beats "info-id" from the file. The two values are resolved
        // separately: the secret has no variable here and comes from the file. This needs an
        // environment in which neither client variable is already set.
        ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "");
        auto config = OAuth2Config::google();
        EXPECT_EQ(config.clientId, "");
        EXPECT_EQ(config.clientSecret, "info-secret");
    }
    {
        // The block above has ended and its variable with it, so the id comes from the file again.
        ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", "env-secret");
        auto config = OAuth2Config::google();
        EXPECT_EQ(config.clientId, "info-id");
        EXPECT_EQ(config.clientSecret, "env-secret");
    }

    // A value that is not text counts as absent.
    test::writeTextFile(file, R"({"GoogleOAuthClientID": 5, "GoogleOAuthClientSecret": true, "_": 1})");
    auto config = OAuth2Config::google();
    // The number 5 is not turned into "5"; the lookup goes on to the placeholder.
    EXPECT_EQ(config.clientId, OAuth2Config::kClientIdPlaceholder);
    EXPECT_EQ(config.clientSecret, OAuth2Config::kClientSecretPlaceholder);
}

TEST(OAuth2Config, PlaceholdersWithoutEnvironmentOrCompiledKeysAndGoogleEndpoints) {
    auto config = OAuth2Config::google();
    // Builds configured with a client identity compile it in; the default build does not.
    if (!infoString("GoogleOAuthClientID")) {
        // Spelled out instead of using the constant, so a change to the placeholder text is
        // noticed.
        EXPECT_EQ(config.clientId, "MISSING_CLIENT_ID.apps.googleusercontent.com");
    }
    if (!infoString("GoogleOAuthClientSecret")) {
        EXPECT_EQ(config.clientSecret, "MISSING_CLIENT_SECRET");
    }
    EXPECT_EQ(config.authorizationEndpoint, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(config.tokenEndpoint, "https://oauth2.googleapis.com/token");
    // The vectors are compared in order, so reordering the scopes fails too.
    EXPECT_EQ(config.scopes, (std::vector<std::string>{"https://mail.google.com/", "openid", "email"}));
}

TEST(PKCE, PairsAreFreshBase64urlAndTheChallengeIsTheS256OfTheVerifier) {
    // RFC 7636, Appendix B.
    EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = makeCodeVerifier();
    auto b = makeCodeVerifier();
    EXPECT_NE(a.verifier, b.verifier);
    for (auto& pair : {a, b}) {
        // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
        // The challenge has the same length because a SHA-256 digest is 32 bytes as well.
        EXPECT_EQ(pair.verifier.size(), 43u);
        EXPECT_EQ(pair.challenge.size(), 43u);
        EXPECT_EQ(pair.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // These characters belong to ordinary base64 and its padding, and would need escaping in a
        // query.
        EXPECT_EQ(pair.challenge.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(pair.challenge, codeChallenge(pair.verifier));
    }
}

TEST(OAuth2Error, DescriptionsArePrefixAndPayloadExactly) {
    EXPECT_EQ(OAuth2Error::authorizationFailed("access_denied").localizedDescription(), "Authorization failed: access_denied");
    EXPECT_EQ(OAuth2Error::authorizationFailed("").localizedDescription(), "Authorization failed: ");
    // The payload is not trimmed: the prefix ends in one space and the payload adds its own, which
    // gives two.
    EXPECT_EQ(OAuth2Error::tokenExchangeFailed(" x ").localizedDescription(), "Token exchange failed:  x ");
    EXPECT_EQ(OAuth2Error::refreshFailed("HTTP 400: invalid_grant").localizedDescription(),
              "Token refresh failed: HTTP 400: invalid_grant");
    EXPECT_EQ(OAuth2Error::invalidResponse().localizedDescription(), "Invalid response from token endpoint");
    EXPECT_EQ(OAuth2Error::missingRefreshToken().localizedDescription(), "No refresh token available");
    // description names the kind and quotes the payload, unlike the sentence from
    // localizedDescription.
    EXPECT_EQ(OAuth2Error::refreshFailed("m").description(), "OAuth2Error.refreshFailed(\"m\")");
}

TEST(ExtractAuthorizationCode, ErrorWinsThenCodeElseNoCode) {
    struct Case {
        const char* url;
        std::optional<std::string> code;  // nullopt: fails with this payload
        const char* payload;
    };
    // An error with a value wins even when a code is present, while a bare "error" is passed over
    // and the code is used. A bare "code" is skipped in the same way, so "code&code=second" gives
    // "second". A plus sign stays a plus and does not become a space. The broken escape %zz counts
    // as no code at all.
    const Case cases[] = {
        {"http://127.0.0.1:5000/?code=4%2F0Ab_c&state=s", "4/0Ab_c", ""},
        {"http://127.0.0.1:5000/?code=a+b", "a+b", ""},
        {"http://127.0.0.1:5000/?code&code=second", "second", ""},
        {"http://127.0.0.1:5000/?error=access_denied&state=s", std::nullopt, "access_denied"},
        {"http://127.0.0.1:5000/?code=abc&error=server_error", std::nullopt, "server_error"},
        {"http://127.0.0.1:5000/?error&code=abc", "abc", ""},
        {"http://127.0.0.1:5000/?state=s", std::nullopt, "No authorization code in callback"},
        {"http://127.0.0.1:5000/", std::nullopt, "No authorization code in callback"},
        {"http://127.0.0.1:5000/?code=%zz", std::nullopt, "No authorization code in callback"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.code) {
            EXPECT_EQ(GoogleOAuth2Manager::extractAuthorizationCode(c.url), *c.code);
        } else {
            auto error = errorOf<OAuth2Error>([&] { GoogleOAuth2Manager::extractAuthorizationCode(c.url); });
            EXPECT_EQ(error.kind(), OAuth2Error::Kind::authorizationFailed);
            EXPECT_EQ(error.payload(), c.payload);
        }
    }
}

TEST(OAuth2TokenResponse, DecodesRequiredAndOptionalFields) {
    // The id_token has no counterpart among the checked fields; its presence must not make
    // decoding fail.
    auto full = OAuth2TokenResponse::decode(
        R"({"access_token":"at","expires_in":3599,"refresh_token":"rt","token_type":"Bearer","scope":"s","id_token":"x"})");
    EXPECT_EQ(full.accessToken, "at");
    EXPECT_EQ(full.expiresIn, 3599);
    EXPECT_EQ(full.refreshToken, "rt");
    EXPECT_EQ(full.tokenType, "Bearer");
    EXPECT_EQ(full.scope, "s");
    auto minimal = OAuth2TokenResponse::decode(R"({"access_token":"at","expires_in":1,"token_type":"Bearer"})");
    EXPECT_FALSE(minimal.refreshToken);
    EXPECT_FALSE(minimal.scope);

    struct Case {
        const char* body;
        DecodingError::Kind kind;
        // Names the field at fault; empty when the body is not an object, as no single field is to
        // blame.
        const char* key;
    };
    // Types are not converted: "3599" in quotes is no number. An optional field may be missing,
    // but a refresh_token of 7 is an error and is not treated as absent.
    const Case failures[] = {
        {R"({"expires_in":1,"token_type":"Bearer"})", DecodingError::Kind::keyNotFound, "access_token"},
        {R"({"access_token":"at","expires_in":"3599","token_type":"Bearer"})", DecodingError::Kind::typeMismatch, "expires_in"},
        {R"({"access_token":"at","expires_in":1})", DecodingError::Kind::keyNotFound, "token_type"},
        {R"({"access_token":"at","expires_in":1,"token_type":"Bearer","refresh_token":7})", DecodingError::Kind::typeMismatch,
         "refresh_token"},
        {R"(["access_token"])", DecodingError::Kind::dataCorrupted, ""},
    };
    for (auto& f : failures) {
        SCOPED_TRACE(f.body);
        auto error = errorOf<DecodingError>([&] { OAuth2TokenResponse::decode(f.body); });
        EXPECT_EQ(error.kind(), f.kind);
        EXPECT_EQ(error.key(), f.key);
    }
}

TEST(URLQuery, EncodesWhatAQueryMayNotHoldAndReadsItBack) {
    // The third value holds the characters that would split or change a query, and the last item
    // has no value at all.
    std::vector<URLQueryItem> items{{"redirect_uri", "http://127.0.0.1:4321"},
                                    {"scope", "https://mail.google.com/ openid email"},
                                    {"odd", "a&b=c+d#e%"},
                                    {"flag", std::nullopt}};
    auto query = encodeURLQuery(items);
    // Colons and slashes stay as they are, a space becomes %20, and &, =, +, # and % are escaped.
    // An item without a value is written without "=", which lets parsing tell it from one with an
    // empty value.
    EXPECT_EQ(query,
              "redirect_uri=http://127.0.0.1:4321&scope=https://mail.google.com/%20openid%20email"
              "&odd=a%26b%3Dc%2Bd%23e%25&flag");
    EXPECT_EQ(parseURLQuery(query), items);
    EXPECT_EQ(queryOfURL("https://h/p?a=1#frag"), "a=1");
    // The fragment starts at the first #, so a question mark behind it opens no query.
    EXPECT_EQ(queryOfURL("https://h/p#x?y"), "");
}

}  // namespace
}  // namespace vt
