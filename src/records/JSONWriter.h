#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Streams a JSON document into a string, pretty-printed with two-space indentation and one
// member or element per line ("key": value), empty containers as {} and []. Members are written
// in the order the caller gives them: the stored files want their keys in ascending order, and
// the encoders that use this writer name them in that order, which is far cheaper than building
// and sorting a document tree for a log of several megabytes.
//
// Strings are escaped as JSON requires (quote, backslash, control characters); a slash is not
// escaped. Bytes that are not valid UTF-8 are written as U+FFFD, so the output is always valid
// UTF-8 JSON. Not thread-safe; one writer per document.
class JSONWriter {
public:
    explicit JSONWriter(std::string& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // The name of the next member; the value follows with one of the value calls below.
    void key(std::string_view name);

    void string(std::string_view value);
    void boolean(bool value);
    void integer(std::int64_t value);

    // Appends `value` as a JSON string literal (with quotes) to `out`.
    static void appendQuoted(std::string& out, std::string_view value);

private:
    void beforeValue();
    void newline(std::size_t depth);

    struct Frame {
        bool isArray = false;
        std::size_t count = 0;
    };
    std::string& out_;
    std::vector<Frame> stack_;
    bool afterKey_ = false;
};

}  // namespace vt
