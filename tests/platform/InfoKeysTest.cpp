/*
 * Checks how a key is looked up among values compiled into the program and in a JSON file named by
 * an environment variable, whose entries win. infoValue turns a number into text and gives an
 * empty string for an absent key, while infoString gives no value in both cases. The file is
 * consulted only while the variable is set, so each test sets it for a limited scope.
 */
#include "platform/InfoKeys.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace vt {
namespace {

TEST(InfoKeys, CompiledInValuesAndFileOverrides) {
    EXPECT_FALSE(infoValue("CFBundleShortVersionString").empty());
    EXPECT_EQ(infoValue("NoSuchKey"), "");

    test::TempDir dir("info");
    auto file = dir / "info.json";
    test::writeTextFile(file, R"({"CFBundleVersion": "77", "SomeNumber": 5, "Extra": "x"})");
    {
        test::ScopedEnv env("VELLUMTIDE_INFO_FILE", file.string());
        EXPECT_EQ(infoValue("CFBundleVersion"), "77");
        EXPECT_EQ(infoValue("SomeNumber"), "5");
        EXPECT_EQ(infoValue("Extra"), "x");

        // A rewritten file is read again.
        test::writeTextFile(file, R"({"CFBundleVersion": "78"})");
        // Two quick writes can carry the same timestamp, and a reader that compares times would
        // then keep the old values, so the time is moved on by a second.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
        EXPECT_EQ(infoValue("CFBundleVersion"), "78");
        EXPECT_EQ(infoValue("Extra"), "");
    }
    EXPECT_NE(infoValue("CFBundleVersion"), "78");
}

TEST(InfoKeys, InfoStringTellsAbsentAndNonTextApartFromEmpty) {
    EXPECT_EQ(infoString("NoSuchKey"), std::nullopt);
    EXPECT_EQ(infoString("CFBundleVersion"), infoValue("CFBundleVersion"));

    test::TempDir dir("info");
    auto file = dir / "info.json";
    test::writeTextFile(file, R"({"CFBundleVersion": "", "SomeNumber": 5, "Text": "x"})");
    test::ScopedEnv env("VELLUMTIDE_INFO_FILE", file.string());
    // An empty string in the file is a value that is present, so it must not come back as nullopt.
    EXPECT_EQ(infoString("CFBundleVersion"), std::string());
    EXPECT_EQ(infoString("SomeNumber"), std::nullopt);
    EXPECT_EQ(infoString("Text"), "x");
    EXPECT_EQ(infoString("NoSuchKey"), std::nullopt);
}

TEST(InfoKeys, BrokenFileFallsBackToCompiledValues) {
    test::TempDir dir("info");
    auto file = dir / "info.json";
    test::writeTextFile(file, "not json");
    // The capture has to exist before the lookup, because the message is logged while the broken
    // file is being read.
    test::LogCapture capture;
    test::ScopedEnv env("VELLUMTIDE_INFO_FILE", file.string());
    EXPECT_FALSE(infoValue("CFBundleShortVersionString").empty());
    EXPECT_TRUE(capture.contains("is not a JSON object"));
}

}  // namespace
}  // namespace vt
