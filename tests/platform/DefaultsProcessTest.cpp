// A defaults file written by one process is read by the next one, and by a process that
// already had it open; what a killed write leaves is gone at the next start, while the write of
// a live process is left alone. The test program runs itself again as the other processes.
#include "platform/Defaults.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vt {
namespace {

constexpr const char* kHelperFile = "VT_DEFAULTS_HELPER_FILE";
constexpr const char* kWriterFile = "VT_DEFAULTS_WRITER_FILE";

// The temporary files beside `file` of writes by process `pid`.
std::vector<std::filesystem::path> temporariesOf(const std::filesystem::path& file, pid_t pid) {
    const std::string prefix = "." + file.filename().string() + ".tmp-" + std::to_string(pid) + "-";
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

bool isStopped(pid_t pid) {
    const std::string stat = test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

test::Subprocess startWriter(const std::filesystem::path& file) {
    test::Subprocess::Options options;
    options.env[kWriterFile] = file.string();
    return test::Subprocess::start({"/proc/self/exe", "--gtest_filter=DefaultsAcrossProcesses.HelperWritesUntilKilled"},
                                   options);
}

TEST(DefaultsAcrossProcesses, ValuesWrittenByOneProcessAreReadByTheOther) {
    test::TempDir dir("processes");
    auto file = dir / "QX5K2M8R7T.group.northcairn.Vellumtide.json";
    Defaults& mine = Defaults::forFile(file);
    mine.setString("written_by", "parent");
    mine.set("dailyArchiveCounter", {{"count", 3}, {"isEnabled", true}, {"lastResetDate", 760000000.5}});
    EXPECT_FALSE(mine.contains("child_count"));

    test::Subprocess::Options options;
    options.env[kHelperFile] = file.string();
    auto result = test::runCommand(
        {"/proc/self/exe", "--gtest_filter=DefaultsAcrossProcesses.HelperReadsAndWrites"}, options);
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // This process had the file open already: it sees the other process's change.
    EXPECT_EQ(mine.integerValue("child_count"), 7);
    EXPECT_EQ(mine.stringValue("written_by"), "child");
    EXPECT_EQ(mine.value("dailyArchiveCounter")->at("count"), 3);
}

TEST(DefaultsAcrossProcesses, HelperReadsAndWrites) {
    const char* file = std::getenv(kHelperFile);
    if (!file) GTEST_SKIP() << "runs only as the helper process of the test above";
    Defaults& d = Defaults::forFile(file);
    ASSERT_EQ(d.stringValue("written_by"), "parent");
    ASSERT_EQ(d.value("dailyArchiveCounter")->at("lastResetDate"), 760000000.5);
    d.setInteger("child_count", 7);
    d.setString("written_by", "child");
}

// One writer is stopped in the middle of a write (alive, its temporary file in place); others are
// killed in the middle of one until a kill leaves its temporary file behind. The next start of
// the settings store removes that one and leaves the live write's alone, which then completes.
TEST(DefaultsAcrossProcesses, TheNextStartRemovesWhatAKilledWriteLeftAndSparesALiveWrite) {
    test::TempDir dir("killed-writes");
    const auto file = dir / "standard.json";
    test::writeTextFile(file, "{\"round\": {\"n\": -1}}\n");

    test::Subprocess live = startWriter(file);
    std::filesystem::path liveTemporary;
    ASSERT_TRUE(test::eventually(
        [&] {
            if (temporariesOf(file, live.pid()).empty()) return false;
            live.signal(SIGSTOP);
            if (!test::eventually([&] { return isStopped(live.pid()); })) return false;
            const auto found = temporariesOf(file, live.pid());
            if (found.size() == 1) {
                liveTemporary = found.front();
                return true;
            }
            live.signal(SIGCONT);
            return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(0)));

    std::vector<std::filesystem::path> leftovers;
    for (int attempt = 0; attempt < 20 && leftovers.empty(); ++attempt) {
        test::Subprocess killed = startWriter(file);
        ASSERT_TRUE(test::eventually([&] { return !temporariesOf(file, killed.pid()).empty(); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(0)));
        killed.stop(SIGKILL);
        leftovers = temporariesOf(file, killed.pid());
    }
    ASSERT_EQ(leftovers.size(), 1u) << "no kill landed in the middle of a write";
    // The killed writers' starts left the stopped writer's file alone too.
    ASSERT_TRUE(std::filesystem::exists(liveTemporary));

    Defaults& store = Defaults::forFile(file);  // this process's start of the store
    EXPECT_FALSE(std::filesystem::exists(leftovers.front()));
    EXPECT_TRUE(std::filesystem::exists(liveTemporary));
    ASSERT_TRUE(store.value("round"));

    live.signal(SIGCONT);
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(liveTemporary); }));
    live.stop(SIGKILL);
    EXPECT_TRUE(store.value("round"));
}

TEST(DefaultsAcrossProcesses, HelperWritesUntilKilled) {
    const char* file = std::getenv(kWriterFile);
    if (!file) GTEST_SKIP() << "runs only as a writer process of the test above";
    Defaults& d = Defaults::forFile(file);
    const std::string filler(2 << 20, 'x');
    for (std::int64_t n = 0;; ++n) d.set("round", {{"n", n}, {"filler", filler}});
}

}  // namespace
}  // namespace vt
