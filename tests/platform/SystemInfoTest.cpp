#include "platform/SystemInfo.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace vt {
namespace {

TEST(SystemInfo, VersionFirstThenPrettyNameAndKernelRelease) {
    struct Case {
        const char* osRelease;
        const char* kernel;
        const char* expected;
    };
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

TEST(SystemInfo, ThisMachine) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    std::string version = operatingSystemVersionString();
    EXPECT_NE(version.find(std::string(", Linux ") + u.release + ")"), std::string::npos) << version;
    EXPECT_EQ(version.rfind("Version ", 0), 0u) << version;
    EXPECT_EQ(version, formatOperatingSystemVersion(test::readTextFile("/etc/os-release"), u.release));
}

}  // namespace
}  // namespace vt
