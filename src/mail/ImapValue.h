#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// One parsed item of a server response: an atom (FLAGS, \Seen, BODY[HEADER]<0>), a number, a
// string (quoted or literal, already unescaped), NIL, or a parenthesised list.
struct ImapValue {
    enum class Kind { atom, number, string, nil, list };

    Kind kind = Kind::nil;
    std::string text;               // atom text, the digits of a number, or the string's bytes
    std::uint64_t number = 0;       // for Kind::number
    bool literal = false;           // a string that came as a literal
    std::vector<ImapValue> items;   // for Kind::list

    static ImapValue makeAtom(std::string text);
    static ImapValue makeNumber(std::uint64_t n);
    static ImapValue makeString(std::string bytes, bool literal = false);
    static ImapValue makeNil();
    static ImapValue makeList(std::vector<ImapValue> items);

    bool isAtom() const { return kind == Kind::atom; }
    bool isNumber() const { return kind == Kind::number; }
    bool isString() const { return kind == Kind::string; }
    bool isNil() const { return kind == Kind::nil; }
    bool isList() const { return kind == Kind::list; }
    // An atom equal to `name` ignoring ASCII case.
    bool isAtom(std::string_view name) const;

    // nstring / astring: the text of a string, atom or number; nullopt for NIL and lists.
    std::optional<std::string> stringValue() const;
    // A number that fits 32 bits.
    std::optional<std::uint32_t> uint32Value() const;

    bool operator==(const ImapValue& other) const;
};

// ASCII case-insensitive comparison, the way IMAP compares atoms, flags and capabilities.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string asciiUppercased(std::string_view s);
std::string asciiLowercased(std::string_view s);

}  // namespace vt
