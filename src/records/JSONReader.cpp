/*
 * Walks one JSON text from front to back with a single position, checking the grammar at each step
 * and throwing at the first error. The caller drives it: peek tells the kind, the begin methods
 * open a container, nextMember or nextElement steps through it, and each value must be read or
 * skipped before the next step. A stack with one flag per open container tells whether a comma is
 * due, and its size is the nesting depth. The text is viewed, not copied, so it must outlive the
 * reader and the number texts it returns.
 */
#include "records/JSONReader.h"

#include "records/DecodingError.h"

#include "platform/Text.h"

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>

namespace vt {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string may hold as they are: all but the quote, the backslash and control characters
// (the text as a whole was checked to be UTF-8).
constexpr std::array<bool, 256> kPlainInString = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x100; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// Each byte after the first carries six bits of the code point: 0xE9 becomes C3 A9. Surrogates
// must not get here, since they have no UTF-8 form; appendEscape joins or refuses them first.
void appendUTF8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether a number that does not fit a double is too large (rather than too close to zero, which
// reads as zero). Decided from the decimal magnitude, so no locale-dependent parsing is involved.
bool overflowsDouble(std::string_view number) {
    // The magnitude is the place of the decimal point relative to the first nonzero digit, so the
    // value is 0.ddd times ten to that power. "1e400" has magnitude 1 and exponent 400, sum 401,
    // hence too large. "0.001e-400" has magnitude -2, sum -402, hence close to zero. Only the sign
    // of the sum matters, because the caller has already found that the number does not fit.
    std::size_t i = number.starts_with('-') ? 1 : 0;
    long magnitude = 0;
    bool significant = false;
    for (; i < number.size() && isDigit(number[i]); ++i) {
        if (number[i] != '0') significant = true;
        if (significant) ++magnitude;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && isDigit(number[i]); ++i) {
            if (significant) continue;
            if (number[i] != '0') significant = true;
            else --magnitude;
        }
    }
    if (!significant) return false;
    long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
        // The cap keeps an exponent of many digits from overflowing the long.
        for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 100000L);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

}  // namespace

JSONReader::JSONReader(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the text.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Outside strings any byte from 0x80 up is a syntax error anyway, so checking the whole text
    // once leaves the string scanner only the quote, the backslash and control characters.
    if (!text::isValidUTF8(text_)) throw DecodingError("", "not valid JSON: the text is not UTF-8");
}

void JSONReader::fail(const std::string& problem) const {
    throw DecodingError("", "not valid JSON at byte " + std::to_string(pos_) + ": " + problem);
}

void JSONReader::skipWhitespace() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
    }
}

void JSONReader::expect(char c) {
    skipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
}

// Consumes white space only, so it can be called repeatedly. The first byte alone decides: "tru"
// counts as boolean here and fails in readBoolean.
JSONReader::Kind JSONReader::peek() {
    skipWhitespace();
    if (pos_ >= text_.size()) fail("unexpected end of text");
    switch (text_[pos_]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default:
        if (text_[pos_] == '-' || isDigit(text_[pos_])) return Kind::number;
        fail("unexpected character");
    }
}

// Runs after the bracket is consumed; the flag pushed here is popped by the nextMember or
// nextElement call that meets the closing bracket.
void JSONReader::enter() {
    if (first_.size() >= maxDepth_) fail("nested too deeply");
    first_.push_back(true);
}

void JSONReader::beginObject() {
    expect('{');
    enter();
}

void JSONReader::beginArray() {
    expect('[');
    enter();
}

// Needs an open object. The closing brace is tested before the comma, so both {} and the end after
// a value are accepted, while in {"a":1,} the comma is taken and the brace then fails as a member
// name.
bool JSONReader::nextMember(std::string& key) {
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (!first_.back()) expect(',');
    first_.back() = false;
    skipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a member name");
    key.clear();
    readStringInto(key);
    expect(':');
    return true;
}

// Does not look at the element itself. After the comma in [1,] it returns true, and the caller's
// next read fails at the bracket.
bool JSONReader::nextElement() {
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (!first_.back()) expect(',');
    first_.back() = false;
    return true;
}

std::string JSONReader::readString() {
    skipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a string");
    std::string out;
    readStringInto(out);
    return out;
}

// Starts at the first digit and leaves the position after the fourth; "00e9" gives 0xE9.
unsigned JSONReader::readHex4() {
    if (text_.size() - pos_ < 4) fail("incomplete \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text_[pos_++];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else fail("bad hexadecimal digit in \\u escape");
    }
    return v;
}

void JSONReader::appendEscape(std::string& out) {
    // At the byte after the backslash.
    if (pos_ >= text_.size()) fail("unterminated string");
    char c = text_[pos_++];
    switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': {
        unsigned cp = readHex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                fail("high surrogate without its low half");
            pos_ += 2;
            unsigned low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without its low half");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(out, cp);
        return;
    }
    // Steps back so that the reported offset is that of the unknown character.
    default: --pos_; fail("unknown escape");
    }
}

// Must be called at the opening quote, and appends to out without clearing it. Plain bytes are
// only counted and then copied as one run when a quote or backslash ends it; after an escape a new
// run starts, so the escape's own bytes are not copied.
void JSONReader::readStringInto(std::string& out) {
    ++pos_;  // the opening quote
    std::size_t run = pos_;
    while (true) {
        if (pos_ >= text_.size()) fail("unterminated string");
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (kPlainInString[c]) {
            ++pos_;
            continue;
        }
        out.append(text_.data() + run, pos_ - run);
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c < 0x20) fail("control character in string");
        ++pos_;  // the backslash
        appendEscape(out);
        run = pos_;
    }
}

// Text glued to the word, as in "truex", is not seen here; it fails at the comma, bracket or end
// expected next.
bool JSONReader::readBoolean() {
    skipWhitespace();
    if (text_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (text_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    fail("expected true or false");
}

void JSONReader::readNull() {
    skipWhitespace();
    if (text_.substr(pos_, 4) != "null") fail("expected null");
    pos_ += 4;
}

std::string_view JSONReader::readNumber() {
    skipWhitespace();
    std::size_t start = pos_;
    auto digits = [&] {
        std::size_t from = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for "01" only "0" is taken, and the 1 left behind fails at the
    // next step.
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
    } else if (!digits()) {
        fail("expected a number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digits()) fail("expected digits after the decimal point");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) fail("expected digits in the exponent");
    }
    std::string_view number = text_.substr(start, pos_ - start);
    // A number no double can hold is refused, as JSON readers commonly do.
    double value = 0;
    // from_chars reports the same error for too large and too small, so the second test separates
    // them: 1e400 is refused, 1e-400 passes.
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc::result_out_of_range &&
        overflowsDouble(number))
        fail("number out of range");
    return number;
}

void JSONReader::skipValue() {
    // Iterative, so that only the depth limit bounds nested input.
    std::vector<bool> openIsObject;
    // Receives member names and string values alike; they are still decoded, so a bad escape in a
    // skipped value is an error.
    std::string scratch;
    auto startValue = [&] {
        switch (peek()) {
        case Kind::object: beginObject(); openIsObject.push_back(true); break;
        case Kind::array: beginArray(); openIsObject.push_back(false); break;
        case Kind::string: scratch.clear(); readStringInto(scratch); break;
        case Kind::number: readNumber(); break;
        case Kind::boolean: readBoolean(); break;
        case Kind::null: readNull(); break;
        }
    };
    startValue();
    // A plain value opened nothing, so the loop does not run. For {"a":[1]} the stack grows to
    // object, array; the end of the array pops one entry and the end of the object the other.
    while (!openIsObject.empty()) {
        bool more = openIsObject.back() ? nextMember(scratch) : nextElement();
        if (more) startValue();
        else openIsObject.pop_back();
    }
}

void JSONReader::finish() {
    skipWhitespace();
    if (pos_ != text_.size()) fail("unexpected text after the document");
}

bool JSONReader::integerValue(std::string_view number, std::int64_t& out) {
    const char* begin = number.data();
    const char* end = begin + number.size();
    // Texts without a fraction or exponent skip the double, which would lose digits above 2^53:
    // 9007199254740993 would turn into 9007199254740992.
    if (number.find_first_of(".eE") == std::string_view::npos) {
        auto res = std::from_chars(begin, end, out);
        return res.ec == std::errc() && res.ptr == end;
    }
    double d = 0;
    auto res = std::from_chars(begin, end, d);
    if (res.ec != std::errc() || res.ptr != end) return false;
    // 2^63 is the first double past the signed range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    // Converting is defined only because the range was tested first.
    out = static_cast<std::int64_t>(d);
    return true;
}

}  // namespace vt
