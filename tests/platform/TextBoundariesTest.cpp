// The character walk steps over boundaries it can decide from two code points and leaves only the
// rest to ICU; prefix reads only the start of a long text. Both must give exactly what ICU gives
// on the whole (sanitized) text.
#include "platform/Text.h"

#include "IcuBoundaries.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vt::text {
namespace {

using test::icuBoundaries;

// Pieces of every grapheme-break class, and plain letters of several scripts in long runs, so
// that stretches handed to ICU both start and end inside the text.
const std::vector<std::string>& joiningPieces() {
    static const std::vector<std::string> pieces = {
        "\r", "\n", "\r\n", "\t", "\x01", "\x7F",
        "\u0301", "\u0308", "\u200D", "\uFE0F", "\U0001F3FD",  // extend, ZWJ, emoji modifier
        "\u093F", "\u0903",                                       // spacing marks
        "\u0600", "\u06DD", "\U000110BD",                          // prepend
        "\u1100", "\u1161", "\u11A8", "\uAC00", "\uAC01",         // Hangul L V T LV LVT
        "\U0001F1E9", "\U0001F1EA",                                // regional indicators
        "\U0001F468", "\U0001F469", "\u00A9", "\U0001F389",       // pictographs
        "\u094D", "\u0915",                                        // virama, consonant
        "\u00AD", "\u200B", "\u2028", "\u0085",                    // controls and separators
    };
    return pieces;
}

const std::vector<std::string>& plainPieces() {
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "1", ".", "\u00e9", "\u00df", "\u0436", "\u03c9", "\u65E5", "\u2014", "\uFFFD",
    };
    return pieces;
}

std::string randomText(std::mt19937& rng, std::size_t maxPieces, int joiningPercent) {
    std::uniform_int_distribution<std::size_t> length(0, maxPieces);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string s;
    for (std::size_t i = 0, n = length(rng); i < n; ++i) {
        const auto& from = percent(rng) < joiningPercent ? joiningPieces() : plainPieces();
        s += from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    }
    return s;
}

TEST(TextBoundaries, WalkAgreesWithICUOnShortAndLongMixes) {
    std::mt19937 rng(7301);
    for (int round = 0; round < 3000; ++round) {
        // Short dense mixes, and long texts of mostly plain letters with a joining piece now and then.
        const std::string s = round % 2 ? randomText(rng, 24, 60) : randomText(rng, 400, 4);
        const auto boundaries = icuBoundaries(s);
        ASSERT_EQ(characterCount(s), boundaries.size()) << s;
        for (std::size_t k = 0; k < boundaries.size(); k += 1 + boundaries.size() / 40) {
            ASSERT_EQ(prefix(s, k + 1), s.substr(0, boundaries[k])) << s << " k=" << k;
            ASSERT_EQ(dropFirst(s, k + 1), s.substr(boundaries[k])) << s << " k=" << k;
        }
        ASSERT_EQ(prefix(s, boundaries.size() + 1), s);
    }
}

TEST(TextBoundaries, PrefixOfALongTextReadsLikeThePrefixOfTheSanitizedText) {
    std::mt19937 rng(7302);
    const std::vector<std::string> badBytes = {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (int round = 0; round < 400; ++round) {
        std::string s = randomText(rng, 3000, 5);
        if (round % 3 == 0 && !s.empty()) {
            // A bad sequence somewhere, often far past the cut.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size())(rng);
            s.insert(at, badBytes[static_cast<std::size_t>(round) % badBytes.size()]);
        }
        const std::string sanitized = sanitizeUTF8(s);
        const auto boundaries = icuBoundaries(sanitized);
        for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1000}, std::size_t{2000},
                              std::size_t{6000}}) {
            const std::string expected = n <= boundaries.size() ? sanitized.substr(0, boundaries[n - 1]) : sanitized;
            ASSERT_EQ(prefix(s, n), expected) << "round " << round << " n=" << n;
        }
    }
}

}  // namespace
}  // namespace vt::text
