#pragma once

#include <string>
#include <string_view>

namespace vt {

// Proof Key for Code Exchange (RFC 7636, method S256) for one authorization attempt: the
// verifier goes into the code exchange, the challenge into the authorization URL. Both are 43
// characters of the base64url alphabet. Never stored.
struct PKCEPair {
    std::string verifier;
    std::string challenge;
};

// A fresh pair from 32 bytes of the secure random source. Throws RandomError when the draw
// fails (the sign-in then fails; there is no weaker source).
PKCEPair makeCodeVerifier();

// BASE64URL(SHA256(verifier)) without padding.
std::string codeChallenge(std::string_view verifier);

}  // namespace vt
