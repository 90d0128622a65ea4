// A defaults file written by one process is read by the next one, and by a process that
// already had it open. The test program runs itself again as the other process.
#include "platform/Defaults.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt {
namespace {

constexpr const char* kHelperFile = "VT_DEFAULTS_HELPER_FILE";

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

}  // namespace
}  // namespace vt
