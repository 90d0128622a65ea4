/*
 * Tests a regular-expression class that works on UTF-8 strings: matching whole texts, searching,
 * listing matches and replacing. Offsets and lengths count bytes of the text as passed in, so a
 * caller can cut it with substr. A bad pattern or a bad group reference throws RegexError. One
 * compiled object may be used by several threads at once.
 */
#include "platform/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vt {
namespace {

TEST(Regex, FullMatchOfTheEnrolmentAddressPattern) {
    const Regex email(R"(^[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,64}$)");
    struct Case {
        const char* address;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"jane.doe+news@example.com", true}, {"a@b.co", true},          {"a@b.c", false},
        {"a@bco", false},                    {"@example.com", false},   {"a b@example.com", false},
        {"a@example.com\n", false},          {"\u00e9@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(email.fullMatch(c.address), c.valid) << c.address;
}

TEST(Regex, OffsetsAreUTF8Bytes) {
    const std::string text = "Gr\u00fc\u00dfe aus K\u00f6ln und Z\u00fcrich";
    auto match = Regex(R"(K\w+n)").firstMatch(text);
    ASSERT_TRUE(match);
    // The first word takes 7 bytes, as two of its letters need two each, and " aus " adds 5, which
    // gives 12. The match has four characters but 5 bytes.
    EXPECT_EQ(match->offset, 12u);
    EXPECT_EQ(match->length, 5u);
    EXPECT_EQ(match->text(), "K\u00f6ln");
    EXPECT_EQ(text.substr(match->offset, match->length), "K\u00f6ln");

    auto words = Regex(R"(\w+)").allMatches(text);
    // Word characters include the accented letters; an ASCII-only \w would break these words into
    // more pieces.
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[4].text(), "Z\u00fcrich");
    EXPECT_EQ(words[4].offset, text.size() - std::string("Z\u00fcrich").size());
}

TEST(Regex, GroupsAndUnmatchedGroups) {
    auto match = Regex("(a)|(b)(c)?").firstMatch("xxb");
    ASSERT_TRUE(match);
    // Index 0 is the whole match, followed by the three groups. A group that took no part is
    // nullopt, which keeps it apart from one that matched an empty text.
    ASSERT_EQ(match->groups.size(), 4u);
    EXPECT_EQ(match->groups[0], "b");
    EXPECT_EQ(match->groups[1], std::nullopt);
    EXPECT_EQ(match->groups[2], "b");
    EXPECT_EQ(match->groups[3], std::nullopt);
    EXPECT_FALSE(Regex("z").firstMatch("abc"));
}

TEST(Regex, EmptyMatchesAdvance) {
    auto matches = Regex("x*").allMatches("ab");
    // The pattern matches nothing at 0, at 1 and at the end, 2. Each empty match has to move the
    // search forward, or it would never finish.
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].offset, 0u);
    EXPECT_EQ(matches[2].offset, 2u);
    EXPECT_EQ(matches[2].length, 0u);
}

TEST(Regex, ReplaceAllWithGroupReferences) {
    const Regex address(R"((\w+)@(\w+))");
    EXPECT_EQ(address.replaceAll("me@host, you@there", "$2 at $1"), "host at me, there at you");
    // The template is a backslash and $1, so the dollar is taken literally and no group is
    // inserted.
    EXPECT_EQ(address.replaceAll("me@host", "\\$1"), "$1");
    EXPECT_EQ(address.replaceAll("nothing here", "$1"), "nothing here");
    EXPECT_EQ(Regex(R"(https?://\S{20,})").replaceAll("see https://example.com/a/very/long/path now", "[link]"),
              "see [link] now");
    EXPECT_THROW(address.replaceAll("me@host", "$7"), RegexError);
}

TEST(Regex, Options) {
    EXPECT_FALSE(Regex("hello").search("HeLLo"));
    EXPECT_TRUE(Regex("hello", {.caseInsensitive = true}).search("HeLLo"));
    EXPECT_FALSE(Regex("a.b").search("a\nb"));
    EXPECT_TRUE(Regex("a.b", {.dotMatchesLineSeparators = true}).search("a\nb"));
    EXPECT_FALSE(Regex("^second$").search("first\nsecond\nthird"));
    EXPECT_TRUE(Regex("^second$", {.anchorsMatchLines = true}).search("first\nsecond\nthird"));
    EXPECT_TRUE(Regex("a b # a comment", {.allowCommentsAndWhitespace = true}).fullMatch("ab"));
}

TEST(Regex, InvalidPatternThrowsWithItsText) {
    try {
        Regex bad("(unclosed");
        FAIL() << "no exception";
    } catch (const RegexError& e) {
        EXPECT_EQ(e.localizedDescription(), "Invalid regular expression: (unclosed");
        EXPECT_NE(e.description().find("(unclosed"), std::string::npos);
    }
    EXPECT_THROW(Regex("[z-a]"), RegexError);
    EXPECT_THROW(Regex("a{2,1}"), RegexError);
}

TEST(Regex, InvalidUTF8TextIsSearchedSafely) {
    // The literal is split because a hex escape takes in every hex digit that follows, and c and d
    // are hex digits.
    const std::string text = "ab\xFF" "cd\xC3";
    auto match = Regex("cd").firstMatch(text);
    ASSERT_TRUE(match);
    // A bad byte is searched as U+FFFD, which takes three bytes in UTF-8, but the offset still
    // counts the original text: 3, not 5.
    EXPECT_EQ(match->offset, 3u);
    EXPECT_EQ(Regex("\uFFFD").allMatches(text).size(), 2u);
}

TEST(Regex, MovedAndSharedBetweenThreads) {
    Regex original(R"(\d+)");
    Regex moved(std::move(original));
    std::atomic<int> mismatches{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto all = moved.allMatches("1 22 333 x " + std::to_string(i));
                if (all.size() != 4 || all[3].text() != std::to_string(i)) ++mismatches;
            }
        });
    // Destroying the threads joins them, so the count is final when it is read.
    threads.clear();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vt
