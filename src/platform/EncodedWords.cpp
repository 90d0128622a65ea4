#include "platform/EncodedWords.h"

#include "platform/Crypto.h"
#include "platform/Text.h"

#include <optional>

namespace vt {
namespace {

struct EncodedWord {
    std::size_t begin = 0;  // at "=?"
    std::size_t end = 0;    // just past "?="
    std::string_view charset;
    char encoding = 0;
    std::string_view payload;
};

// The first encoded word starting at or after `from`.
std::optional<EncodedWord> findEncodedWord(std::string_view text, std::size_t from) {
    for (std::size_t start = text.find("=?", from); start != std::string_view::npos;
         start = text.find("=?", start + 1)) {
        const std::size_t charsetBegin = start + 2;
        const std::size_t charsetEnd = text.find('?', charsetBegin);
        if (charsetEnd == std::string_view::npos) return std::nullopt;  // no "?" left at all
        if (charsetEnd == charsetBegin) continue;
        if (charsetEnd + 2 >= text.size()) return std::nullopt;
        const char encoding = text[charsetEnd + 1];
        if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') continue;
        if (text[charsetEnd + 2] != '?') continue;
        const std::size_t payloadBegin = charsetEnd + 3;
        const std::size_t payloadEnd = text.find('?', payloadBegin);
        if (payloadEnd == std::string_view::npos) return std::nullopt;
        if (payloadEnd + 1 >= text.size() || text[payloadEnd + 1] != '=') continue;
        return EncodedWord{start, payloadEnd + 2, text.substr(charsetBegin, charsetEnd - charsetBegin), encoding,
                           text.substr(payloadBegin, payloadEnd - payloadBegin)};
    }
    return std::nullopt;
}

bool isLinearWhiteSpace(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodeQ(std::string_view payload) {
    std::string bytes;
    bytes.reserve(payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c == '_') {
            bytes.push_back(' ');
        } else if (c == '=' && i + 2 < payload.size() && hexValue(payload[i + 1]) >= 0 &&
                   hexValue(payload[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hexValue(payload[i + 1]) * 16 + hexValue(payload[i + 2])));
            i += 2;
        } else {
            // Every other character, a stray "=" included, stands for its own (UTF-8) bytes.
            bytes.push_back(c);
        }
    }
    return bytes;
}

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// B text with every character outside the alphabet skipped. Many mailers leave out the padding,
// which the group count implies: a last group of two or three characters stands for one or two
// bytes. Only a lone character after the last full group cannot be read.
std::optional<std::string> decodeB(std::string_view payload) {
    if (auto bytes = base64DecodeSkippingUnknown(payload)) return bytes;
    std::string letters;
    letters.reserve(payload.size() + 2);
    for (char c : payload)
        if (isBase64Letter(c)) letters.push_back(c);
    if (letters.size() % 4 == 1) return std::nullopt;
    letters.append((4 - letters.size() % 4) % 4, '=');
    return base64DecodeSkippingUnknown(letters);
}

std::optional<std::string> decodeWord(const EncodedWord& word) {
    std::optional<std::string> bytes;
    if (word.encoding == 'B' || word.encoding == 'b')
        bytes = decodeB(word.payload);
    else
        bytes = decodeQ(word.payload);
    if (!bytes) return std::nullopt;

    const std::string charset = text::ianaCharsetName(word.charset) ? std::string(word.charset) : "UTF-8";
    if (auto decoded = text::decode(*bytes, charset)) return decoded;
    if (auto latin1 = text::decode(*bytes, "ISO-8859-1")) return latin1;
    if (text::isValidUTF8(*bytes)) return bytes;
    return std::nullopt;
}

}  // namespace

std::string decodeEncodedWords(std::string_view value) {
    auto word = findEncodedWord(value, 0);
    if (!word) return std::string(value);

    std::string out;
    out.reserve(value.size());
    std::size_t copied = 0;
    bool previousDecoded = false;
    while (word) {
        const std::string_view between = value.substr(copied, word->begin - copied);
        auto decoded = decodeWord(*word);
        // White space between two adjacent encoded words is no part of the text (RFC 2047,
        // section 6.2): a word split across two encoded words reads as one.
        if (!(decoded && previousDecoded && isLinearWhiteSpace(between))) out.append(between);
        if (decoded)
            out.append(*decoded);
        else
            out.append(value.substr(word->begin, word->end - word->begin));
        previousDecoded = decoded.has_value();
        copied = word->end;
        word = findEncodedWord(value, copied);
    }
    out.append(value.substr(copied));
    return out;
}

}  // namespace vt
