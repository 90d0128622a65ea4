/*
 * Checks a queue between threads whose pop() waits for a value and gives nullopt once the channel
 * is closed and drained, or a stop is requested.
 */
#include "platform/Channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace vt {
namespace {

TEST(Channel, DeliversInOrderThenEndsAfterClose) {
    Channel<int> ch;
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    ch.close();
    EXPECT_FALSE(ch.send(3));
    EXPECT_EQ(ch.pop(), 1);
    EXPECT_EQ(ch.pop(), 2);
    EXPECT_EQ(ch.pop(), std::nullopt);
}

TEST(Channel, PopWakesOnSendFromAnotherThread) {
    Channel<std::string> ch;
    std::jthread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ch.send("hello");
    });
    EXPECT_EQ(ch.pop(), "hello");
}

TEST(Channel, StopRequestEndsAWaitingPop) {
    Channel<int> ch;
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_EQ(ch.pop(stop.get_token()), std::nullopt);
    // The channel is still open and the stop used up, so here the 5 ms timeout alone ends the
    // wait.
    EXPECT_EQ(ch.popFor(std::chrono::milliseconds(5)), std::nullopt);
}

}  // namespace
}  // namespace vt
