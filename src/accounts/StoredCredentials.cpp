/*
 * Converts a login to and from the JSON text kept in the secret store. The constructor copies the
 * fields of whichever login kind it is given, encode() writes them out and decode() rebuilds them,
 * so the key names must match in both.
 */
#include "accounts/StoredCredentials.h"

#include "accounts/DecodingError.h"
#include "accounts/IMAPCredentials.h"
#include "accounts/JSONObjectReader.h"

#include <nlohmann/json.hpp>

namespace vt {

StoredCredentials::StoredCredentials(const IMAPCredentials& credentials) {
    if (auto* p = credentials.asPassword()) {
        type = CredentialType::password;
        username = p->username;
        password = p->password;
    } else if (auto* o = credentials.asOAuth2()) {
        type = CredentialType::oauth2;
        email = o->email;
        accessToken = o->accessToken;
        refreshToken = o->refreshToken;
        expiresAt = o->expiresAt;
    }
}

std::string StoredCredentials::encode() const {
    // ordered_json keeps the keys in the order they are put; plain json would sort them.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = type == CredentialType::oauth2 ? "oauth2" : "password";
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        // Absent fields get no key: a password login "u" with "p" becomes
        // {"type":"password","username":"u","password":"p"}.
        if (v) out[key] = *v;
    };
    put("username", username);
    put("password", password);
    put("email", email);
    put("accessToken", accessToken);
    put("refreshToken", refreshToken);
    if (expiresAt) out["expiresAt"] = storableDate(*expiresAt).timeIntervalSinceReferenceDate;
    return out.dump();
}

StoredCredentials StoredCredentials::decode(std::string_view bytes) {
    auto value = JSONObjectReader::parseObject(bytes);
    JSONObjectReader in(value);
    StoredCredentials stored;
    auto type = in.requiredString("type");
    if (type == "password")
        stored.type = CredentialType::password;
    else if (type == "oauth2")
        stored.type = CredentialType::oauth2;
    else
        throw DecodingError::typeMismatch("type", "\"password\" or \"oauth2\"");
    // Which fields belong to the type is not checked here: {"type":"oauth2"} alone decodes, with
    // the rest absent.
    stored.username = in.optionalString("username");
    stored.password = in.optionalString("password");
    stored.email = in.optionalString("email");
    stored.accessToken = in.optionalString("accessToken");
    stored.refreshToken = in.optionalString("refreshToken");
    // Reads the number back on the scale encode() wrote, seconds from the 2001 reference date.
    if (auto seconds = in.optionalNumber("expiresAt")) stored.expiresAt = Date{*seconds};
    return stored;
}

}  // namespace vt
