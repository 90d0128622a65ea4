/*
 * Checks that `UUID` converts between text and its 16 bytes, takes only the hyphenated
 * 36-character form, and makes distinct random values usable in a hash set.
 */
#include "platform/Uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vt {
namespace {

TEST(UUID, WrittenUpperCaseAndParsedInEitherCase) {
    auto upper = UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto lower = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(upper->bytes()[0], 0xE6);
    EXPECT_EQ(upper->bytes()[15], 0x5F);
    EXPECT_TRUE(UUID().isNil());
    EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(upper->isNil());
}

// Some of these have the right length of 36, such as the one with its first hyphen a place early,
// so each position must be checked too.
TEST(UUID, MalformedTextIsRefused) {
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                            "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5"})
        EXPECT_EQ(UUID::parse(bad), std::nullopt) << bad;
}

TEST(UUID, RandomIsVersion4RoundTripsAndHashes) {
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 200; ++i) {
        UUID u = UUID::random();
        std::string text = u.string();
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // where the variant bits 10 leave only 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(UUID::parse(text), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(seen.contains(*UUID::parse(seen.begin()->string())));
}

}  // namespace
}  // namespace vt
