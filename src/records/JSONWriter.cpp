/*
 * Builds indented JSON text by appending to one string, two spaces per open container. A stack of
 * frames holds the kind and the entry count of each open container, which decide on commas and
 * line breaks. In an object, key writes the separator and the name and sets a flag that the next
 * value clears; in an array the value writes its own separator. Calls out of order, such as a
 * value in an object without a key, throw std::logic_error.
 */
#include "records/JSONWriter.h"

#include "platform/Text.h"

#include <array>
#include <charconv>
#include <stdexcept>

namespace vt {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Bytes that are copied as they are: all but the quote, the backslash and control characters.
constexpr std::array<bool, 256> kWrittenAsIs = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x100; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

}  // namespace

void JSONWriter::appendQuoted(std::string& out, std::string_view s) {
    // Text that is not UTF-8 is written with U+FFFD for each ill-formed sequence; it then needs
    // no further checking here, and bytes from 0x80 up are copied as they are.
    std::string sanitized;
    if (!text::isValidUTF8(s)) {
        sanitized = text::sanitizeUTF8(s);
        s = sanitized;
    }
    out.push_back('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (kWrittenAsIs[c]) continue;
        // Copies the plain bytes since the last escape in one piece; the byte at i is replaced, so
        // the next run starts after it.
        out.append(s.data() + runStart, i - runStart);
        runStart = i + 1;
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
    }
    out.append(s.data() + runStart, s.size() - runStart);
    out.push_back('"');
}

void JSONWriter::newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// Every value and opening bracket passes through here first. After a key the comma, count and line
// break are already done, so only the flag is cleared. A value outside any container gets no
// separator.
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
    // The count must be read before the frame is popped. An empty object stays "{}" on one line;
    // otherwise the brace goes on its own line, indented by the depth left after the pop.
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
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
    // so the returned pointer marks the end.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

}  // namespace vt
