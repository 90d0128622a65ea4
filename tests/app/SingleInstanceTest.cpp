#include "app/SingleInstance.h"

#include "fixtures/TestSupport.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace vt {
namespace {

using namespace std::chrono_literals;

// The probe runs as a separate process, the way a second start of the application does.
class SingleInstanceTest : public ::testing::Test {
protected:
    test::Subprocess startProbe(const std::string& name, const std::vector<std::string>& extra = {}) {
        test::Subprocess::Options options;
        options.stdoutFile = dir_ / (name + ".out");
        options.stderrFile = dir_ / (name + ".err");
        std::vector<std::string> argv = {VT_SINGLE_INSTANCE_PROBE, (dir_ / "run").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test::Subprocess::start(argv, options);
    }
    std::string output(const std::string& name) {
        std::error_code ec;
        if (!std::filesystem::exists(dir_ / (name + ".out"), ec)) return "";
        return test::readTextFile(dir_ / (name + ".out"));
    }
    std::string errors(const std::string& name) { return test::readTextFile(dir_ / (name + ".err")); }
    bool eventuallyPrints(const std::string& name, const std::string& text, std::chrono::milliseconds patience = 10s) {
        return test::eventually([&] { return output(name).find(text) != std::string::npos; }, patience);
    }

    test::TempDir dir_{"instance"};
};

TEST_F(SingleInstanceTest, ASecondStartAsksTheFirstToOpenItsSettingsAndExitsWithZero) {
    test::Subprocess first = startProbe("first");
    ASSERT_TRUE(eventuallyPrints("first", "primary\n")) << errors("first");

    test::Subprocess second = startProbe("second");
    EXPECT_EQ(second.wait(10s), 0);
    EXPECT_NE(errors("second").find("[Vellumtide] Vellumtide is already running; asked it to open its settings window"),
              std::string::npos)
        << errors("second");
    EXPECT_EQ(output("second"), "");
    EXPECT_TRUE(eventuallyPrints("first", "primary\nopen-settings\n")) << output("first");

    // A start made in this process is a later start too.
    SingleInstance third(dir_ / "run");
    EXPECT_EQ(third.acquire(), SingleInstance::Role::secondary);
    EXPECT_TRUE(eventuallyPrints("first", "open-settings\nopen-settings\n"));
    EXPECT_TRUE(first.running());
}

// A start while the running instance quits (its monitors logging out for seconds) is neither
// acknowledged nor dropped: it waits for the lock and becomes the instance once the other ended.
TEST_F(SingleInstanceTest, AStartWhileTheHolderQuitsBecomesTheInstanceOnceItHasEnded) {
    test::Subprocess first = startProbe("first", {"--quit-slowly"});
    ASSERT_TRUE(eventuallyPrints("first", "primary\n")) << errors("first");
    first.signal(SIGTERM);
    ASSERT_TRUE(eventuallyPrints("first", "quitting\n"));

    // It waits while the first is still quitting, and takes over once it has ended.
    test::Subprocess second = startProbe("second");
    ASSERT_TRUE(test::eventually(
        [&] { return errors("second").find("[Vellumtide] The running Vellumtide does not answer") != std::string::npos; },
        20s))
        << errors("second");
    EXPECT_TRUE(second.running());
    EXPECT_EQ(output("second"), "");
    first.signal(SIGUSR1);
    EXPECT_EQ(first.wait(20s), 0);
    ASSERT_TRUE(eventuallyPrints("second", "primary\n", 20s)) << errors("second");
    EXPECT_EQ(output("first"), "primary\nquitting\n");  // the request never reached it
    EXPECT_NE(errors("second").find("[Vellumtide] The running Vellumtide has ended; this start takes its place"),
              std::string::npos)
        << errors("second");

    // It is the instance now: a later start is answered by it.
    SingleInstance third(dir_ / "run");
    EXPECT_EQ(third.acquire(), SingleInstance::Role::secondary);
    EXPECT_TRUE(eventuallyPrints("second", "primary\nopen-settings\n"));
}

TEST_F(SingleInstanceTest, ALockLeftByAKilledInstanceNeverBlocksAStart) {
    test::Subprocess first = startProbe("first");
    ASSERT_TRUE(eventuallyPrints("first", "primary\n"));
    first.stop(SIGKILL);
    // Its lock file and socket stay behind.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "run" / "vellumtide.lock"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "run" / "vellumtide.socket"));

    test::Subprocess next = startProbe("next");
    ASSERT_TRUE(eventuallyPrints("next", "primary\n")) << errors("next");
    SingleInstance later(dir_ / "run");
    EXPECT_EQ(later.acquire(), SingleInstance::Role::secondary);
    EXPECT_TRUE(eventuallyPrints("next", "open-settings\n"));
}

TEST_F(SingleInstanceTest, HolderDeliversRequestsOnItsMainThreadInOrder) {
    LoopMainThread mainThread;
    std::atomic<int> calls{0};
    std::atomic<bool> offMain{false};
    SingleInstance holder(dir_ / "run");
    ASSERT_EQ(holder.acquire(), SingleInstance::Role::primary);
    EXPECT_EQ(holder.acquire(), SingleInstance::Role::primary);  // asked again: the same answer
    ASSERT_TRUE(holder.listen(mainThread, [&] {
        if (!mainThread.isMainThread()) offMain = true;
        ++calls;
    }));
    for (int i = 0; i < 3; ++i) {
        SingleInstance later(dir_ / "run");
        test::LogCapture log;
        EXPECT_EQ(later.acquire(), SingleInstance::Role::secondary);
        EXPECT_TRUE(log.contains("asked it to open its settings window")) << log.joined();
    }
    mainThread.drain();
    EXPECT_TRUE(test::eventually([&] { return calls == 3; }));
    EXPECT_FALSE(offMain);
    // The socket is private to the user.
    EXPECT_EQ(std::filesystem::status(holder.socketPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SingleInstanceTest, HolderThatDoesNotAnswerStillEndsTheLaterStart) {
    // A holder that took the lock but never opened its socket (hung at start-up).
    SingleInstance holder(dir_ / "run");
    ASSERT_EQ(holder.acquire(), SingleInstance::Role::primary);
    SingleInstance later(dir_ / "run", std::chrono::milliseconds(200));
    test::LogCapture log;
    EXPECT_EQ(later.acquire(), SingleInstance::Role::secondary);
    EXPECT_TRUE(log.contains("Vellumtide is already running, but it did not answer")) << log.joined();
}

TEST_F(SingleInstanceTest, UnusableLockFolderDoesNotKeepTheApplicationFromStarting) {
    test::writeTextFile(dir_ / "not-a-folder", "x");
    SingleInstance instance(dir_ / "not-a-folder");
    test::LogCapture log;
    EXPECT_EQ(instance.acquire(), SingleInstance::Role::primary);
    EXPECT_TRUE(log.contains("WARNING: Cannot open the instance lock")) << log.joined();
}

TEST_F(SingleInstanceTest, DefaultFolderIsTheRuntimeDirectory) {
    SingleInstance instance;
    EXPECT_EQ(instance.lockPath(), runtimeDirectory() / "vellumtide.lock");
    EXPECT_EQ(instance.acquire(), SingleInstance::Role::primary);
}

}  // namespace
}  // namespace vt
