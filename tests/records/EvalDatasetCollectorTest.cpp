/*
 * Runs the collector against a temporary data folder and judges it mainly by the file it leaves
 * there. Collection depends on a marker file that must exist before the collector first settles
 * whether it is enabled, so tests call enable before collecting. Several tests edit the file
 * between calls, as a person labelling messages would, and check that numbering and labels
 * survive. Building a second collector over the same folder stands for a restart.
 */
#include "records/EvalDatasetCollector.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vt {
namespace {

namespace fs = std::filesystem;

class EvalDatasetCollectorTest : public ::testing::Test {
protected:
    // Declaration order matters here: the folder has to exist before the environment variable
    // points to it, and both paths are derived from it. The variable is already set when a test
    // body builds its collector.
    test::TempDir data{"data"};
    test::ScopedEnv env{"XDG_DATA_HOME", data.path().string()};
    fs::path container = data / "vellumtide";
    fs::path file = container / "eval_collected_emails.json";

    void enable() {
        fs::create_directories(container);
        test::writeTextFile(container / "eval_collection_enabled", "");
    }
    // The sender, recipients and model decision are fixed, and the body and raw message are
    // derived from the subject, so a test varies only the subject and the rules.
    static void collect(EvalDatasetCollector& c, const std::string& subject, const std::string& rules = "rules v1") {
        c.collect(subject, "sender@example.com", "To: me@example.org", "body of " + subject,
                  "Subject: " + subject + "\r\n\r\nbody\r\n", true, rules);
    }
    // Decodes the file afresh on each call, so assertions see what was saved and not what the
    // collector holds in memory.
    CollectedDataset onDisk() { return CollectedDataset::decode(test::readTextFile(file)); }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& e : onDisk().emails) out.push_back(e.id);
        return out;
    }
};

TEST_F(EvalDatasetCollectorTest, WithoutTheMarkerNothingIsReadOrWritten) {
    // The folder exists but the marker does not, so the missing file can only be due to the
    // marker.
    fs::create_directories(container);
    EvalDatasetCollector c;
    collect(c, "one");
    EXPECT_EQ(c.isEnabled(), false);
    EXPECT_EQ(c.collectedCount(), 0);
    EXPECT_FALSE(fs::exists(file));
    // Settled once: a marker made now takes effect at the next start.
    enable();
    collect(c, "two");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(EvalDatasetCollectorTest, CollectsMessagesOldestFirstWithTheRulesTheFileStartedWith) {
    enable();
    EvalDatasetCollector c;
    test::LogCapture log;
    collect(c, "first", "rules v1");
    collect(c, "second", "rules v2");
    EXPECT_TRUE(log.contains("[Vellumtide Eval] Raw email collection ENABLED"));
    EXPECT_TRUE(log.contains("[Vellumtide Eval] Collected email #1: 'first'"));
    EXPECT_TRUE(log.contains("[Vellumtide Eval] Collected email #2: 'second'"));
    auto d = onDisk();
    ASSERT_EQ(d.emails.size(), 2u);
    EXPECT_EQ(d.emails[0].id, "c001");
    EXPECT_EQ(d.emails[0].subject, "first");
    EXPECT_EQ(d.emails[0].rawEmail, "Subject: first\r\n\r\nbody\r\n");
    EXPECT_TRUE(d.emails[0].modelDecision);
    // The model's decision is recorded, but both labels stay absent because they are left for a
    // person to fill in.
    EXPECT_FALSE(d.emails[0].shouldArchive);
    EXPECT_FALSE(d.emails[0].reason);
    EXPECT_LE(d.emails[0].collectedAt.timeIntervalSinceNow(), 0);
    EXPECT_EQ(d.emails[1].id, "c002");
    // The second message arrived with "rules v2", yet the file keeps the rules of its first
    // message.
    EXPECT_EQ(d.userPreferences, "rules v1");
    EXPECT_EQ(c.collectedCount(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file, which holds whole raw messages.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EvalDatasetCollectorTest, NumbersContinueAfterARestartAndLabelsAreKept) {
    enable();
    {
        EvalDatasetCollector before;
        for (int i = 1; i <= 5; ++i) collect(before, "m" + std::to_string(i));
    }
    // A person labels the second message by hand.
    auto labelled = onDisk();
    // Index 1 is c002. The edit is written while no collector exists, so the next one must load it
    // and carry it through two further saves.
    labelled.emails[1].shouldArchive = false;
    labelled.emails[1].reason = "a receipt I keep";
    test::writeTextFile(file, labelled.encoded());

    EvalDatasetCollector after;
    collect(after, "m6");
    collect(after, "m7");
    EXPECT_EQ(ids(), (std::vector<std::string>{"c001", "c002", "c003", "c004", "c005", "c006", "c007"}));
    EXPECT_EQ(onDisk().emails[1].shouldArchive, false);
    EXPECT_EQ(onDisk().emails[1].reason, "a receipt I keep");
    EXPECT_EQ(after.collectedCount(), 7);
}

// The same collector keeps running while the file changes under it. With c001 deleted two records
// remain, so a number taken from the count would be 3 and repeat c003. The expected c004 follows
// the last identifier instead.
TEST_F(EvalDatasetCollectorTest, NumbersNeverRepeatWhenALabellerDeletedRecords) {
    enable();
    EvalDatasetCollector c;
    for (int i = 1; i <= 3; ++i) collect(c, "m" + std::to_string(i));
    auto d = onDisk();
    d.emails.erase(d.emails.begin());  // c002, c003 remain
    test::writeTextFile(file, d.encoded());
    collect(c, "m4");
    EXPECT_EQ(ids(), (std::vector<std::string>{"c002", "c003", "c004"}));
}

TEST_F(EvalDatasetCollectorTest, TheThousandthRecordHasFourDigits) {
    enable();
    CollectedDataset d{{}, "rules"};
    // The records are written in one go instead of being collected one by one. They run from c001
    // to c999, which puts the next number just past the three-digit padding.
    for (int i = 1; i <= 999; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "c%03d", i);
        d.emails.push_back({id, "s", "f", "r", "b", "raw", false, std::nullopt, Date::now(), std::nullopt});
    }
    test::writeTextFile(file, d.encoded());
    EvalDatasetCollector c;
    collect(c, "next");
    EXPECT_EQ(onDisk().emails.back().id, "c1000");
    EXPECT_EQ(c.collectedCount(), 1000);
}

TEST_F(EvalDatasetCollectorTest, ADamagedFileIsKeptAsideAndANewOneStarted) {
    enable();
    test::writeTextFile(file, "{ this is not json");
    EvalDatasetCollector c;
    collect(c, "fresh", "current rules");
    auto d = onDisk();
    ASSERT_EQ(d.emails.size(), 1u);
    EXPECT_EQ(d.emails[0].id, "c001");
    EXPECT_EQ(d.userPreferences, "current rules");
    int aside = 0;
    // The suffix after "corrupt-" is not fixed, so the copy is found by its prefix. Its content
    // must be the damaged text unchanged, and there must be exactly one copy.
    for (const auto& item : fs::directory_iterator(container))
        if (item.path().filename().string().starts_with("eval_collected_emails.json.corrupt-")) {
            ++aside;
            EXPECT_EQ(test::readTextFile(item.path()), "{ this is not json");
        }
    EXPECT_EQ(aside, 1);
}

TEST_F(EvalDatasetCollectorTest, AContainerThatDisappearsMakesSavesFail) {
    enable();
    EvalDatasetCollector c;
    collect(c, "one");
    fs::remove_all(container);
    // A plain file now occupies the folder's path, so the folder cannot simply be created again.
    test::writeTextFile(container, "not a folder");
    test::LogCapture log;
    collect(c, "two");
    EXPECT_TRUE(log.contains("[Vellumtide Eval] Failed to save collected email: Cannot access App Group container"));
    // The message that could not be saved is not counted.
    EXPECT_EQ(c.collectedCount(), 1);
}

}  // namespace
}  // namespace vt
