/*
 * Checks that filtering keeps the previews the predicate accepts, whole and in input order, and
 * copes with none, all and empty input.
 */
#include "app/FilterEmailPreviews.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(FilterEmailPreviews, KeepsTheMatchingPreviewsInTheirOrder) {
    std::vector<EmailPreview> previews;
    for (std::uint32_t uid : {7u, 3u, 9u, 4u}) previews.push_back(EmailPreview{.uid = uid, .subject = "s" + std::to_string(uid)});
    // Of 7, 3, 9 and 4 only 4 is even, and the unsorted rest would expose a filter that reorders
    // by uid.
    auto odd = filterEmailPreviews(previews, [](const EmailPreview& p) { return p.uid % 2 == 1; });
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].uid, 7u);
    EXPECT_EQ(odd[1].uid, 3u);
    EXPECT_EQ(odd[2], previews[2]);
    EXPECT_TRUE(filterEmailPreviews(previews, [](const EmailPreview&) { return false; }).empty());
    EXPECT_EQ(filterEmailPreviews(previews, [](const EmailPreview&) { return true; }), previews);
    EXPECT_TRUE(filterEmailPreviews({}, [](const EmailPreview&) { return true; }).empty());
}

}  // namespace
}  // namespace vt
