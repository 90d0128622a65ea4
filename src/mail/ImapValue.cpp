/*
 * Builds the values a server response is read into and compares or reads them back. The factories
 * start from a default value, which is NIL, and set only the fields their kind uses. The text
 * helpers at the end change ASCII letters alone, whatever the locale, and isAtom() relies on one
 * of them.
 */
#include "mail/ImapValue.h"

#include <limits>

namespace vt {

ImapValue ImapValue::makeAtom(std::string text) {
    ImapValue v;
    v.kind = Kind::atom;
    v.text = std::move(text);
    return v;
}

// The text is made from the number, so stringValue() can answer for numbers too; leading zeros are
// not kept.
ImapValue ImapValue::makeNumber(std::uint64_t n) {
    ImapValue v;
    v.kind = Kind::number;
    v.number = n;
    v.text = std::to_string(n);
    return v;
}

ImapValue ImapValue::makeString(std::string bytes, bool literal) {
    ImapValue v;
    v.kind = Kind::string;
    v.text = std::move(bytes);
    v.literal = literal;
    return v;
}

ImapValue ImapValue::makeNil() { return ImapValue{}; }

ImapValue ImapValue::makeList(std::vector<ImapValue> items) {
    ImapValue v;
    v.kind = Kind::list;
    v.items = std::move(items);
    return v;
}

bool ImapValue::isAtom(std::string_view name) const { return kind == Kind::atom && equalsIgnoringCase(text, name); }

std::optional<std::string> ImapValue::stringValue() const {
    if (kind == Kind::string || kind == Kind::atom || kind == Kind::number) return text;
    return std::nullopt;
}

std::optional<std::uint32_t> ImapValue::uint32Value() const {
    // The range is checked before the cast, which would otherwise wrap: 4294967295 passes,
    // 4294967296 gives nullopt instead of 0.
    if (kind != Kind::number || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

bool ImapValue::operator==(const ImapValue& other) const {
    // `literal` is left out, so a quoted string equals a literal with the same bytes; lists
    // compare item by item, recursively.
    return kind == other.kind && text == other.text && number == other.number && items == other.items;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::string asciiUppercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace vt
