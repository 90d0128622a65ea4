#include "platform/WebPage.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in browser: an xdg-open on PATH that writes each argument it got, NUL-terminated.
class FakeBrowser {
public:
    // The script records its arguments before it blocks or exits, so they can be read even when it
    // fails or is still running.
    FakeBrowser() : dir_("browser") {
        fs::create_directory(dir_ / "bin");
        test::writeTextFile(dir_ / "bin/xdg-open",
                            "#!/bin/sh\n"
                            "printf '%s\\0' \"$@\" > \"$FAKE_BROWSER_OUT\"\n"
                            "if [ -n \"$FAKE_BROWSER_HOLD\" ]; then read line < \"$FAKE_BROWSER_HOLD\"; fi\n"
                            "exit \"${FAKE_BROWSER_EXIT:-0}\"\n");
        // The execute bit is needed for the script to be started as a program.
        fs::permissions(dir_ / "bin/xdg-open", fs::perms(0755));
    }
    fs::path binDir() const { return dir_ / "bin"; }
    fs::path out() const { return dir_ / "args"; }
    fs::path dir() const { return dir_.path(); }
    // `nullopt` means the script never ran, which differs from a run with other arguments than
    // expected.
    std::optional<std::vector<std::string>> arguments() const {
        if (!fs::exists(out())) return std::nullopt;
        std::string raw = test::readTextFile(out());
        std::vector<std::string> args;
        std::size_t start = 0;
        // NUL can't occur inside an argument, so it separates them without ambiguity: "a\0b\0"
        // gives a and b.
        for (std::size_t i = 0; i < raw.size(); ++i)
            if (raw[i] == '\0') {
                args.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        return args;
    }

private:
    test::TempDir dir_;
};

TEST(OpenWebPage, AddressWithShellCharactersReachesTheBrowserAsOneArgument) {
    FakeBrowser browser;
    test::ScopedEnv path("PATH", browser.binDir().string());
    test::ScopedEnv out("FAKE_BROWSER_OUT", browser.out().string());
    // If a shell read this address, the `touch` in it would create the file `pwned`, and the
    // quotes and separators would break it into pieces.
    const std::string url = "https://accounts.example.com/o/auth?a=1&b=$(touch${IFS}" + (browser.dir() / "pwned").string() +
                            ");c=`id`|d>e'f\"g\\h#frag";
    EXPECT_TRUE(openWebPage(url));
    EXPECT_EQ(browser.arguments(), std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists(browser.dir() / "pwned"));
    // The scheme is matched in either case, and the address is passed on as written.
    EXPECT_TRUE(defaultWebPageOpener()("HTTPS://example.com/"));
    EXPECT_EQ(browser.arguments(), std::vector<std::string>{"HTTPS://example.com/"});
}

TEST(OpenWebPage, OnlyHttpsAddressesAreOpened) {
    FakeBrowser browser;
    test::ScopedEnv path("PATH", browser.binDir().string());
    test::ScopedEnv out("FAKE_BROWSER_OUT", browser.out().string());
    test::LogCapture log;
    // Besides other schemes, this refuses an https address without a host, one with a space or
    // line feed, and one starting with a hyphen, which a program could take for an option.
    for (const char* url : {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)", "https://",
                            "https:///path", "-https://example.com", "https://example.com/a b",
                            "https://example.com/\nsecond", "ftp://example.com", ""}) {
        EXPECT_FALSE(openWebPage(url)) << url;
    }
    EXPECT_EQ(browser.arguments(), std::nullopt) << "the browser was started";
    EXPECT_TRUE(log.contains("not an https address"));
}

TEST(OpenWebPage, FailureToStartTheBrowserIsReported) {
    FakeBrowser browser;
    test::ScopedEnv out("FAKE_BROWSER_OUT", browser.out().string());
    test::LogCapture log;
    {
        // The directory was never created, so the lookup finds no xdg-open at all. The block
        // restores PATH before the second case.
        test::ScopedEnv path("PATH", (browser.dir() / "empty").string());
        EXPECT_FALSE(openWebPage("https://example.com/"));
        EXPECT_TRUE(log.contains("could not start xdg-open")) << log.joined();
    }
    test::ScopedEnv path("PATH", browser.binDir().string());
    test::ScopedEnv exitCode("FAKE_BROWSER_EXIT", "3");
    // Here the program starts and gets its argument but exits with 3 within the wait, which counts
    // as failure.
    EXPECT_FALSE(openWebPage("https://example.com/"));
    EXPECT_TRUE(log.contains("exit status 3")) << log.joined();
    EXPECT_EQ(browser.arguments(), std::vector<std::string>{"https://example.com/"});
}

TEST(OpenWebPage, ABrowserStillRunningCountsAsOpened) {
    FakeBrowser browser;
    fs::path hold = browser.dir() / "hold";
    // Opening the FIFO for reading blocks the script until a writer appears, so it surely outlasts
    // the 100 ms wait.
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    test::ScopedEnv path("PATH", browser.binDir().string());
    test::ScopedEnv out("FAKE_BROWSER_OUT", browser.out().string());
    test::ScopedEnv holdEnv("FAKE_BROWSER_HOLD", hold.string());
    test::ScopedEnv exitCode("FAKE_BROWSER_EXIT", "1");  // a late failure no longer counts
    EXPECT_TRUE(openWebPage("https://example.com/", 100ms));
    EXPECT_EQ(browser.arguments(), std::vector<std::string>{"https://example.com/"});
    // Let it end (it is reaped in the background); opening the FIFO for writing waits for its reader.
    int fd = ::open(hold.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
}

}  // namespace
}  // namespace vt
