/*
 * Checks the growing pause between attempts to create an archive folder, on a hand-moved clock so
 * that nothing really waits.
 */
#include "triage/ArchiveFolderAsks.h"

#include "mail/MailServerError.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vt {
namespace {

TEST(ArchiveFolderAsks, ThePauseDoublesFromAMinuteToAnHourAndAWorkingMoveOrANewStartForgetsIt) {
    // Sixty seconds double per refusal: the sixth gives 60 * 32 = 1920, the seventh would give
    // 3840 and is capped at 3600. Counts of 64 and 1000 must stay at the cap, not overflow.
    const std::vector<std::pair<int, double>> cases = {{1, 60}, {2, 120}, {3, 240}, {6, 1920}, {7, 3600}, {8, 3600}, {64, 3600}, {1000, 3600}};
    for (const auto& [refusals, pause] : cases) EXPECT_DOUBLE_EQ(ArchiveFolderAsks::pauseAfter(refusals), pause) << refusals;

    double now = 100;
    // Captures now by reference, so adding to it moves the time asks sees.
    ArchiveFolderAsks asks([&] { return now; });
    const UUID dana = UUID::random(), erin = UUID::random();
    const ArchiveFolderMissing refusal("INBOX.Archive", MailServerError(MailServerError::Kind::createFailed, "Permission denied"));
    EXPECT_FALSE(asks.inForce(dana));
    EXPECT_FALSE(asks.dueIn(dana));
    asks.refused(dana, refusal);
    ASSERT_TRUE(asks.inForce(dana));
    EXPECT_EQ(asks.inForce(dana)->refusalText(), refusal.refusalText());
    EXPECT_DOUBLE_EQ(*asks.dueIn(dana), 60);
    EXPECT_FALSE(asks.inForce(erin)) << "per account";
    now += 59.5;
    EXPECT_TRUE(asks.inForce(dana));
    // At 160, exactly 60 after the refusal, the pause is over, yet dueIn gives 0 rather than
    // nothing: the count survives, so the next refusal doubles to 120.
    now += 0.5;
    EXPECT_FALSE(asks.inForce(dana)) << "due";
    EXPECT_DOUBLE_EQ(*asks.dueIn(dana), 0);
    asks.refused(dana, refusal);
    EXPECT_DOUBLE_EQ(*asks.dueIn(dana), 120);
    // Without this the third refusal would give 240.
    asks.forget(dana);
    EXPECT_FALSE(asks.inForce(dana));
    asks.refused(dana, refusal);
    EXPECT_DOUBLE_EQ(*asks.dueIn(dana), 60) << "counted from the start again";
}

}  // namespace
}  // namespace vt
