/*
 * Covers a registry of callbacks by name. Adding an observer gives a token, posting a name calls
 * its observers in the order they were added, and dropping the token ends the registration. A post
 * returns after its callbacks, so results can be read straight away. The later tests change the
 * registry from inside a callback, drop a token during a call on another thread, and let an
 * observer throw.
 */
#include "platform/NotificationCenter.h"

#include "platform/Error.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vt {
namespace {

TEST(NotificationCenter, ObserversOfANameAreCalledInOrderWhileTheirTokenLives) {
    NotificationCenter center;
    std::vector<std::string> calls;
    auto a = center.addObserver("vellumtide.onboardingDidComplete", [&] { calls.push_back("a"); });
    auto other = center.addObserver("other", [&] { calls.push_back("other"); });
    auto b = center.addObserver("vellumtide.onboardingDidComplete", [&] { calls.push_back("b"); });
    center.post("vellumtide.onboardingDidComplete");
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

    a.reset();
    calls.clear();
    center.post("vellumtide.onboardingDidComplete");
    center.post("nobody listens");
    EXPECT_EQ(calls, (std::vector<std::string>{"b"}));
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

TEST(NotificationCenter, CallbacksMayAddDropAndPost) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // These live outside the callback because it resets and assigns them by reference while it
    // runs.
    NotificationCenter::Token self, later, added;
    self = center.addObserver("n", [&] {
        calls.push_back("self");
        self.reset();   // drops itself while running
        later.reset();  // drops one not yet called in this post
        added = center.addObserver("n", [&] { calls.push_back("added"); });
        center.post("nested");
    });
    later = center.addObserver("n", [&] { calls.push_back("later"); });
    auto nested = center.addObserver("nested", [&] { calls.push_back("nested"); });

    // The first post calls self, which removes itself and later, then posts nested from inside.
    // The observer added on the way must wait for the next post, so the second one calls only
    // added.
    center.post("n");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "nested"}));
    calls.clear();
    center.post("n");
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
}

TEST(NotificationCenter, DroppingATokenWaitsForItsCallbackOnAnotherThread) {
    NotificationCenter center;
    std::atomic<bool> inside{false}, release{false}, finished{false};
    auto token = std::make_shared<NotificationCenter::Token>(center.addObserver("n", [&] {
        inside = true;
        while (!release) std::this_thread::yield();
        finished = true;
    }));
    std::jthread poster([&] { center.post("n"); });
    // The drop may start only once the callback is running; before that there would be nothing for
    // it to wait for.
    ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
    std::jthread dropper([&] {
        token->reset();
        EXPECT_TRUE(finished) << "the token was gone while its callback still ran";
    });
    // Gives the other thread time to reach the reset while the callback still spins. After the
    // release both threads are joined at the end of the scope, before the token and flags they use
    // are destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
}

TEST(NotificationCenter, AFailingObserverIsLoggedAndTheOthersStillRun) {
    test::LogCapture log;
    NotificationCenter center;
    bool second = false;
    // The failing observer is added first, so the second can run only if the exception does not
    // end the post.
    auto a = center.addObserver("n", [] { throw Error("shown", "Observer.failed"); });
    auto b = center.addObserver("n", [&] { second = true; });
    center.post("n");
    EXPECT_TRUE(second);
    EXPECT_TRUE(log.contains("Observer.failed")) << log.joined();
}

}  // namespace
}  // namespace vt
