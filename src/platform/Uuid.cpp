/*
 * Creates, reads, prints and hashes 16-byte UUID values. Text and bytes share one layout,
 * hexadecimal pairs in byte order with hyphens at text positions 8, 13, 18 and 23, so parse
 * accepts whatever string writes. A failed parse gives nullopt, so a caller can't see a
 * half-filled value.
 */
#include "platform/Uuid.h"

#include "platform/Crypto.h"

#include <cstring>

namespace vt {

namespace {

// Returns -1 for a character that is not a hexadecimal digit; 'b' and 'B' both give 11.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    std::string bytes = secureRandomBytes(16);
    UUID u;
    std::memcpy(u.bytes_.data(), bytes.data(), 16);
    // The low four bits stay random: 0xAB becomes 0x4B.
    u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0f) | 0x40);  // version 4
    u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexDigitValue(text[i]);
        // Reading i + 1 stays in range and off the hyphens: each group has an even length, so the
        // last pair starts at 34.
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes_[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string UUID::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0xf];
    }
    return out;
}

bool UUID::isNil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace vt

std::size_t std::hash<vt::UUID>::operator()(const vt::UUID& u) const noexcept {
    // The bytes are random already (v4); folding them is as good as any mixing.
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, u.bytes().data(), 8);
    std::memcpy(&b, u.bytes().data() + 8, 8);
    // Multiplying one half first keeps two equal halves from cancelling to 0, as a plain XOR
    // would.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
