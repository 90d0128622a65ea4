/*
 * Checks the text functions of `vt::text` against tables of literal inputs and results, and
 * against boundaries computed by ICU. Most tests loop over a local table with `EXPECT`, so one
 * failing row doesn't hide the rows after it. Two tests also build random strings from small
 * pieces and stop at the first mismatch, since thousands of rounds could repeat it. Lengths come
 * in two units: user-perceived characters for counting, prefix and suffix, and UTF-8 bytes for the
 * limiting functions. The last test runs three of the functions from several threads at once.
 */
#include "platform/Text.h"

#include "IcuBoundaries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace vt::text {
namespace {

using test::icuBoundaries;

// "93 FA 96 7B" -> those bytes.
std::string hex(std::string_view spaced) {
    // Extraction splits at white space, so each token of hex digits becomes one byte. "00 63"
    // gives two bytes, and the leading NUL is kept because the result is a `std::string` with its
    // own length.
    std::istringstream in{std::string(spaced)};
    std::string out, byte;
    while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
    // A token that isn't hexadecimal makes `std::stoi` throw, so a typing error in a table ends
    // the test instead of yielding wrong bytes.
    return out;
}

struct CharacterCase {
    // Printed when the row fails, since many of the texts look alike or don't show at all.
    const char* name;
    std::string text;
    std::size_t count;
};

// What is counted is neither bytes nor code points: "cafe" with a combining acute has 6 bytes and
// 5 code points but 4 characters.
TEST(TextCharacters, CountsExtendedGraphemeClusters) {
    const std::vector<CharacterCase> cases = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"precomposed", "caf\u00e9", 4},
        {"combining acute", "cafe\u0301", 4},
        {"two combining marks", "a\u0308\u0301b", 2},
        {"family ZWJ sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},
        {"rainbow flag", "\U0001F3F3\uFE0F\u200D\U0001F308", 1},
        {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
        {"three regional indicators", "\U0001F1E9\U0001F1EA\U0001F1EB", 2},
        {"skin tone", "\U0001F44B\U0001F3FD!", 2},
        {"CR LF is one", "a\r\nb", 3},
        {"CR CR LF", "\r\r\n", 2},
        {"LF CR", "\n\r", 2},
        {"Hangul jamo", "\u1100\u1161\u11A8", 1},
        {"Devanagari spacing mark", "\u0915\u093F", 1},
        {"Arabic number sign prepends", "\u06001", 1},
        {"prepend before a line feed", "\u0600\n", 2},
        {"combining mark after CR LF", "\r\n\u0301", 2},
        {"invalid byte is one", "a\xFF" "b", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.name;
}

// All three functions count whole characters and accept counts past the end: `prefix` and `suffix`
// then give the whole text, `dropFirst` gives nothing.
TEST(TextCharacters, PrefixDropFirstAndSuffixCutOnCharacters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // The five are e with its accent, the family, CR LF, x and the flag, so each cut below falls
    // next to a sequence that must not be split.
    const std::string text = "e\u0301" + family + "\r\nx\U0001F1E9\U0001F1EA";  // 5 characters
    // An assertion, because the offsets below mean nothing if the text isn't five characters long.
    ASSERT_EQ(characterCount(text), 5u);
    EXPECT_EQ(prefix(text, 0), "");
    EXPECT_EQ(prefix(text, 1), "e\u0301");
    EXPECT_EQ(prefix(text, 2), "e\u0301" + family);
    EXPECT_EQ(prefix(text, 3), "e\u0301" + family + "\r\n");
    EXPECT_EQ(prefix(text, 9), text);
    EXPECT_EQ(dropFirst(text, 0), text);
    EXPECT_EQ(dropFirst(text, 2), "\r\nx\U0001F1E9\U0001F1EA");
    EXPECT_EQ(dropFirst(text, 5), "");
    EXPECT_EQ(dropFirst(text, 50), "");
    EXPECT_EQ(suffix(text, 1), "\U0001F1E9\U0001F1EA");
    // Counted from the end: the flag, x and CR LF make three characters, though they take 11
    // bytes.
    EXPECT_EQ(suffix(text, 3), "\r\nx\U0001F1E9\U0001F1EA");
    EXPECT_EQ(suffix(text, 0), "");
    EXPECT_EQ(suffix(text, 99), text);
    // Output is always valid UTF-8.
    EXPECT_EQ(prefix("ab\xC3", 3), "ab\uFFFD");
}

// The walk takes ASCII stretches itself and hands only the rest to ICU: it must agree with ICU
// run on the whole text for any mix.
TEST(TextCharacters, FastWalkAgreesWithICUOnRandomMixes) {
    // Pieces are not characters. A lone CR may be followed by LF, and marks, joiners and jamo may
    // attach to what precedes them, so random joins keep moving the switch between ASCII and the
    // rest.
    const std::vector<std::string> pieces = {
        "a", "Z", " ", "\r", "\n", "\r\n", "\t", "\x01", "1", "\u0301", "\u0308", "\u200D", "\uFE0F",
        "\U0001F468", "\U0001F469", "\U0001F3FD", "\U0001F1E9", "\U0001F1EA", "\u1100", "\u1161", "\u11A8",
        "\uAC00", "\u0600", "\u0915", "\u093F", "\u094D", "\u00e9", "\u0436", "\u65E5", "\u2028", "\u0085",
    };
    // The fixed seed makes a run repeat the same strings with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20240611);
    // Length 0 is included, so the empty string is tried too and must count as 0.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 24);
    for (int round = 0; round < 4000; ++round) {
        std::string s;
        for (std::size_t i = 0, n = length(rng); i < n; ++i) s += pieces[pick(rng)];
        // Each entry is the byte offset where a character ends, in rising order and without the
        // leading 0. For "ab" that is 1 and 2, so the number of entries is the number of
        // characters.
        auto boundaries = icuBoundaries(s);
        ASSERT_EQ(characterCount(s), boundaries.size()) << s;
        // Cutting after k + 1 characters must land on entry k for both functions, so the two parts
        // join to the original text. The last k gives the whole text and an empty remainder.
        for (std::size_t k = 0; k < boundaries.size(); ++k) {
            ASSERT_EQ(prefix(s, k + 1), s.substr(0, boundaries[k])) << s;
            ASSERT_EQ(dropFirst(s, k + 1), s.substr(boundaries[k])) << s;
        }
    }
}

// A text, the bytes it may take, and what a function bounding it to them gives.
struct ByteLimitCase {
    // Identifies the row in failure output; both byte-limit tests below use this type.
    const char* name;
    std::string text;
    std::size_t maxBytes;
    std::string expected;
};

// The result is the longest run of whole characters that fits the limit. Only when the first
// character alone is too long does the cut fall back to code points, so that a long mark sequence
// still yields something.
TEST(TextBytes, PrefixWithinBytesEndsOnACharacterOrAtLeastACodePoint) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one character
    // The lambda is called on the spot to build the marks: 1 byte for the letter and 100 marks of
    // 2 bytes each.
    const std::string zalgo = "a" + [] {
        std::string marks;
        for (int i = 0; i < 100; ++i) marks += "\u0301";
        return marks;
    }();  // 201 bytes, one character
    // The three CJK letters take 3 bytes each, so a limit of 7 keeps two, 6 bytes. The long mark
    // sequence under 10 bytes gives 1 + 4 * 2 = 9, as a fifth mark would reach 11. The limit
    // applies to the repaired text: the invalid byte becomes the 3-byte U+FFFD, so ab, U+FFFD and
    // c fill exactly 6 bytes and d is left out.
    const std::vector<ByteLimitCase> cases = {
        {"short text whole", "abc", 10, "abc"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"ascii cut", "abcdef", 4, "abcd"},
        {"CR LF kept together", "abc\r\nd", 4, "abc"},
        {"letter before its combining mark", "abce\u0301x", 4, "abc"},
        {"whole combining sequence", "abce\u0301x", 6, "abce\u0301"},
        {"multi-byte letters", "\u65E5\u672C\u8A9E", 7, "\u65E5\u672C"},
        {"ZWJ sequence not split", "ab" + family + "c", 19, "ab"},
        {"ZWJ sequence whole", "ab" + family + "c", 20, "ab" + family},
        {"flags in pairs", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 12, "\U0001F1E9\U0001F1EA"},
        {"one character longer than the limit", zalgo, 10, "a\u0301\u0301\u0301\u0301"},
        {"zero bytes", "abc", 0, ""},
        {"invalid bytes are replaced", "ab\xFF" "cd", 6, "ab\uFFFD" "c"},
        {"a sequence cut by the text's end", "ab\xC3", 10, "ab\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(prefixWithinBytes(c.text, c.maxBytes), c.expected) << c.name;

    // Against ICU on the whole text: the longest start at a boundary within the limit.
    const std::vector<std::string> pieces = {"a", " ", "\r", "\n", "\u0301", "\u200D", "\U0001F468", "\U0001F3FD",
                                             "\U0001F1E9", "\u1100", "\u1161", "\u0600", "\u0915", "\u093F", "\u65E5"};
    std::mt19937 rng(7);
    // The pieces here are all valid UTF-8, so no repair changes the length and offsets from ICU
    // can be compared directly with the result.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 30);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        for (std::size_t i = 0, n = length(rng); i < n; ++i) s += pieces[pick(rng)];
        const auto boundaries = icuBoundaries(s);
        // Every limit is tried, including 0, those inside a character or a code point, and one
        // byte more than the text has.
        for (std::size_t limit = 0; limit <= s.size() + 1; ++limit) {
            // Stays 0 when no character fits. The boundaries rise, so the last one accepted by the
            // loop is the greatest within the limit.
            std::size_t expected = 0;
            for (std::size_t b : boundaries)
                if (b <= limit) expected = b;
            const std::string got = prefixWithinBytes(s, limit);
            // An "a" with a combining acute takes 3 bytes, so limit 2 leaves `expected` at 0 while
            // "a" alone is an acceptable result. Limit 0 and the empty text go to the other
            // branch, where the result must be empty.
            if (expected == 0 && limit > 0 && !s.empty()) {
                // Only when the first character is longer than the limit: a start of it.
                ASSERT_LE(got.size(), limit) << s;
                // Together with the validity check below, this allows only a start of the text
                // that ends between code points. For a 3-byte letter and limit 2 that leaves just
                // the empty string.
                ASSERT_EQ(got, s.substr(0, got.size())) << s;
                ASSERT_TRUE(isValidUTF8(got)) << s;
            } else {
                ASSERT_EQ(got, s.substr(0, expected)) << s << " limit " << limit;
            }
        }
    }
}

// A text within the limit comes back without the marker. A longer one gives up room for the
// marker, so that text and marker together stay within the limit.
TEST(TextBytes, CutToBytesMarksWhatItCutAndLeavesItsResultAlone) {
    // The ellipsis takes 3 bytes and the ASCII part 6, so a limit of 20 leaves 11 for the text.
    const std::string marker = "\u2026 [cut]";  // 9 bytes
    // In the combining mark row 11 bytes would end right after the e and part it from its accent,
    // so the cut moves back to 10. Ten invalid bytes grow to 30 once replaced; three replacements,
    // 9 bytes, fit into the 11, for 18 with the marker.
    const std::vector<ByteLimitCase> cases = {
        {"within the limit", "Weekly digest", 20, "Weekly digest"},
        {"at the limit", std::string(20, 'x'), 20, std::string(20, 'x')},
        {"one byte over", std::string(21, 'x'), 20, std::string(11, 'x') + marker},
        {"a megabyte", std::string(1 << 20, 'x'), 20, std::string(11, 'x') + marker},
        {"cut before a combining mark", "abcdefghije\u0301z" + std::string(20, 'z'), 20, "abcdefghij" + marker},
        {"made valid, then longer than the limit", std::string(10, '\xFF'), 20, "\uFFFD\uFFFD\uFFFD" + marker},
        {"made valid within the limit", "ab\xFF", 20, "ab\uFFFD"},
    };
    for (const auto& c : cases) {
        const std::string cut = cutToBytes(c.text, c.maxBytes, marker);
        EXPECT_EQ(cut, c.expected) << c.name;
        EXPECT_LE(cut.size(), c.maxBytes) << c.name;
        // Cutting a second time must change nothing. The first result already fits, so no second
        // marker is added and no more text is lost.
        EXPECT_EQ(cutToBytes(cut, c.maxBytes, marker), cut) << c.name;
    }
}

TEST(TextWhitespace, TrimsWhiteSpaceAndOptionallyLineBreaks) {
    // One input with the results of both functions, which makes the difference between them
    // visible: only the second removes line breaks.
    struct Case {
        std::string input, whitespace, whitespaceAndNewlines;
    };
    // Trimming white space stops at the first line break: " \n x \n " loses its outer spaces but
    // keeps those between the line feeds and x. U+0085, U+000B, U+000C, U+2028 and U+2029 count as
    // line breaks here, not as plain white space.
    const std::vector<Case> cases = {
        {"  a b  ", "a b", "a b"},
        {"\t\u00A0a\u00A0\t", "a", "a"},
        {"\u3000\u2003a\u202F\u205F", "a", "a"},
        {"\r\n a \n", "\r\n a \n", "a"},
        {"\u2028a\u2029", "\u2028a\u2029", "a"},
        {"\u0085\u000B\u000Ca", "\u0085\u000B\u000Ca", "a"},
        {" \n x \n ", "\n x \n", "x"},
        {"\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},  // zero width space is not white space
        {"   ", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespace(c.input), c.whitespace) << c.input;
        EXPECT_EQ(trimWhitespaceAndNewlines(c.input), c.whitespaceAndNewlines) << c.input;
    }
}

// The results must not depend on the user's language, so that text mapped on one machine matches
// text mapped on another.
TEST(TextCase, MapsCaseUnderTheRootLocale) {
    EXPECT_EQ(lowercased("HELLO World"), "hello world");
    EXPECT_EQ(lowercased("TITLE"), "title");                    // no Turkish dotless i
    EXPECT_EQ(lowercased("\u0130stanbul"), "i\u0307stanbul");   // capital I with dot: i + combining dot
    EXPECT_EQ(uppercased("\u0131"), "I");                       // dotless i upper-cases to plain I
    EXPECT_EQ(uppercased("title"), "TITLE");
    // One letter becomes two, so the result can have more characters than the input and positions
    // in one don't carry over to the other.
    EXPECT_EQ(uppercased("stra\u00dfe"), "STRASSE");
    // The same capital gives two different small letters depending on whether it ends the word.
    // The mapping therefore needs the whole string, not one code point at a time.
    EXPECT_EQ(lowercased("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");  // final sigma
    EXPECT_EQ(lowercased("\u00C9COLE"), "\u00e9cole");
}

// Equivalent spellings must compare equal, and the searches must match whole characters only, even
// where the bytes of the needle do occur in the text.
TEST(TextCanonical, ComparesUnderCanonicalEquivalence) {
    const std::string precomposed = "caf\u00e9", decomposed = "cafe\u0301";
    EXPECT_EQ(nfc(decomposed), precomposed);
    EXPECT_EQ(nfc("\u212B"), "\u00C5");  // angstrom sign is a singleton
    EXPECT_TRUE(canonicallyEqual(precomposed, decomposed));
    EXPECT_TRUE(canonicallyEqual("\u212B", "A\u030A"));
    EXPECT_FALSE(canonicallyEqual("cafe", precomposed));
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));  // compatibility is not canonical

    // Text and needle are spelled differently, in both directions, so a plain byte search would
    // find neither.
    EXPECT_TRUE(canonicalContains("un " + decomposed + " noir", precomposed));
    EXPECT_TRUE(canonicalContains("un " + precomposed + " noir", decomposed));
    EXPECT_FALSE(canonicalContains("un " + precomposed + " noir", "cafe"));  // "e" is not "é"
    EXPECT_FALSE(canonicalContains("a\r\nb", "\n"));                          // CR LF is one character
    EXPECT_TRUE(canonicalContains("a\r\nb", "\r\n"));
    // The man is the first code point of a joined sequence, so a match would end inside a single
    // character.
    EXPECT_FALSE(canonicalContains("\U0001F468\u200D\U0001F469", "\U0001F468"));
    // An empty needle counts as contained.
    EXPECT_TRUE(canonicalContains("anything", ""));

    EXPECT_TRUE(canonicalHasPrefix(decomposed + "!", "caf\u00e9"));
    // The bytes do start with "cafe", but the accent that follows makes its e part of another
    // character.
    EXPECT_FALSE(canonicalHasPrefix(decomposed, "cafe"));
    EXPECT_TRUE(canonicalHasSuffix("au " + precomposed, "e\u0301"));
    // The same boundary rule at the end: the LF belongs to the CR before it.
    EXPECT_FALSE(canonicalHasSuffix("x\r\n", "\n"));
    EXPECT_TRUE(canonicalHasSuffix("x\r\n", "\r\n"));
    EXPECT_FALSE(canonicalHasPrefix("ab", "abc"));
}

// Folding may change the length of a text and is combined with canonical equivalence. It ignores
// case but not accents.
TEST(TextCanonical, CaseInsensitiveContainsFoldsFully) {
    EXPECT_TRUE(caseInsensitiveContains("Content-Type: TEXT/Calendar; method=REQUEST", "text/calendar"));
    // Both sides fold to "strasse", since the sharp s folds to two letters.
    EXPECT_TRUE(caseInsensitiveContains("Gr\u00fc\u00dfe aus der Stra\u00dfe", "STRASSE"));
    EXPECT_TRUE(caseInsensitiveContains("GRU\u0308SSE", "gr\u00fc\u00df"));
    EXPECT_TRUE(caseInsensitiveContains("\u212Aelvin", "kelvin"));  // Kelvin sign folds to k
    // Ypogegrammeni: composed, decomposed in either mark order, and as a plain iota after folding.
    EXPECT_TRUE(caseInsensitiveContains("x\u1FB4y", "\u03B1\u0301\u0345"));
    // The two marks have different combining classes, so their order carries no meaning and must
    // be normalised before comparing.
    EXPECT_TRUE(caseInsensitiveContains("x\u03B1\u0345\u0301y", "\u1FB4"));
    EXPECT_TRUE(caseInsensitiveContains("\u1F88", "\u1F00\u03B9"));
    // Here the accent counts, unlike the case of the letters.
    EXPECT_FALSE(caseInsensitiveContains("Cafe\u0301", "CAFE"));
    EXPECT_FALSE(caseInsensitiveContains("newsletter", "letters"));
    EXPECT_TRUE(caseInsensitiveContains("", ""));
}

// Repair puts in U+FFFD for what is malformed and leaves valid text as it is.
TEST(TextUTF8, ValidatesAndSanitizes) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string sanitized;
    };
    const std::string fffd = "\uFFFD";
    // One U+FFFD stands for the longest start of a sequence that could still have become valid. E2
    // 82 is such a start and gives one. C0 can never begin a sequence and ED can't be followed by
    // A0, so in those rows each byte is replaced on its own.
    const std::vector<Case> cases = {
        {"ascii", "plain", true, "plain"},
        {"four bytes", "\U0001F600", true, "\U0001F600"},
        {"highest code point", hex("F4 8F BF BF"), true, hex("F4 8F BF BF")},
        {"above U+10FFFF", hex("F4 90 80 80"), false, fffd + fffd + fffd + fffd},
        {"overlong slash", hex("C0 AF"), false, fffd + fffd},
        {"surrogate", hex("ED A0 80"), false, fffd + fffd + fffd},
        {"truncated three-byte", "x" + hex("E2 82"), false, "x" + fffd},
        {"truncated four-byte then ascii", hex("F0 9F 98") + "a", false, fffd + "a"},
        {"lone continuation", hex("80") + "a", false, fffd + "a"},
        {"latin-1 byte", "caf" + hex("E9"), false, "caf" + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.name;
        EXPECT_EQ(sanitizeUTF8(c.bytes), c.sanitized) << c.name;
    }
}

// Names are accepted in either case and by alias, such as cp1251 for windows-1251, and the result
// is UTF-8.
TEST(TextCharsets, DecodesLegacyCharsets) {
    struct Case {
        const char* charset;
        std::string bytes;
        std::string text;
    };
    // Latin-1 and Windows-1252 are kept apart: 81 and 9D decode to control characters under
    // ISO-8859-1, whereas 80 is the euro sign under windows-1252. In the UTF-16BE row D8 3D and DE
    // 00 form a surrogate pair for one code point.
    const std::vector<Case> cases = {
        {"koi8-r", hex("F0 D2 C9 D7 C5 D4"), "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"windows-1251", hex("CF F0 E8 E2 E5 F2"), "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"cp1251", hex("CF F0 E8 E2 E5 F2"), "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"ISO-8859-5", hex("BF E0 D8 D2 D5 E2"), "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"Shift_JIS", hex("93 FA 96 7B 8C EA 83 65 83 4C 83 58 83 67"), "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8"},
        {"big5", hex("A4 A4 A4 E5 A6 72"), "\u4e2d\u6587\u5b57"},
        {"gb2312", hex("D6 D0 CE C4"), "\u4e2d\u6587"},
        {"windows-1252", hex("80 20 96 20 93 78 94"), "\u20ac \u2013 \u201cx\u201d"},
        {"latin1", hex("63 61 66 E9"), "caf\u00e9"},
        {"ISO-8859-1", hex("81 9D"), "\u0081\u009d"},
        {"utf8", "caf\u00e9", "caf\u00e9"},
        {"us-ascii", "plain", "plain"},
        {"UTF-16BE", hex("00 63 00 E9 D8 3D DE 00"), "c\u00e9\U0001F600"},
    };
    for (const auto& c : cases) {
        auto text = decode(c.bytes, c.charset);
        // Stops the test before the empty optional would be dereferenced below.
        ASSERT_TRUE(text.has_value()) << c.charset;
        EXPECT_EQ(*text, c.text) << c.charset;
    }
}

// Decoding is all or nothing: a single bad byte gives `nullopt`, with no replacement character and
// no partial text. The fallback chain tested below depends on such failures to move on to its next
// charset.
TEST(TextCharsets, UndefinedOrIllegalBytesFailTheCharset) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* charset;
    };
    // In the first row the good 61 before the bad byte isn't returned either. Input that ends in
    // the middle of a character fails just like an illegal byte.
    const std::vector<Case> cases = {
        {"windows-1252 0x81", hex("61 81"), "windows-1252"},
        {"windows-1252 0x8D", hex("8D"), "cp1252"},
        {"windows-1252 0x8F", hex("8F"), "windows-1252"},
        {"windows-1252 0x90", hex("90"), "windows-1252"},
        {"windows-1252 0x9D", hex("9D"), "windows-1252"},
        {"utf-8 latin-1 byte", hex("63 61 66 E9"), "UTF-8"},
        {"utf-8 surrogate", hex("ED A0 80"), "utf-8"},
        {"ascii high byte", hex("41 C3 A9"), "US-ASCII"},
        {"shift-jis truncated", hex("93"), "Shift_JIS"},
        {"shift-jis illegal trail", hex("93 0A"), "Shift_JIS"},
        {"big5 truncated", hex("A4"), "big5"},
        {"gb2312 undefined", hex("D6 20"), "gb2312"},
        {"utf-16 odd length", hex("00 63 00"), "UTF-16BE"},
        {"utf-16 unpaired surrogate", hex("D8 3D 00 63"), "UTF-16BE"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, c.charset), std::nullopt) << c.name;
    // An unknown charset gives the same result as undecodable bytes, so a caller can't tell the
    // two apart by the return value.
    EXPECT_EQ(decode("abc", "x-unknown"), std::nullopt);
}

TEST(TextCharsets, FallbackOrderIsUTF8ThenWindows1252ThenLatin1) {
    EXPECT_EQ(decodeWithFallbacks("caf\u00e9 \U0001F600"), "caf\u00e9 \U0001F600");
    // 93 can't begin a UTF-8 sequence, so the whole text is read as Windows-1252, giving curly
    // quotes and a euro sign.
    EXPECT_EQ(decodeWithFallbacks(hex("93 71 94 20 E9 80")), "\u201cq\u201d \u00e9\u20ac");
    // Latin-1 comes last because it gives every byte a meaning and so can't fail.
    EXPECT_EQ(decodeWithFallbacks(hex("E9 81")), "\u00e9\u0081");  // 0x81 fails Windows-1252
    EXPECT_EQ(decodeWithFallbacks(""), "");
}

// Lookup ignores case, but the name returned has one fixed spelling, whichever alias was asked
// for.
TEST(TextCharsets, LooksUpIANANames) {
    struct Case {
        const char* name;
        std::optional<std::string> iana;
    };
    // Text that an ICU converter name might carry beyond a charset name, such as options after a
    // comma or a path, must give `nullopt`.
    const std::vector<Case> cases = {
        {"latin1", "ISO-8859-1"},
        {"ISO_8859-1:1987", "ISO-8859-1"},
        {"cp1252", "windows-1252"},
        {"Windows-1252", "windows-1252"},
        {"utf8", "UTF-8"},
        {"UTF-8", "UTF-8"},
        {"koi8-r", "KOI8-R"},
        {"SHIFT_JIS", "Shift_JIS"},
        {"us-ascii", "US-ASCII"},
        {"x-unknown", std::nullopt},
        {"", std::nullopt},
        {"utf-8,version=1", std::nullopt},   // converter options are not names
        {"../../icudt72l/x", std::nullopt},  // nor are paths
        {"utf 8", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ianaCharsetName(c.name), c.iana) << c.name;
}

TEST(TextThreads, ConcurrentUseGivesTheSameResults) {
    // 17 characters: the joined pair counts as one and so does the CR LF, next to 15 plain letters
    // and spaces.
    const std::string text = "Gr\u00fc\u00dfe \U0001F468\u200D\U0001F469 aus K\u00f6ln\r\n";
    std::vector<std::jthread> threads;
    // Workers only count mismatches, and the main thread reports the total once. It has to be
    // atomic because all four write to it.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (characterCount(text) != 17) ++mismatches;
                if (decode(hex("F0 D2 C9 D7 C5 D4"), "koi8-r") != "\u041f\u0440\u0438\u0432\u0435\u0442") ++mismatches;
                if (!caseInsensitiveContains(text, "GR\u00dcSSE")) ++mismatches;
            }
        });
    }
    // Destroying a `jthread` joins it, so the count read below is final. It also ends the workers
    // before `mismatches`, which is declared after `threads` and would be destroyed first.
    threads.clear();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vt::text
