/*
 * Starts an X server with a tray through the `Xvfb` fixture, then uses command-line clients to
 * check its size, access control and screenshot. Leaving the inner block must stop the server and
 * remove its lock file.
 */
#include "fixtures/Xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace vt::test {
namespace {

namespace fs = std::filesystem;

TEST(XvfbFixture, DisplayWithTrayServesClientsTakesScreenshotsAndStops) {
    TempDir out("shots");
    // Kept outside the block, because both are needed after the fixture is gone.
    pid_t pid;
    std::string display;
    {
        Xvfb x = Xvfb::start({.width = 800, .height = 480, .tray = true});
        display = x.display();
        pid = x.serverPid();
        ASSERT_EQ(display.rfind(':', 0), 0u);

        auto info = runCommand({"xdpyinfo"}, x.clientOptions());
        ASSERT_EQ(info.exitCode, 0);
        EXPECT_NE(info.output.find("dimensions:    800x480 pixels"), std::string::npos) << info.output;

        // Without the cookie the display refuses the client.
        auto stranger = x.clientOptions();
        stranger.env["XAUTHORITY"] = (out / "none").string();
        stranger.stderrFile = out / "stranger.log";
        EXPECT_NE(runCommand({"xdpyinfo"}, stranger).exitCode, 0);

        fs::path png = out / "screen.png";
        x.screenshot(png);
        // The eight-byte signature that opens a PNG file.
        EXPECT_EQ(readTextFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
        auto size = runCommand({"/usr/bin/identify", "-format", "%wx%h", png.string()});
        EXPECT_EQ(size.output, "800x480");
        // The tray's panel (tinted grey) sits at the bottom right; the rest of the screen is black.
        auto pixels = runCommand({"/usr/bin/convert", png.string(), "-format", "%[hex:p{790,470}] %[hex:p{10,10}]", "info:"});
        EXPECT_EQ(pixels.output, "3F3F3F 000000");
    }
    // Signal 0 delivers nothing and only tests whether the process exists. An exited but unreaped
    // child would still count, so the server must be reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the server still runs";
    EXPECT_FALSE(fs::exists("/tmp/.X" + display.substr(1) + "-lock"));
}

}  // namespace
}  // namespace vt::test
