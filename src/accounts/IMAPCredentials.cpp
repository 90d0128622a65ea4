/*
 * Builds the two kinds of credentials and rebuilds them from their stored form, where the stored
 * type decides which fields must be present and which alternative of the variant results.
 */
#include "accounts/IMAPCredentials.h"

#include "accounts/StoredCredentials.h"

namespace vt {

IMAPCredentials IMAPCredentials::password(std::string username, std::string password) {
    return IMAPCredentials{Password{std::move(username), std::move(password)}};
}

IMAPCredentials IMAPCredentials::oauth2(std::string email, std::string accessToken, std::string refreshToken,
                                        Date expiresAt) {
    return IMAPCredentials{OAuth2{std::move(email), std::move(accessToken), std::move(refreshToken), expiresAt}};
}

std::optional<IMAPCredentials> IMAPCredentials::fromStored(const StoredCredentials& stored) {
    switch (stored.type) {
        case StoredCredentials::CredentialType::oauth2:
            // Tests presence only, not content: the empty email that authorize() yields passes, as
            // does an expiry in the past.
            if (!stored.email || !stored.accessToken || !stored.refreshToken || !stored.expiresAt) return std::nullopt;
            return oauth2(*stored.email, *stored.accessToken, *stored.refreshToken, *stored.expiresAt);
        case StoredCredentials::CredentialType::password:
            if (!stored.username || !stored.password) return std::nullopt;
            return password(*stored.username, *stored.password);
    }
    // Reached only for a type outside the two cases.
    return std::nullopt;
}

}  // namespace vt
