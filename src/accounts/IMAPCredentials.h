#pragma once

#include "platform/Dates.h"

#include <optional>
#include <string>
#include <variant>

namespace vt {

struct StoredCredentials;

// The login secret of one account: a user name and password for IMAP LOGIN, or an OAuth 2.0
// access token (with its refresh token and expiry) for XOAUTH2. A plain value. It has no text
// form on purpose: nothing of it may reach a log line or an error text.
struct IMAPCredentials {
    struct Password {
        std::string username;
        std::string password;
        bool operator==(const Password&) const = default;
    };
    struct OAuth2 {
        std::string email;
        std::string accessToken;
        std::string refreshToken;
        Date expiresAt;
        bool operator==(const OAuth2&) const = default;
    };

    std::variant<Password, OAuth2> value;

    static IMAPCredentials password(std::string username, std::string password);
    static IMAPCredentials oauth2(std::string email, std::string accessToken, std::string refreshToken, Date expiresAt);

    // The stored form converted back: nullopt when a field its type needs is absent ("oauth2"
    // needs email, accessToken, refreshToken and expiresAt; "password" needs username and
    // password). Fields the type does not use are ignored.
    static std::optional<IMAPCredentials> fromStored(const StoredCredentials& stored);

    bool isOAuth2() const { return std::holds_alternative<OAuth2>(value); }
    const Password* asPassword() const { return std::get_if<Password>(&value); }
    const OAuth2* asOAuth2() const { return std::get_if<OAuth2>(&value); }

    bool operator==(const IMAPCredentials&) const = default;
};

}  // namespace vt
