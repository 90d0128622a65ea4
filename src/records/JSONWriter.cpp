#include "records/JSONWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vt {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that can be copied as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// Length of the well-formed UTF-8 sequence starting at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char b1 = byte(i + 1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char b1 = byte(i + 1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

void JSONWriter::appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t runStart = 0;
    std::size_t i = 0;
    auto flush = [&] {
        if (i > runStart) out.append(s.data() + runStart, i - runStart);
    };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (kPlain[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t len = utf8SequenceLength(s, i);
            if (len > 0) {
                i += len;
                continue;
            }
            flush();
            out.append(kReplacement);
            runStart = ++i;
            continue;
        }
        flush();
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        runStart = ++i;
    }
    flush();
    out.push_back('"');
}

void JSONWriter::newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void JSONWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (!top.isArray) throw std::logic_error("JSONWriter: object member without a key");
    if (top.count++ > 0) out_.push_back(',');
    newline(stack_.size());
}

void JSONWriter::key(std::string_view name) {
    if (stack_.empty() || stack_.back().isArray || afterKey_) throw std::logic_error("JSONWriter: key outside an object");
    Frame& top = stack_.back();
    if (top.count++ > 0) out_.push_back(',');
    newline(stack_.size());
    appendQuoted(out_, name);
    out_.append(": ");
    afterKey_ = true;
}

void JSONWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    stack_.push_back({false, 0});
}

void JSONWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    stack_.push_back({true, 0});
}

void JSONWriter::endObject() {
    if (stack_.empty() || stack_.back().isArray || afterKey_) throw std::logic_error("JSONWriter: unbalanced object");
    bool empty = stack_.back().count == 0;
    stack_.pop_back();
    if (!empty) newline(stack_.size());
    out_.push_back('}');
}

void JSONWriter::endArray() {
    if (stack_.empty() || !stack_.back().isArray) throw std::logic_error("JSONWriter: unbalanced array");
    bool empty = stack_.back().count == 0;
    stack_.pop_back();
    if (!empty) newline(stack_.size());
    out_.push_back(']');
}

void JSONWriter::string(std::string_view value) {
    beforeValue();
    appendQuoted(out_, value);
}

void JSONWriter::boolean(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
}

void JSONWriter::integer(std::int64_t value) {
    beforeValue();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void JSONWriter::number(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("JSONWriter: number is not finite");
    beforeValue();
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

}  // namespace vt
