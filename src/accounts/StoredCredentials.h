#pragma once

#include "platform/Dates.h"

#include <optional>
#include <string>
#include <string_view>

namespace vt {

struct IMAPCredentials;

// The secret-store form of IMAPCredentials: the JSON object kept as one account's secret.
struct StoredCredentials {
    enum class CredentialType { password, oauth2 };

    CredentialType type = CredentialType::password;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> email;
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
    std::optional<Date> expiresAt;

    StoredCredentials() = default;
    // A password login sets username and password only; an OAuth login sets email, accessToken,
    // refreshToken and expiresAt only.
    explicit StoredCredentials(const IMAPCredentials& credentials);

    // The JSON bytes: "type" first, then each present field in declaration order; dates as
    // seconds since 2001. Throws nlohmann::json::type_error when a text is not valid UTF-8.
    std::string encode() const;
    // Throws DecodingError: not a JSON object, "type" missing or not "password"/"oauth2", or a
    // field of the wrong type. Unlisted keys are ignored; null reads as absent.
    static StoredCredentials decode(std::string_view bytes);
};

}  // namespace vt
