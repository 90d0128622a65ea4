#pragma once

#include "platform/Error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

class RandomError : public Error {
public:
    RandomError();
};

// Bytes from the operating system's secure random source (OpenSSL RAND_bytes). Throws
// RandomError when the draw fails; never falls back to a weaker source.
std::string secureRandomBytes(std::size_t count);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// SHA-256 over data that arrives in pieces (a file while it downloads). Copyable: a copy goes on
// from the same state.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    void update(std::string_view bytes);
    // The digest of everything so far; the hasher may go on being updated.
    std::array<std::uint8_t, 32> digest() const;

private:
    struct State;
    State* state_;
};
std::string hexString(std::string_view bytes);          // lower-case
std::string hexString(const std::array<std::uint8_t, 32>& digest);

std::string base64Encode(std::string_view bytes);       // standard alphabet, padded
std::optional<std::string> base64Decode(std::string_view text);  // ignores CR/LF/space; nullopt when invalid
// Skips every character outside the standard alphabet and "=" (as mail decoders do); nullopt
// when what is left is not valid base64.
std::optional<std::string> base64DecodeSkippingUnknown(std::string_view text);
// The shortest start of base64 `text` that holds the four-character groups of its first `bytes`
// decoded bytes (alphabet and "=" counted, everything else skipped); the whole text when it holds
// fewer. Decoding that start gives the start of what the whole text decodes to.
std::string_view base64StartFor(std::string_view text, std::size_t bytes);
std::string base64urlEncode(std::string_view bytes);    // URL alphabet, no padding
std::optional<std::string> base64urlDecode(std::string_view text);

// Compares in time independent of where the inputs differ (equal lengths; unequal lengths are false).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vt
