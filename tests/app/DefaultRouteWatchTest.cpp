#include "app/DefaultRouteWatch.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;

// Whether `ip` lists a unicast default route of the main table ("unreachable default ..." and
// the like are not).
bool ipListsDefaultRoute(const std::vector<std::string>& prefix) {
    for (const char* family : {"-4", "-6"}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"ip", family, "route", "show", "default", "table", "main"});
        auto result = test::runCommand(argv);
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("default ", 0) == 0) return true;
    }
    return false;
}

TEST(DefaultRouteWatch, AgreesWithTheKernelsTable) {
    EXPECT_EQ(DefaultRouteWatch().hasDefaultRoute(), ipListsDefaultRoute({}));
}

// A network namespace of its own for one thread: routes can be added there without touching
// the machine's. Skips where namespaces cannot be made.
class RouteNamespace {
public:
    RouteNamespace() {
        std::promise<bool> made;
        auto ready = made.get_future();
        thread_ = std::jthread([this, &made](std::stop_token stop) {
            if (::unshare(CLONE_NEWNET) != 0) {
                // An ordinary user's thread cannot: a network namespace of its own needs a user
                // namespace too, which a process of several threads cannot enter.
                unusable_ = ::geteuid() != 0 ? "needs root: a network namespace of its own for one thread"
                                             : "no network namespaces here: " + std::string(std::strerror(errno));
                made.set_value(false);
                return;
            }
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            made.set_value(true);
            // Runs the jobs the test hands over, in this thread's namespace.
            while (!stop.stop_requested()) {
                std::function<void(std::stop_token)> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, stop, [&] { return static_cast<bool>(job_); });
                    if (!job_) return;
                    job = std::move(job_);
                    job_ = nullptr;
                }
                job(stop);
            }
        });
        usable_ = ready.get();
    }
    ~RouteNamespace() {
        thread_.request_stop();
        cv_.notify_all();
    }
    bool usable() const { return usable_; }
    // Why not, when not.
    const std::string& unusable() const { return unusable_; }
    void run(std::function<void(std::stop_token)> job) {
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
        }
        cv_.notify_all();
    }
    void stop() { thread_.request_stop(); }
    // `argv` run inside the namespace.
    test::CommandResult command(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(::getpid()) + "/task/" +
                                                  std::to_string(tid_) + "/ns/net"});
        return test::runCommand(argv);
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::function<void(std::stop_token)> job_;
    pid_t tid_ = 0;
    bool usable_ = false;
    std::string unusable_;
    std::jthread thread_;
};

TEST(DefaultRouteWatch, WaitEndsWhenADefaultRouteAppears) {
    RouteNamespace ns;
    if (!ns.usable()) GTEST_SKIP() << ns.unusable();
    std::promise<bool> before;
    std::promise<bool> waited;
    ns.run([&](std::stop_token stop) {
        before.set_value(DefaultRouteWatch().hasDefaultRoute());
        waited.set_value(DefaultRouteWatch().waitForDefaultRoute(stop));
    });
    EXPECT_FALSE(before.get_future().get());
    auto result = waited.get_future();
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    // A route of another table, and a route that is not the default, do not end the wait.
    ASSERT_EQ(ns.command({"ip", "link", "set", "lo", "up"}).exitCode, 0);
    ASSERT_EQ(ns.command({"ip", "route", "add", "default", "dev", "lo", "table", "100"}).exitCode, 0);
    ASSERT_EQ(ns.command({"ip", "route", "add", "10.9.0.0/16", "dev", "lo"}).exitCode, 0);
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(ns.command({"ip", "route", "add", "default", "dev", "lo"}).exitCode, 0);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(DefaultRouteWatch, StopEndsTheWaitAtOnce) {
    RouteNamespace ns;
    if (!ns.usable()) GTEST_SKIP() << ns.unusable();
    std::promise<bool> waited;
    ns.run([&](std::stop_token stop) { waited.set_value(DefaultRouteWatch().waitForDefaultRoute(stop)); });
    auto result = waited.get_future();
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    ns.stop();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace vt
