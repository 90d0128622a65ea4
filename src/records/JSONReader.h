#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// A pull reader over one JSON text (RFC 8259), for the decoders of the stored files. It checks
// the whole grammar as it goes, strings included (escapes, surrogate pairs, well-formed UTF-8, no
// raw control characters), without building a document tree: the processing log is read on every
// addition, and most of its bytes are message bodies that only need copying out.
//
//   reader.beginObject();
//   std::string key;
//   while (reader.nextMember(key)) { if (key == "a") x = reader.readString(); else reader.skipValue(); }
//   reader.finish();
//
// A text that is not UTF-8 throws DecodingError at construction; a leading byte-order mark is
// skipped. Syntax errors throw DecodingError naming the byte offset. Nesting deeper than
// `maxDepth` is an error too, so hostile input cannot exhaust the stack. Not thread-safe.
class JSONReader {
public:
    enum class Kind { object, array, string, number, boolean, null };

    explicit JSONReader(std::string_view text, std::size_t maxDepth = 256);

    // The kind of the next value (after white space). Throws at the end of the text or at a byte
    // that cannot start a value.
    Kind peek();

    void beginObject();
    // Reads the next member's name into `key` and positions the reader at its value; false (and
    // the object consumed) at the closing brace.
    bool nextMember(std::string& key);
    void beginArray();
    // Positions the reader at the next element; false (and the array consumed) at the bracket.
    bool nextElement();

    std::string readString();
    bool readBoolean();
    void readNull();
    // The number's text, checked against the JSON grammar.
    std::string_view readNumber();
    // Reads and discards one value of any kind.
    void skipValue();

    // Only white space may follow the value read.
    void finish();

    std::size_t offset() const { return pos_; }

    // A JSON number text as a signed 64-bit integer: integral values only (87, 87.0, 8.7e1), in
    // range; false otherwise (87.5, 1e30).
    static bool integerValue(std::string_view number, std::int64_t& out);

private:
    [[noreturn]] void fail(const std::string& problem) const;
    void skipWhitespace();
    void expect(char c);
    void enter();
    void readStringInto(std::string& out);
    void appendEscape(std::string& out);
    unsigned readHex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t maxDepth_;
    // One flag per open container: true until its first member or element has been read.
    std::vector<bool> first_;
};

}  // namespace vt
