/*
 * Exercises a task queue served by a thread of its own, which stands for the main thread. Posted
 * work runs there in posting order, and a caller that needs the result waits with invokeAndWait.
 * An exception goes back to the waiting caller, or to the log if the work was only posted.
 */
#include "platform/MainThread.h"

#include "platform/Error.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vt {
namespace {

TEST(LoopMainThread, PostedWorkRunsInOrderOnTheLoopThread) {
    LoopMainThread main;
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    std::vector<std::jthread> posters;
    for (int i = 0; i < 100; ++i)
        main.post([&, i] {
            order.push_back(i);
            if (!main.isMainThread()) allOnMain = false;
        });
    // The vector has no lock, so it may be read only once drain has returned and the posted tasks
    // are done.
    main.drain();
    EXPECT_FALSE(main.isMainThread());
    EXPECT_TRUE(allOnMain);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(LoopMainThread, InvokeAndWaitReturnsAfterTheWorkAndPassesExceptionsOn) {
    LoopMainThread main;
    std::atomic<bool> ran{false};
    std::jthread worker([&] {
        main.invokeAndWait([&] {
            // The flag is set after a pause, so an invokeAndWait that returned too early would be
            // caught with the flag still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran = main.isMainThread();
        });
        EXPECT_TRUE(ran);
        try {
            main.invokeAndWait([] { throw Error("shown", "Described.case"); });
            ADD_FAILURE() << "the exception was lost";
        } catch (const Error& e) {
            EXPECT_EQ(e.description(), "Described.case");
        }
    });
    worker.join();
    EXPECT_TRUE(ran);
}

TEST(LoopMainThread, InvokeAndWaitOnTheMainThreadRunsInline) {
    LoopMainThread main;
    std::vector<std::string> steps;
    main.invokeAndWait([&] {
        steps.push_back("outer");
        main.invokeAndWait([&] { steps.push_back("inner"); });  // would deadlock if it queued
        steps.push_back("after");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST(LoopMainThread, FailingTaskIsLoggedAndLaterTasksRun) {
    test::LogCapture log;
    LoopMainThread main;
    bool later = false;
    main.post([] { throw Error("shown", "Broken.task"); });
    main.post([&] { later = true; });
    main.drain();
    EXPECT_TRUE(later);
    EXPECT_TRUE(log.contains("Broken.task")) << log.joined();
}

TEST(LoopMainThread, DestructionRunsWhatIsStillQueued) {
    // Declared outside the block, because tasks still write to it while the queue is being
    // destroyed.
    std::atomic<int> ran{0};
    {
        LoopMainThread main;
        main.post([&] {
            // Holding up the first task keeps the ten others queued when the destructor starts.
            // All must still run, which gives 1 + 10 = 11.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
        for (int i = 0; i < 10; ++i) main.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 11);
}

}  // namespace
}  // namespace vt
