/*
 * Tests a scheduler whose clock moves only when advance is called, so timing is checked without
 * waiting. A handle controls its callback: cancelling or destroying it prevents the run, while
 * releasing it lets the callback run without an owner. During an advance, callbacks see their own
 * due time as the current time.
 */
#include "platform/Scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

TEST(ManualScheduler, RunsDueCallbacksInTimeOrderOnlyWhenTheClockReachesThem) {
    ManualScheduler scheduler;
    std::vector<std::string> ran;
    // The handles are kept in variables because a dropped one would cancel its callback.
    auto late = scheduler.after(1.5, [&] { ran.push_back("1.5"); });
    auto early = scheduler.after(0.5, [&] { ran.push_back("0.5"); });
    auto same = scheduler.after(0.5, [&] { ran.push_back("0.5 second"); });
    scheduler.advance(0.499);
    EXPECT_TRUE(ran.empty());
    scheduler.advance(0.001);
    EXPECT_EQ(ran, (std::vector<std::string>{"0.5", "0.5 second"}));
    scheduler.advance(10);
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_DOUBLE_EQ(scheduler.now(), 10.5);
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(ManualScheduler, CancelledAndDroppedHandlesNeverRunButReleasedOnesDo) {
    ManualScheduler scheduler;
    int cancelled = 0, dropped = 0, released = 0;
    auto handle = scheduler.after(1, [&] { ++cancelled; });
    handle.cancel();
    { auto gone = scheduler.after(1, [&] { ++dropped; }); }
    scheduler.after(1, [&] { ++released; }).release();
    scheduler.advance(2);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(released, 1);
}

TEST(ManualScheduler, RepeatingCallbackRunsOncePerIntervalAndCallbacksMayScheduleMore) {
    ManualScheduler scheduler;
    std::vector<double> ticks;
    Scheduler::Handle chained;
    auto timer = scheduler.every(30, [&] {
        ticks.push_back(scheduler.now());
        if (ticks.size() == 1) chained = scheduler.after(5, [&] { ticks.push_back(-scheduler.now()); });
    });
    scheduler.advance(29.9);
    EXPECT_TRUE(ticks.empty());
    scheduler.advance(60.1);
    // The clock goes from 29.9 to 90, which covers the ticks at 30, 60 and 90. The first tick
    // schedules a callback for 30 + 5 = 35, stored as a negative number to tell it apart, and it
    // runs in its place within the same advance.
    EXPECT_EQ(ticks, (std::vector<double>{30, -35, 60, 90}));
    timer.cancel();
    scheduler.advance(100);
    EXPECT_EQ(ticks.size(), 4u);
}

}  // namespace
}  // namespace vt
