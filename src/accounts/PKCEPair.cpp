/*
 * Makes a random PKCE verifier and derives its challenge.
 */
#include "accounts/PKCEPair.h"

#include "platform/Crypto.h"

namespace vt {

std::string codeChallenge(std::string_view verifier) {
    auto digest = sha256(verifier);
    return base64urlEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PKCEPair makeCodeVerifier() {
    PKCEPair pair;
    pair.verifier = base64urlEncode(secureRandomBytes(32));
    // Hashes the 43 encoded characters, not the 32 raw bytes, because the server sees only the
    // former.
    pair.challenge = codeChallenge(pair.verifier);
    return pair;
}

}  // namespace vt
