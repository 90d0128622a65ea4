/*
 * Checks the text that describes the operating system and the amount of installed memory. Both are
 * first worked out from made-up input, an os-release text with a kernel release or a file tree
 * below a given root, so results do not depend on the machine. The last test then compares the
 * real values with what the system itself reports.
 */
#include "platform/SystemInfo.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

namespace vt {
namespace {

TEST(SystemInfo, VersionFirstThenPrettyNameAndKernelRelease) {
    struct Case {
        const char* osRelease;
        const char* kernel;
        const char* expected;
    };
    // The version is VERSION_ID, else the kernel release, else "unknown"; the name is PRETTY_NAME,
    // else Linux. A VERSION_ID with a space, "1 2", is passed over, so the kernel's 6.1 stands in.
    // Keys must match in full, so VERSION_ID_LIKE does not count, and a control character in the
    // name becomes a space.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "6.1.0-18-amd64",
         "Version 12 (Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64)"},
        {"PRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\nVERSION_ID=40", "6.8.5",
         "Version 40 (Fedora Linux 40 (Workstation Edition), Linux 6.8.5)"},
        {"PRETTY_NAME=Arch\\ Linux\n", "6.9.1-arch1", "Version 6.9.1-arch1 (Arch Linux, Linux 6.9.1-arch1)"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\nVERSION_ID=\"1 2\"", "6.1", "Version 6.1 (Say \"hi\" $HOME, Linux 6.1)"},
        {"# comment\n  PRETTY_NAME=\"Spaced\"  \r\n VERSION_ID=24.04\n", "6.1", "Version 24.04 (Spaced, Linux 6.1)"},
        {"NAME=Nothing pretty\nVERSION_ID_LIKE=9\n", "6.1", "Version 6.1 (Linux, Linux 6.1)"},
        {"PRETTY_NAME=\"\"", "6.1", "Version 6.1 (Linux, Linux 6.1)"},
        {"", "", "Version unknown (Linux)"},
        {"PRETTY_NAME=\"Two\\\x01lines\"", "6.1", "Version 6.1 (Two lines, Linux 6.1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatOperatingSystemVersion(c.osRelease, c.kernel), c.expected) << c.osRelease;
}

TEST(SystemInfo, InstalledMemoryIsTheOnlineBlocksElseTheKernelsTotalRoundedUp) {
    constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
    struct Case {
        const char* name;
        std::uint64_t blockBytes;
        int blocks, offline;
        // Counted in KiB, while the block size and the expected result are in bytes.
        std::uint64_t memTotalKiB;
        std::uint64_t expected;
    };
    // 64 blocks of 128 MiB make 8 GiB, and so do 66 blocks with 2 offline. Without online blocks
    // the total decides: 7,969,177 KiB is about 7.6 GiB and rounds up to 8, and 15,500,000 KiB is
    // about 14.8 GiB and rounds up to 15.
    const Case cases[] = {
        {"8 GiB installed, 7.6 usable", 128 * kMiB, 64, 0, 7'969'177, 8 * kGiB},
        {"two blocks offline", 128 * kMiB, 66, 2, 7'969'177, 8 * kGiB},
        {"2 GiB blocks", 2 * kGiB, 12, 0, 24'682'080, 24 * kGiB},
        {"no memory blocks: the total rounded up", 0, 0, 0, 7'969'177, 8 * kGiB},
        {"a total of whole GiB stays", 0, 0, 0, 16 * kGiB / 1024, 16 * kGiB},
        {"every block offline", 128 * kMiB, 8, 8, 15'500'000, 15 * kGiB},
        {"nothing to read", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root("memory");
        test::writeMemoryTree(root.path(), c.blockBytes, c.blocks, c.offline, c.memTotalKiB);
        EXPECT_EQ(installedMemoryBytes(root.path()), c.expected);
    }

    // A block the kernel cannot take offline may lack its "online" file: its state counts.
    test::TempDir root("memory");
    // The total is zero here, so the result can come only from the blocks: these four and the one
    // added below.
    test::writeMemoryTree(root.path(), 128 * kMiB, 4, 0, 0);
    std::filesystem::create_directories(root / "sys/devices/system/memory/memory4");
    test::writeTextFile(root / "sys/devices/system/memory/memory4/state", "online\n");
    // A folder beside the blocks that is not a block itself must not be counted.
    std::filesystem::create_directories(root / "sys/devices/system/memory/power");
    EXPECT_EQ(installedMemoryBytes(root.path()), 5 * 128 * kMiB);
    // Without a readable block size the blocks cannot be added up, and the zero total leaves
    // nothing to fall back on.
    test::writeTextFile(root / "sys/devices/system/memory/block_size_bytes", "not hex\n");
    EXPECT_EQ(installedMemoryBytes(root.path()), 0u);
}

TEST(SystemInfo, ThisMachine) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    std::string version = operatingSystemVersionString();
    EXPECT_NE(version.find(std::string(", Linux ") + u.release + ")"), std::string::npos) << version;
    EXPECT_EQ(version.rfind("Version ", 0), 0u) << version;
    EXPECT_EQ(version, formatOperatingSystemVersion(test::readTextFile("/etc/os-release"), u.release));

    // At least what the kernel manages, which is less than what is installed.
    EXPECT_GE(installedMemoryBytes(), static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                          static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)));
}

}  // namespace
}  // namespace vt
