/*
 * Checks both ends of a blocking wait for the network: it returns true on a machine that has a
 * default route, and false when its stop token was already asked to stop.
 */
#include "app/SystemNetworkPathMonitor.h"

#include "app/DefaultRouteWatch.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <future>

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(SystemNetworkPathMonitor, AMachineWithADefaultRouteIsSatisfiedAtOnce) {
    if (!DefaultRouteWatch().hasDefaultRoute()) GTEST_SKIP() << "this machine has no default route";
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    SystemNetworkPathMonitor monitor;
    // The wait blocks, so it runs on its own thread while this one turns the main loop; waiting
    // here directly would keep the backend's report from being delivered.
    auto waited = std::async(std::launch::async, [&] { return monitor.waitUntilSatisfied({}); });
    // The backend, where one loads, reports on the main loop.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waited.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents();
    ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

TEST(SystemNetworkPathMonitor, AStoppedWaitEndsWithFalse) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    SystemNetworkPathMonitor monitor;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(monitor.waitUntilSatisfied(stop.get_token()));
}

}  // namespace
}  // namespace vt
