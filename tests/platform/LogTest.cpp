/*
 * Checks how a log line is built: a tag in brackets, then a printf-like format whose placeholders
 * take the values from left to right. The formatter is tested on its own first, then through the
 * logging call with a captured sink.
 */
#include "platform/Log.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(LogLine, ReplacesPlaceholdersInOrder) {
    struct Case {
        std::string format;
        std::vector<LogValue> values;
        std::string expected;
    };
    // Halves that are exact in binary round to even, so 0.125 gives 0.12, while 12.6 gives 13. A
    // known placeholder without a value prints (missing), but an unknown one such as %q stays as
    // written.
    const Case cases[] = {
        {"Connected to %@ port %d", {"imap.example.com", 993}, "[Tag] Connected to imap.example.com port 993"},
        {"UID %u of %lu", {7u, 10ul}, "[Tag] UID 7 of 10"},
        {"took %.0f ms", {12.6}, "[Tag] took 13 ms"},
        {"ratio %.2f", {0.125}, "[Tag] ratio 0.12"},
        {"100%% sure", {}, "[Tag] 100% sure"},
        {"flag %@", {true}, "[Tag] flag true"},
        {"missing %@", {}, "[Tag] missing (missing)"},
        {"odd %q end", {}, "[Tag] odd %q end"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogLine("Tag", c.format, c.values), c.expected) << c.format;
}

TEST(LogLine, EscapesControlCharactersInValuesOnly) {
    // A line break in a value becomes visible text, so one value cannot split an entry into
    // several lines.
    EXPECT_EQ(formatLogLine("T", "subject %@", {"a\nb\r\tc\x01\x7f"}), "[T] subject a\\nb\\r\\tc\\x01\\x7f");
    // Non-ASCII text stays as written.
    EXPECT_EQ(formatLogLine("T", "%@", {"Grüße"}), "[T] Grüße");
}

TEST(LogLine, SinkReceivesWholeLines) {
    test::LogCapture capture;
    logLine("Vellumtide IMAP", "Fetched %d messages for %@", 3, "a@b.c");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "[Vellumtide IMAP] Fetched 3 messages for a@b.c");
}

}  // namespace
}  // namespace vt
