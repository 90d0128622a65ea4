/*
 * Follows a runner of background work through its life, with a piece that ends, one that throws,
 * one that runs until asked to stop and one started too late.
 */
#include "platform/TaskRunner.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace vt {
namespace {

TEST(TaskRunner, PiecesRunToTheirEndAndStopAllStopsTheRestAndWaits) {
    std::atomic<int> finished{0};
    std::atomic<bool> sawStop{false};
    {
        TaskRunner runner;
        runner.start("short", [&](std::stop_token) { ++finished; });
        runner.start("throws", [&](std::stop_token) { throw std::runtime_error("boom"); });
        runner.start("long", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawStop = true;
        });
        // A count of 1 means that the throwing piece has ended as well, without taking the long
        // one with it.
        ASSERT_TRUE(test::eventually([&] { return finished == 1 && runner.running() == 1; }));
        runner.stopAll();
        EXPECT_TRUE(sawStop);
        EXPECT_EQ(runner.running(), 0u);
        runner.start("after stop", [&](std::stop_token) { ++finished; });
    }
    // Read after the runner is destroyed, so the piece started after the stop can no longer be on
    // its way.
    EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace vt
