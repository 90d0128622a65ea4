/*
 * Checks a value holder that queues its current value for a new subscriber and then each later
 * publish, in order. Apart from the last test everything runs on one thread, so values simply wait
 * in the subscriber's channel until popped.
 */
#include "platform/Broadcast.h"

#include <gtest/gtest.h>

#include <thread>

namespace vt {
namespace {

TEST(Broadcast, EachSubscriberGetsCurrentValueFirst) {
    Broadcast<int> status(0);
    auto early = status.subscribe();
    status.publish(1);
    auto late = status.subscribe();
    status.publish(2);

    EXPECT_EQ(early->pop(), 0);
    EXPECT_EQ(early->pop(), 1);
    EXPECT_EQ(early->pop(), 2);
    EXPECT_EQ(late->pop(), 1);
    EXPECT_EQ(late->pop(), 2);
    EXPECT_EQ(status.current(), 2);
}

TEST(Broadcast, DroppedAndClosedSubscriptionsAreForgotten) {
    Broadcast<int> status(0);
    auto kept = status.subscribe();
    {
        auto dropped = status.subscribe();
    }
    auto closed = status.subscribe();
    // Closed by the subscriber while still held, so publish() meets a closed channel and must
    // still reach `kept`.
    closed->close();
    status.publish(5);
    EXPECT_EQ(kept->pop(), 0);
    EXPECT_EQ(kept->pop(), 5);
}

TEST(Broadcast, ObserversFollowUntilTokenDropped) {
    Broadcast<std::string> status("idle");
    std::vector<std::string> seen;
    auto token = status.observe([&](const std::string& v) { seen.push_back(v); });
    status.publish("busy");
    // Ends the observation: "done" is not recorded, while "idle" was delivered by observe()
    // itself.
    token.reset();
    status.publish("done");
    EXPECT_EQ(seen, (std::vector<std::string>{"idle", "busy"}));
}

TEST(Broadcast, DestructionClosesSubscriptions) {
    std::shared_ptr<Channel<int>> ch;
    {
        Broadcast<int> status(3);
        ch = status.subscribe();
    }
    EXPECT_EQ(ch->pop(), 3);
    EXPECT_EQ(ch->pop(), std::nullopt);
}

TEST(Broadcast, ManyPublishersKeepEverySubscriberInOneOrder) {
    Broadcast<int> status(0);
    auto a = status.subscribe();
    auto b = status.subscribe();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) status.publish(t * 1000 + i);
            });
    }
    // The threads are joined by now, so 401 values wait in each channel: the initial 0 plus 4 *
    // 100.
    for (int i = 0; i <= 400; ++i) EXPECT_EQ(a->pop(), b->pop());
}

}  // namespace
}  // namespace vt
