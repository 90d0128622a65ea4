/*
 * Converts text between UTF-8 and modified UTF-7, going through code points and 16-bit UTF-16
 * units. Encoding gathers neighbouring characters outside printable ASCII into one run and writes
 * the run as a single base64 group between "&" and "-". Decoding walks the wire text once, unpacks
 * each group back into units and joins surrogate pairs before writing UTF-8. The two directions
 * treat bad input differently: the encoder substitutes U+FFFD and carries on, while the decoder
 * gives up with nullopt and returns no partial text.
 */
#include "mail/ModifiedUtf7.h"

#include <cstdint>
#include <vector>

namespace vt {

namespace {

// The last character is "," where ordinary base64 has "/". The order must stay in step with
// alphabetIndex, which computes the same positions by arithmetic.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            ok = (c >> 6) == 2;
            cp = (cp << 6) | (c & 0x3f);
        }
        // Only one byte is skipped after a failure, so a good character behind a broken one
        // survives: C3 41 gives U+FFFD and then "A". Refusing surrogates and values above 10FFFF
        // here lets the encoder build UTF-16 units without checking again.
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Does not check its argument: the caller must already have ruled out surrogates and values above
// 10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Writes the pending units as one group and empties them; with none pending it writes nothing. For
// U+00FC the 16 bits split into 000000, 001111 and 1100, the last padded to 110000, which gives
// "&APw-".
void flushShifted(std::string& out, std::vector<std::uint16_t>& units) {
    if (units.empty()) return;
    out += '&';
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint16_t u : units) {
        // At most four unwritten bits remain from the unit before, so they and the new 16 fit in
        // 32 bits; older bits that shift out have already been written.
        bits = (bits << 16) | u;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    out += '-';
    units.clear();
}

}  // namespace

std::string encodeModifiedUtf7(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> units;
    for (char32_t cp : codePoints(utf8)) {
        if (cp >= 0x20 && cp <= 0x7e) {
            // The open group must be closed before a directly written character, or the output
            // would lose its order.
            flushShifted(out, units);
            if (cp == '&')
                out += "&-";
            else
                out += static_cast<char>(cp);
            continue;
        }
        // Beyond 16 bits a character becomes a surrogate pair: U+1F600 leaves F600, hence D83D and
        // DE00.
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    flushShifted(out, units);
    return out;
}

std::optional<std::string> decodeModifiedUtf7(std::string_view wire) {
    std::string out;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        char c = wire[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
        if (c != '&') {
            out += c;
            continue;
        }
        std::size_t end = wire.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
            i = end;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        std::vector<std::uint16_t> units;
        for (std::size_t k = i + 1; k < end; ++k) {
            int v = alphabetIndex(wire[k]);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            // Emits a unit as soon as 16 bits are in. "APw" brings 18 bits: one unit, 00FC, and
            // two zero bits of padding.
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<std::uint16_t>((bits >> count) & 0xFFFF));
            }
        }
        // What is left over is padding: fewer than six bits, all zero.
        if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
        for (std::size_t k = 0; k < units.size(); ++k) {
            char32_t u = units[k];
            if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate needs a low one right after it within the same group, since the
                // units are collected afresh for each "&".
                if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
                u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                ++k;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            }
            // Printable ASCII must not be encoded (the form would not be unique).
            if (u >= 0x20 && u <= 0x7e) return std::nullopt;
            appendUtf8(out, u);
        }
        // Leaves the index on the closing "-", which the loop's increment then steps over.
        i = end;
    }
    return out;
}

}  // namespace vt
