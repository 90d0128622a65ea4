/*
 * Raises real signals in the test process and checks that the callback runs from the main loop,
 * not inside the handler, and that destroying the watcher puts the default disposition back.
 */
#include "app/TerminationSignals.h"

#include "fixtures/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace vt {
namespace {

TEST(TerminationSignals, EachSignalRunsTheCallbackOnTheMainLoop) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    std::vector<int> received;
    {
        TerminationSignals watcher([&](int signal) { received.push_back(signal); });
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            // The count before each raise lets one check show that nothing ran yet and the next
            // that exactly one call arrived.
            std::size_t before = received.size();
            ASSERT_EQ(::raise(signal), 0);
            // The handler only queues it: nothing runs until the loop turns.
            EXPECT_EQ(received.size(), before);
            ASSERT_TRUE(test::eventually([&] {
                QCoreApplication::processEvents();
                return received.size() == before + 1;
            }));
        }
        EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    }
    // Gone: the earlier dispositions are back.
    struct sigaction current{};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace vt
