/*
 * Exercises a pull-style JSON reader in which the caller asks for each value in turn and failures
 * arrive as DecodingError. Syntax is checked through a helper that skips one value and then
 * requires the end of the text, with nlohmann::json as a second opinion. The remaining tests cover
 * string decoding, walking, depth, integer conversion and error positions.
 */
#include "records/DecodingError.h"
#include "records/JSONReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vt {
namespace {

// Reads any one value and nothing after it.
bool accepts(std::string_view text) {
    // finish is what rejects text after a complete value, such as "[1] 2". Other exception types
    // are not caught and fail the test.
    try {
        JSONReader r(text);
        r.skipValue();
        r.finish();
        return true;
    } catch (const DecodingError&) {
        return false;
    }
}

TEST(JSONReader, AcceptsExactlyWhatTheGrammarAllows) {
    const char* good[] = {
        "{}", "[]", " \t\r\n[ ] ", "0", "-0", "12.5e-3", "1E+2", "true", "false", "null", "\"\"",
        R"({"a": [1, {"b": null}, "c"], "a": 2})",  // duplicate keys are allowed
        R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
        "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
        "\xEF\xBB\xBF{}", "1e-400", "0.0000e999",
    };
    // The byte sequences are a cut-off character, an overlong form, an encoded surrogate and a
    // code point above U+10FFFF. A number too large for a double, such as 1e400, is refused, while
    // 1e-400 in the list above is accepted although it underflows.
    const char* bad[] = {
        "", " ", "{", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\": 1,}", "{a: 1}", "01", "1.", ".5", "-", "1e", "+1",
        "tru", "nul", "[1] 2", "\"unterminated", "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "\"\\uD83D\"",
        "\"\\uDE00\"", "\"\\uD83D\\u0041\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "'single'", "NaN", "[1]]", "1e400", "-1.5e309",
    };
    for (const char* t : good) {
        EXPECT_TRUE(accepts(t)) << t;
        EXPECT_TRUE(nlohmann::json::accept(t)) << "reference disagrees: " << t;
    }
    for (const char* t : bad) {
        EXPECT_FALSE(accepts(t)) << t;
        EXPECT_FALSE(nlohmann::json::accept(t)) << "reference disagrees: " << t;
    }
}

TEST(JSONReader, DecodesEscapesToUTF8) {
    JSONReader r(R"("a\"b\\c\/d\n\u00e9\u20AC\uD83D\uDE00\u0000z")");
    // The zero byte is appended as a char because a string literal converted to std::string would
    // end at it.
    EXPECT_EQ(r.readString(), std::string("a\"b\\c/d\n\u00e9\u20ac\U0001F600") + '\0' + "z");
}

// Each value must be consumed, by reading or skipping, before the next member or element is
// requested. A false result also closes the container, so the outer object can continue after the
// list.
TEST(JSONReader, WalksObjectsAndArrays) {
    JSONReader r(R"( {"list": [1, "two", [true]], "skip": {"x": [null, {}]}, "n": -4.5e1 } )");
    r.beginObject();
    std::string key;
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(key, "list");
    r.beginArray();
    ASSERT_TRUE(r.nextElement());
    EXPECT_EQ(r.readNumber(), "1");
    ASSERT_TRUE(r.nextElement());
    EXPECT_EQ(r.peek(), JSONReader::Kind::string);
    EXPECT_EQ(r.readString(), "two");
    ASSERT_TRUE(r.nextElement());
    r.skipValue();
    EXPECT_FALSE(r.nextElement());
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(key, "skip");
    r.skipValue();
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(r.readNumber(), "-4.5e1");
    EXPECT_FALSE(r.nextMember(key));
    r.finish();
}

// Depth 200 must pass and 300 must fail; the exact limit between them is left open.
TEST(JSONReader, RefusesNestingBeyondTheLimit) {
    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_FALSE(accepts(deep));
    std::string fine(200, '[');
    fine += std::string(200, ']');
    EXPECT_TRUE(accepts(fine));
    std::string huge(1000000, '[');  // fails fast, without recursion
    EXPECT_FALSE(accepts(huge));
}

// The value counts, not the spelling: 8.7e1 is 87 and is accepted. 9223372036854775808 is one more
// than the largest 64-bit integer and is refused instead of wrapping.
TEST(JSONReader, IntegerValuesMustBeIntegralAndInRange) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {"87", true, 87}, {"-3", true, -3}, {"87.0", true, 87}, {"8.7e1", true, 87},
        {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0}, {"87.5", false, 0}, {"1e30", false, 0},
    };
    for (const auto& c : cases) {
        std::int64_t v = 0;
        EXPECT_EQ(JSONReader::integerValue(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(JSONReader, ErrorsNameTheByteOffset) {
    try {
        JSONReader r("[1, 2, x]");
        r.skipValue();
        FAIL();
    } catch (const DecodingError& e) {
        // Offsets count from zero: in "[1, 2, x]" the x is the eighth byte, so byte 7.
        EXPECT_NE(e.localizedDescription().find("byte 7"), std::string::npos) << e.localizedDescription();
    }
}

}  // namespace
}  // namespace vt
