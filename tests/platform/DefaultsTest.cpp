/*
 * Checks a key-value store kept as one JSON object in a file. A setter writes the file before it
 * returns, so the tests compare what the store answers with what is on disk. Opening a path
 * through forFile() gives one shared object per file, which also notices when someone else
 * replaces or removes that file. Failures must lose nothing: a damaged file is moved aside, an
 * unreadable one is left untouched, and a failed write leaves the old values in force.
 */
#include "platform/Defaults.h"

#include "platform/FileIO.h"
#include "platform/Paths.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses the file itself, past the store and whatever it holds in memory; malformed text throws
// and fails the test.
json fileJson(const fs::path& file) { return json::parse(test::readTextFile(file)); }

TEST(Defaults, TypedValuesReadBackAndConvertAsNumbersDo) {
    test::TempDir dir("typed");
    Defaults& d = Defaults::forFile(dir / "d.json");
    d.setBool("flag", true);
    d.setInteger("count", 42);
    d.setDouble("ratio", 2.75);
    d.setString("name", "Grüße \"quoted\"");
    d.set("negative", -7);
    // The largest unsigned 64-bit value does not fit a signed one, so it reads as a double but has
    // no integer value.
    d.set("big", std::uint64_t{18446744073709551615ull});

    struct Case {
        const char* key;
        std::optional<bool> b;
        std::optional<std::int64_t> i;
        std::optional<double> f;
        std::optional<std::string> s;
    };
    // Numbers and booleans convert among themselves: true reads as 1, 2.75 as the integer 2, and a
    // number other than zero as true. Strings take no part, so "name" has no number and "count" no
    // text.
    const Case cases[] = {
        {"flag", true, 1, 1.0, std::nullopt},
        {"count", true, 42, 42.0, std::nullopt},
        {"ratio", true, 2, 2.75, std::nullopt},
        {"negative", true, -7, -7.0, std::nullopt},
        {"big", true, std::nullopt, 18446744073709551615.0, std::nullopt},
        {"name", std::nullopt, std::nullopt, std::nullopt, "Grüße \"quoted\""},
        {"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.boolValue(c.key), c.b) << c.key;
        EXPECT_EQ(d.integerValue(c.key), c.i) << c.key;
        EXPECT_EQ(d.doubleValue(c.key), c.f) << c.key;
        EXPECT_EQ(d.stringValue(c.key), c.s) << c.key;
    }
    // The ForKey forms give false or zero where the Value forms give nullopt, both for an absent
    // key and for one of the wrong type.
    EXPECT_FALSE(d.boolForKey("absent"));
    EXPECT_EQ(d.integerForKey("absent"), 0);
    EXPECT_EQ(d.doubleForKey("name"), 0.0);
    // A stored zero is a real false, to be told apart from the nullopt of an absent key.
    d.setInteger("zero", 0);
    EXPECT_EQ(d.boolValue("zero"), false);

    // Stored as themselves, in one JSON object, readable by a fresh store.
    json stored = fileJson(dir / "d.json");
    EXPECT_EQ(stored["flag"], true);
    EXPECT_EQ(stored["count"], 42);
    EXPECT_EQ(stored["ratio"], 2.75);
    EXPECT_EQ(stored["name"], "Grüße \"quoted\"");
    // Constructed directly, not through forFile(), so it is a second object that has to load the
    // values from the file.
    Defaults fresh(dir / "d.json");
    EXPECT_EQ(fresh.integerValue("count"), 42);
    EXPECT_EQ(fresh.keys(), (std::vector<std::string>{"big", "count", "flag", "name", "negative", "ratio", "zero"}));
}

TEST(Defaults, NestedJsonAndDataAreStoredAsJsonAndBase64) {
    test::TempDir dir("nested");
    Defaults& d = Defaults::forFile(dir / "d.json");
    json accounts = json::array({{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, {"imapPort", 993}, {"lastProcessedUID", nullptr}}});
    d.set("vellumtide.imapAccounts", accounts);
    // The length is explicit because the first byte is zero. The literal is split because the b of
    // "binary" would otherwise be read as another hex digit of \xff.
    const std::string bytes("\x00\x01\xfe\xff" "binary", 10);
    d.setData("vt_appcast_cache_data", bytes);

    EXPECT_EQ(d.value("vellumtide.imapAccounts"), accounts);
    EXPECT_EQ(d.dataValue("vt_appcast_cache_data"), bytes);
    json stored = fileJson(dir / "d.json");
    EXPECT_EQ(stored["vellumtide.imapAccounts"], accounts);
    EXPECT_EQ(stored["vt_appcast_cache_data"], "AAH+/2JpbmFyeQ==");

    // Data is kept as an ordinary Base64 string, so text that does not decode gives nullopt, as
    // does a value that is no string.
    d.setString("notData", "***");
    EXPECT_EQ(d.dataValue("notData"), std::nullopt);
    EXPECT_EQ(d.dataValue("vellumtide.imapAccounts"), std::nullopt);
}

TEST(Defaults, RemoveDeletesTheKeyOnDisk) {
    test::TempDir dir("remove");
    Defaults& d = Defaults::forFile(dir / "d.json");
    d.setBool("skipQuitConfirmation", true);
    d.setString("other", "x");
    d.remove("skipQuitConfirmation");
    // Removing a key that does not exist is no error and leaves the others alone.
    d.remove("never-there");
    EXPECT_FALSE(d.contains("skipQuitConfirmation"));
    EXPECT_EQ(fileJson(dir / "d.json"), json({{"other", "x"}}));
}

TEST(Defaults, SameFileIsOneStore) {
    test::TempDir dir("same");
    // Paths are compared in normalized form, even though the folder "sub" does not exist. Two
    // stores on one file would each hold their own copy of its values.
    EXPECT_EQ(&Defaults::forFile(dir / "d.json"), &Defaults::forFile(dir / "sub/../d.json"));
    EXPECT_NE(&Defaults::forFile(dir / "d.json"), &Defaults::forFile(dir / "e.json"));
}

TEST(Defaults, ConcurrentWritersLoseNoKey) {
    test::TempDir dir("concurrent");
    Defaults& d = Defaults::forFile(dir / "d.json");
    // Each thread writes keys of its own, 6 * 40 = 240 in all. An update that began from an
    // outdated copy of the object would drop another thread's key and lower the count.
    constexpr int kThreads = 6, kKeys = 40;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&d, t] {
                for (int k = 0; k < kKeys; ++k) {
                    d.setInteger("t" + std::to_string(t) + "-" + std::to_string(k), k);
                    // Mixes reads in with the writes of the other threads.
                    d.boolForKey("unrelated");
                }
            });
    }
    EXPECT_EQ(d.keys().size(), static_cast<std::size_t>(kThreads * kKeys));
    EXPECT_EQ(fileJson(dir / "d.json").size(), static_cast<std::size_t>(kThreads * kKeys));
}

TEST(Defaults, ReplacementByAnotherWriterIsSeen) {
    test::TempDir dir("outside");
    fs::path file = dir / "d.json";
    Defaults& d = Defaults::forFile(file);
    d.setInteger("count", 1);
    EXPECT_EQ(d.integerValue("count"), 1);
    // Same size, same second: only the new inode tells the versions apart.
    writeFileAtomically(file, json({{"count", 2}}).dump(2) + "\n");
    EXPECT_EQ(d.integerValue("count"), 2);
    // A missing file reads as an empty store; the value seen before must not linger.
    fs::remove(file);
    EXPECT_FALSE(d.contains("count"));
}

TEST(Defaults, CorruptFileIsMovedAsideWithALogLineNotOverwritten) {
    test::TempDir dir("corrupt");
    fs::path file = dir / "d.json";
    // Cut-off JSON, valid JSON that is not an object, and an empty file are all treated as damage.
    for (std::string damage : {"{\"truncated\": ", "[1, 2, 3]", ""}) {
        test::writeTextFile(file, damage);
        Defaults& d = Defaults::forFile(file);
        EXPECT_FALSE(d.contains("truncated"));
        EXPECT_TRUE(d.keys().empty());

        // Starts after the reads, so the single line counted below belongs to the write that moves
        // the file aside.
        test::LogCapture log;
        d.setString("fresh", "value");
        ASSERT_EQ(log.lines().size(), 1u) << log.joined();
        EXPECT_NE(log.lines()[0].find("[Vellumtide] WARNING: defaults file"), std::string::npos) << log.joined();

        std::vector<fs::path> aside;
        for (auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("d.json.corrupt-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readTextFile(aside[0]), damage);
        EXPECT_EQ(fileJson(file), json({{"fresh", "value"}}));
        // Both files go, so that the next round again finds exactly one moved file and starts from
        // its own damage.
        fs::remove(aside[0]);
        fs::remove(file);
    }
}

TEST(Defaults, FailedWriteKeepsTheValuesAsBefore) {
    test::TempDir dir("failwrite");
    test::writeTextFile(dir / "blocker", "a file, not a folder");
    // The parent of this path is a plain file, so the folder for the store cannot exist.
    Defaults& d = Defaults::forFile(dir / "blocker/d.json");
    EXPECT_THROW(d.setInteger("count", 1), FileError);
    EXPECT_FALSE(d.contains("count"));

    Defaults& ok = Defaults::forFile(dir / "ok.json");
    ok.setString("name", "kept");
    // These bytes are not valid UTF-8 and cannot be written as JSON. The new value must not
    // survive in memory either, or the store and its file would disagree.
    EXPECT_THROW(ok.setString("name", std::string("\xff\xfe", 2)), Error);
    EXPECT_EQ(ok.stringValue("name"), "kept");
    EXPECT_EQ(fileJson(dir / "ok.json"), json({{"name", "kept"}}));
}

TEST(Defaults, FileThatCannotBeReadIsNeverWrittenOver) {
    // A file we may replace (the folder is writable) but not read: writing what was read last,
    // or nothing, over it would drop every key it holds.
    test::TempDir dir("unreadable");
    ::chmod(dir.path().c_str(), 0777);
    fs::path file = dir / "d.json";
    const std::string stored = json({{"accounts", "many"}}).dump(2) + "\n";
    test::writeTextFile(file, stored);
    ::chmod(file.c_str(), 0200);
    Defaults& d = Defaults::forFile(file);
    {
        // Mode 0200 does not keep root from reading, so the attempts are made inside this scope,
        // which ends before the file is made readable again.
        const test::AsNobody nobody;
        EXPECT_THROW(d.setInteger("count", 1), Error);
        EXPECT_THROW(d.remove("accounts"), Error);
    }
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(test::readTextFile(file), stored);
    // Readable again: writes go through and keep what was there.
    d.setInteger("count", 1);
    // The old key is still there, so the write started from the file's content and not from the
    // empty state of the failed reads.
    EXPECT_EQ(fileJson(file), json({{"accounts", "many"}, {"count", 1}}));
}

TEST(Defaults, SharedSuiteLivesInTheConfigFolderPrivately) {
    Defaults& shared = Defaults::shared();
    EXPECT_EQ(shared.file(), configDirectory() / "QX5K2M8R7T.group.northcairn.Vellumtide.json");
    EXPECT_EQ(Defaults::standard().file(), configDirectory() / "standard.json");
    shared.setBool("analytics_enabled", false);
    struct stat st {};
    ASSERT_EQ(::stat(shared.file().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: access for the owner and nobody
    // else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(configDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(&Defaults::shared(), &Defaults::standard());
}

TEST(Defaults, SharedFallsBackToStandardWhenTheSuiteCannotBeOpened) {
    test::TempDir root("fallback");
    // Set before the first call to shared() here, because the config folder is looked up from this
    // variable.
    test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
    // The suite's file is a folder: it cannot be read.
    fs::create_directories(root / "config/vellumtide/QX5K2M8R7T.group.northcairn.Vellumtide.json");
    test::LogCapture log;
    EXPECT_EQ(&Defaults::shared(), &Defaults::standard());
    // Goes through shared() a second time, which is what makes the count of one log line below
    // meaningful.
    Defaults::shared().setString("vellumtide.userPreferences", "rules");
    EXPECT_EQ(Defaults::standard().stringValue("vellumtide.userPreferences"), "rules");
    EXPECT_TRUE(log.contains("[Vellumtide] WARNING: shared defaults")) << log.joined();
    EXPECT_EQ(log.lines().size(), 1u) << "logged once, not on every call";

    // Its folder cannot be made either.
    test::writeTextFile(root / "blocked", "");
    // A plain file now stands where the config folder's parent should be. The two overrides are
    // undone in reverse order, the outer one last.
    test::ScopedEnv blocked("XDG_CONFIG_HOME", (root / "blocked").string());
    EXPECT_EQ(&Defaults::shared(), &Defaults::standard());
    // With no usable file at all, reading still answers as an empty store does and does not throw.
    EXPECT_FALSE(Defaults::shared().contains("anything"));
}

}  // namespace
}  // namespace vt
