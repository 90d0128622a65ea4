/*
 * Checks waits in seconds that return true when the time has passed and false when a stop token
 * ends them early. The boot clock measures both the shortest time a wait may take and the delay
 * between a stop request and the return.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(SleepSeconds, ShortWaitEndsAfterItsTimeOnTheBootClock) {
    auto start = BootClock::now();
    EXPECT_TRUE(sleepSeconds(0.02, {}));
    EXPECT_GE(BootClock::now() - start, 20ms);
}

TEST(SleepSeconds, CancellationEndsALongWaitPromptly) {
    for (double seconds : {3600.0, std::numeric_limits<double>::infinity()}) {
        std::atomic<bool> result{true};
        // A plain variable is enough: the sleeper thread writes it and this thread reads it after
        // join().
        BootClock::time_point returnedAt{};
        std::jthread sleeper([&](std::stop_token stop) {
            result = sleepSeconds(seconds, stop);
            returnedAt = BootClock::now();
        });
        std::this_thread::sleep_for(20ms);  // let it start waiting; an earlier stop must work too
        auto requestedAt = BootClock::now();
        sleeper.request_stop();
        sleeper.join();
        EXPECT_FALSE(result) << seconds;
        EXPECT_LT(returnedAt - requestedAt, 5s) << seconds;
    }
}

TEST(SleepSeconds, EdgeDurations) {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(sleepSeconds(10, stopped.get_token()));
    // A stop already requested wins even when there is nothing to wait for.
    EXPECT_FALSE(sleepSeconds(0, stopped.get_token()));
    EXPECT_TRUE(sleepSeconds(0, {}));
    EXPECT_TRUE(sleepSeconds(-5, {}));
    // NaN, like a negative duration, counts as no wait at all.
    EXPECT_TRUE(sleepSeconds(std::nan(""), {}));
}

TEST(Sleeper, SystemSleeperUsesTheBootClock) {
    Sleeper& s = Sleeper::system();
    EXPECT_EQ(&s, &Sleeper::system());
    double before = s.now();
    double boot = std::chrono::duration<double>(BootClock::now().time_since_epoch()).count();
    EXPECT_NEAR(before, boot, 1.0);
    EXPECT_TRUE(s.sleep(0.01, {}));
    EXPECT_GE(s.now() - before, 0.01);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(s.sleep(60, stopped.get_token()));
}

}  // namespace
}  // namespace vt
