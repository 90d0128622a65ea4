// The monitor loop's memory of the UIDs it handled stays bounded over long runs.
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <set>

namespace vt {
namespace {

std::set<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
    std::set<std::uint32_t> out;
    for (std::uint32_t uid = first; uid <= last; ++uid) out.insert(uid);
    return out;
}

TEST(HandledUidsTest, MoreThanFiveHundredAreCutToTheTwoHundredBelowTheNextUID) {
    struct TrimCase {
        std::set<std::uint32_t> handled;
        std::uint32_t next;
        std::set<std::uint32_t> kept;
    };
    const TrimCase cases[] = {
        {range(1, 500), 501, range(1, 500)},          // 500: left alone
        {range(1, 501), 502, range(302, 501)},        // 501: from next - 200 on
        {range(1000, 1600), 1700, range(1500, 1600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handled.size());
        auto uids = c.handled;
        MonitorLoop::trimHandledUids(uids, c.next);
        EXPECT_EQ(uids, c.kept);
    }
}

}  // namespace
}  // namespace vt
