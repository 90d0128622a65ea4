#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <new>

namespace vt {

RandomError::RandomError()
    : Error("The system's secure random number generator failed.", "RandomError.generatorFailed") {}

std::string secureRandomBytes(std::size_t count) {
    std::string out(count, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
    while (count > 0) {
        int chunk = static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
        if (RAND_bytes(p, chunk) != 1) throw RandomError();
        p += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    State() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    State(const State& other) {
        if (!ctx || EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) throw std::bad_alloc();
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(new State) {}
Sha256::~Sha256() { delete state_; }
Sha256::Sha256(const Sha256& other) : state_(new State(*other.state_)) {}
Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx);
    return *this;
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::digest() const {
    State copy(*state_);
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.ctx, out.data(), &length);
    return out;
}

std::string hexString(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string hexString(const std::array<std::uint8_t, 32>& digest) {
    return hexString(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length: encode in pieces of a multiple of three bytes.
    constexpr std::size_t kPiece = 3 * (1 << 20);
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        std::size_t n = std::min(kPiece, bytes.size() - at);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

namespace {

// The value of each byte in the standard alphabet; kPad for '=', kOther for everything else.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kOther = 65;
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kOther);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = kPad;
    return t;
}();

// One pass over `text`: characters outside the alphabet and '=' are skipped when `skip` says so
// and make the text invalid otherwise. What is kept must be whole groups of four with at most
// two '=' at the very end. Mail bodies of a hundred kilobytes go through here, so no copy of the
// kept characters is made.
template <class Skip>
std::optional<std::string> decodeBase64(std::string_view text, Skip skip) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t written = 0;
    std::uint32_t group = 0;
    unsigned inGroup = 0;
    unsigned padding = 0;
    for (char c : text) {
        const std::uint8_t v = kBase64Values[static_cast<unsigned char>(c)];
        if (v < 64) {
            if (padding > 0) return std::nullopt;
            group = (group << 6) | v;
            if (++inGroup == 4) {
                out[written++] = static_cast<char>(group >> 16);
                out[written++] = static_cast<char>(group >> 8);
                out[written++] = static_cast<char>(group);
                group = 0;
                inGroup = 0;
            }
        } else if (v == kPad) {
            if (++padding > 2) return std::nullopt;
        } else if (!skip(c)) {
            return std::nullopt;
        }
    }
    // Padding stands for the characters that complete the last group.
    if (padding == 0 && inGroup != 0) return std::nullopt;
    if (padding > 0 && inGroup + padding != 4) return std::nullopt;
    if (inGroup == 3) {
        out[written++] = static_cast<char>(group >> 10);
        out[written++] = static_cast<char>(group >> 2);
    } else if (inGroup == 2) {
        out[written++] = static_cast<char>(group >> 4);
    }
    out.resize(written);
    return out;
}

// `text` holds only the standard alphabet and at most two '=' at the very end, in groups of four.
std::optional<std::string> decodeCanonical(const std::string& text) {
    return decodeBase64(text, [](char) { return false; });
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
    return decodeBase64(text, [](char c) { return c == '\r' || c == '\n' || c == ' '; });
}

std::optional<std::string> base64DecodeSkippingUnknown(std::string_view text) {
    return decodeBase64(text, [](char) { return true; });
}

std::string_view base64StartFor(std::string_view text, std::size_t bytes) {
    const std::size_t wanted = bytes / 3 * 4 + (bytes % 3 ? 4 : 0);
    std::size_t symbols = 0;
    for (std::size_t i = 0; i < text.size() && wanted > 0; ++i)
        if (kBase64Values[static_cast<unsigned char>(text[i])] <= kPad && ++symbols == wanted) return text.substr(0, i + 1);
    return wanted == 0 ? text.substr(0, 0) : text;
}

std::string base64urlEncode(std::string_view bytes) {
    std::string out = base64Encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64urlDecode(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '+' || c == '/') return std::nullopt;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Padding is optional in this alphabet; a text that brings its own must bring all of it.
    if (standard.find('=') == std::string::npos) {
        if (standard.size() % 4 == 1) return std::nullopt;
        while (standard.size() % 4 != 0) standard += '=';
    }
    return decodeCanonical(standard);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vt
