/*
 * Exercises the store of archive moves and of messages waiting for a folder, using a real file in
 * a temporary folder. Tests change the store through add, addWait, remove and removeWait, then
 * compare what its readers return with what lies on disk, down to the file's mode and existence.
 * The store asks a callback for its folder, so a test can also hand it none. Encoding and decoding
 * are tried apart from the disk too, with round trips and damaged texts. The damaged and the
 * unreadable file are kept apart: one is moved out of the way, the other must stay untouched.
 */
#include "records/PendingArchiveMoves.h"

#include "fixtures/TestSupport.h"
#include "platform/Error.h"
#include "records/DecodingError.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

namespace vt {
namespace {

namespace fs = std::filesystem;

// Each call draws a fresh id, so a test keeps the object it added and compares with that instead
// of building the entry a second time. Without the rounding below, an entry read back from the
// file would differ from the one added.
ProcessingLogEntry entry(const std::string& subject) {
    // Whole seconds, as the file keeps them.
    const Date when = Date::fromTimeIntervalSince1970(std::floor(Date::now().timeIntervalSince1970()));
    return ProcessingLogEntry::make(UUID::random(), when, std::nullopt, "Shop <news@shop.example>",
                                    EmailRecipients{{"me@example.org"}, {}, {}}, subject, "Big savings", true,
                                    "Newsletter", false, std::nullopt, "<" + subject + "@shop.example>",
                                    "llama_pipeline", 90, std::nullopt);
}

// The store's callback captures this and reads dir at the time of the call. Members are built in
// the order they are declared, so dir comes first and is destroyed last.
class PendingArchiveMovesTest : public ::testing::Test {
protected:
    test::TempDir dir{"pending"};
    fs::path file = dir / "pending-archive-moves.json";
    PendingArchiveMoves moves{[this] { return std::optional<fs::path>(dir.path()); }};
    UUID alice = UUID::random(), bob = UUID::random();
};

TEST_F(PendingArchiveMovesTest, MovesAreKeptPrivatelyPerAccountUntilForgotten) {
    // The numbers after the account are the UID and the UID validity. This move and the next share
    // UID 5 under different accounts, so a store keyed by UID alone would lose one of them.
    const PendingArchiveMove first{alice, 5, 7, entry("first")};
    const PendingArchiveMove second{bob, 5, 3, entry("second")};
    const PendingArchiveMove third{alice, 9, 7, entry("third")};
    moves.add(first);
    moves.add(second);
    moves.add(third);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(moves.forAccount(alice), (std::vector{first, third}));
    EXPECT_EQ(moves.forAccount(bob), std::vector{second});

    // The same account and UID again replaces the move kept for them.
    const PendingArchiveMove again{alice, 5, 8, entry("again")};
    moves.add(again);
    // The replacement joins at the end instead of taking the old place, so third now comes first.
    // The validity changed from 7 to 8 and the move was still replaced: validity is no part of the
    // key.
    EXPECT_EQ(moves.forAccount(alice), (std::vector{third, again}));

    moves.remove(alice, 5);
    moves.remove(alice, 12345);  // nothing kept: nothing changes
    EXPECT_EQ(moves.forAccount(alice), std::vector{third});
    moves.remove(alice, 9);
    moves.remove(bob, 5);
    EXPECT_FALSE(fs::exists(file)) << "a file that holds no move goes";
    EXPECT_TRUE(moves.forAccount(alice).empty());
}

// The messages that wait for an archive folder are kept with the moves, per account, in the same
// private file, which goes once it holds neither; an account keeps its newest waits only.
TEST_F(PendingArchiveMovesTest, MessagesWaitingForAnArchiveFolderAreKeptBesideTheMoves) {
    const std::string refusal = "The server refused to create \"INBOX.Archive\": Permission denied.";
    const ArchiveFolderWait first{alice, 5, 7, entry("first"), refusal};
    const ArchiveFolderWait second{bob, 5, 3, entry("second"), refusal};
    moves.addWait(first);
    // A move among the waits checks that the two lists stay apart: forAccount must count this one
    // move and neither of the waits.
    moves.add(PendingArchiveMove{alice, 9, 7, entry("moving")});
    moves.addWait(second);
    EXPECT_EQ(moves.waitsForAccount(alice), std::vector{first});
    EXPECT_EQ(moves.waitsForAccount(bob), std::vector{second});
    EXPECT_EQ(moves.forAccount(alice).size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const ArchiveFolderWait again{alice, 5, 8, entry("again"), refusal};
    moves.addWait(again);
    EXPECT_EQ(moves.waitsForAccount(alice), std::vector{again});

    moves.remove(alice, 9);
    moves.removeWait(bob, 5);
    moves.removeWait(bob, 12345);
    // After the three removals only alice's wait for UID 5 is left, so the file has to outlive its
    // last move.
    EXPECT_TRUE(fs::exists(file)) << "alice's message still waits";
    moves.removeWait(alice, 5);
    EXPECT_FALSE(fs::exists(file));

    // Runs two past the limit: UIDs 1 and 2 are pushed out, the oldest kept is 3 and the newest is
    // the limit plus 2.
    for (std::uint32_t uid = 1; uid <= PendingArchiveMoves::kMaxWaitsPerAccount + 2; ++uid)
        moves.addWait(ArchiveFolderWait{alice, uid, 7, entry("many"), refusal});
    // Added while alice is at her limit. Both lists must come through whole, which shows that the
    // limit is counted per account and not over the file.
    moves.addWait(second);
    const auto kept = moves.waitsForAccount(alice);
    ASSERT_EQ(kept.size(), PendingArchiveMoves::kMaxWaitsPerAccount);
    EXPECT_EQ(kept.front().uid, 3u);
    EXPECT_EQ(kept.back().uid, PendingArchiveMoves::kMaxWaitsPerAccount + 2);
    EXPECT_EQ(moves.waitsForAccount(bob), std::vector{second});
}

// The subject alone is 1 MiB and the 5000 addresses of 24 bytes add 120,000 more, yet the file
// must stay below 16 KiB. The store has to cut the entry itself, since the caller hands it over
// whole.
TEST_F(PendingArchiveMovesTest, AMoveKeepsItsEntryBoundedAsTheLogWould) {
    ProcessingLogEntry huge = entry("huge");
    huge.subject = std::string(1 << 20, 's');
    huge.recipients.to = std::vector<std::string>(5000, "member@lists.example.org");
    moves.add(PendingArchiveMove{alice, 5, 7, huge});
    EXPECT_LT(fs::file_size(file), 16u * 1024);
    // The expected value comes from the entry's own bound(), so the test holds whatever the limits
    // are, as long as the store cuts in the same way.
    ProcessingLogEntry bounded = huge;
    bounded.bound();
    // Makes sure that bound() did shorten the subject; otherwise the comparison below could pass
    // with nothing cut.
    ASSERT_LE(bounded.subject.size(), ProcessingLogEntry::kMaxFieldBytes);
    EXPECT_EQ(moves.forAccount(alice), (std::vector{PendingArchiveMove{alice, 5, 7, bounded}}));
}

TEST_F(PendingArchiveMovesTest, TheFileReadsBackAsWritten) {
    // The two optional fields are set on different moves, so each is read back once with a value
    // and once without.
    PendingArchiveMove replacing{alice, 6, 7, entry("replacing")};
    replacing.replaces = UUID::random();
    PendingArchiveMove copied{bob, 8, 7, entry("copied")};
    copied.copiedTo = "INBOX.Archive";
    ProcessingLogEntry failed = entry("waiting");
    failed.errorOccurred = true;
    failed.errorMessage = "No archive folder: the server refused to create \"INBOX.Archive\": Permission denied.";
    // 4294967295 is the largest unsigned 32-bit number; passing it through a signed 32-bit integer
    // would spoil it. Its validity of 0 must survive as well and not be taken for a missing value.
    const PendingArchiveMoves::Contents kept = {
        {{alice, 4294967295u, 0, entry("last uid")}, {bob, 1, 7, entry("one")}, replacing, copied},
        {{bob, 9, 3, failed, "The server refused to create \"INBOX.Archive\": Permission denied."}}};
    EXPECT_EQ(PendingArchiveMoves::decode(PendingArchiveMoves::encode(kept)), kept);
    EXPECT_EQ(PendingArchiveMoves::decode("{\"moves\": []}"), PendingArchiveMoves::Contents{});
    // As an earlier version wrote it: no message waits.
    const PendingArchiveMoves::Contents movesOnly = {{{bob, 1, 7, entry("one")}}, {}};
    std::string earlier = PendingArchiveMoves::encode(movesOnly);
    // The writer leaves out the waiting list when it is empty, and the optional fields when a move
    // has none, so such a text keeps the earlier shape.
    EXPECT_EQ(earlier.find("waitingForArchiveFolder"), std::string::npos);
    EXPECT_EQ(earlier.find("replaces"), std::string::npos);
    EXPECT_EQ(earlier.find("copiedTo"), std::string::npos);
    EXPECT_EQ(PendingArchiveMoves::decode(earlier), movesOnly);
    // Each text must fail as a whole with DecodingError. In the one with an empty moves list, the
    // broken wait alone is enough to refuse the document.
    for (const char* damaged : {"{}", "{\"moves\": [{\"uid\": 5}]}", "{\"moves\": [{\"accountId\": \"x\", \"uid\": 5, "
                                                                      "\"uidValidity\": 1, \"entry\": {}}]}",
                                "[", "{\"moves\": [{\"accountId\": \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\", \"uid\": 0, "
                                     "\"uidValidity\": 1, \"entry\": {}}]}",
                                "{\"moves\": [], \"waitingForArchiveFolder\": [{\"uid\": 5}]}",
                                "{\"moves\": [{\"accountId\": \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\", \"replaces\": \"x\", "
                                "\"uid\": 5, \"uidValidity\": 1, \"entry\": {}}]}",
                                "{\"moves\": [{\"accountId\": \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\", \"copiedTo\": 3, "
                                "\"uid\": 5, \"uidValidity\": 1, \"entry\": {}}]}"})
        EXPECT_THROW(PendingArchiveMoves::decode(damaged), DecodingError) << damaged;
}

TEST_F(PendingArchiveMovesTest, EveryDateAnEntryHoldsReadsBack) {
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        const Date date = Date::fromTimeIntervalSince1970(edge.since1970);
        PendingArchiveMove move{alice, 5, 7, entry("edge")};
        move.entry.dateSent = date;
        // Each round uses the same account and UID, so it replaces the move of the round before
        // and exactly one is left to check.
        moves.add(move);
        const auto kept = moves.forAccount(alice);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].entry.dateSent, iso8601Rounded(date));
        EXPECT_FALSE(fs::exists(dir / "pending-archive-moves.json.corrupt")) << "nothing set aside";
        // A file set aside has more text after the word "corrupt" in its name, so the folder is
        // searched for the word.
        for (const auto& aside : fs::directory_iterator(dir.path()))
            EXPECT_EQ(aside.path().filename().string().find("corrupt"), std::string::npos) << aside.path();
    }
}

TEST_F(PendingArchiveMovesTest, ADamagedFileIsSetAsideAndReadsEmpty) {
    test::writeTextFile(file, "{\"moves\": [{\"accountId\": ");
    test::LogCapture log;
    // Here reading alone moves the damaged file away, unlike the processing log's manager, which
    // leaves that to the next addition.
    EXPECT_TRUE(moves.forAccount(alice).empty());
    EXPECT_FALSE(fs::exists(file));
    bool setAside = false;
    for (auto& e : fs::directory_iterator(dir.path()))
        setAside = setAside || e.path().filename().string().starts_with("pending-archive-moves.json.corrupt-");
    EXPECT_TRUE(setAside);
    EXPECT_TRUE(log.contains("[Vellumtide] WARNING: Failed to read the pending archive moves, setting them aside"));
    // Once the damaged file is out of the way, an addition starts a new one without any repair
    // step.
    moves.add({alice, 5, 7, entry("after")});
    EXPECT_EQ(moves.forAccount(alice).size(), 1u);
}

// A file we may replace (the folder is writable) but not read: a change written over it would
// drop every move and every waiting message it holds.
TEST_F(PendingArchiveMovesTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    moves.add({alice, 5, 7, entry("sent")});
    moves.addWait({alice, 6, 7, entry("waits"), "refused"});
    // The raw text is saved to prove later that no byte changed. Mode 0777 on the folder would let
    // another user replace the file by a rename, while 0200 on the file gives nobody read
    // permission.
    const std::string stored = test::readTextFile(file);
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(file.c_str(), 0200);
    test::LogCapture log;
    {
        const test::AsNobody nobody;
        // Each change must first know what the file holds, so all four throw when it can't be
        // read. Even a removal may not pass quietly, or the caller would think the move gone.
        // Reading reports no error to its caller: it logs a warning and returns an empty list.
        EXPECT_THROW(moves.add({bob, 9, 7, entry("new")}), Error);
        EXPECT_THROW(moves.addWait({bob, 10, 7, entry("new wait"), "refused"}), Error);
        EXPECT_THROW(moves.remove(alice, 5), Error);
        EXPECT_THROW(moves.removeWait(alice, 6), Error);
        EXPECT_TRUE(moves.forAccount(alice).empty());
    }
    EXPECT_TRUE(log.contains("[Vellumtide] WARNING: Failed to read the pending archive moves"));
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(test::readTextFile(file), stored);
    // Readable again: what it held is there, and changes go through.
    EXPECT_EQ(moves.forAccount(alice).size(), 1u);
    EXPECT_EQ(moves.waitsForAccount(alice).size(), 1u);
    moves.add({bob, 9, 7, entry("new")});
    EXPECT_EQ(moves.forAccount(alice).size(), 1u);
    EXPECT_EQ(moves.forAccount(bob).size(), 1u);
}

TEST_F(PendingArchiveMovesTest, WithoutAFolderNothingIsKept) {
    PendingArchiveMoves nowhere([] { return std::optional<fs::path>(); });
    // Without a folder, changes throw because they would be lost, while readers return empty lists
    // and the clean-up counts zero files.
    EXPECT_THROW(nowhere.add({alice, 5, 7, entry("x")}), Error);
    EXPECT_THROW(nowhere.remove(alice, 5), Error);
    EXPECT_THROW(nowhere.addWait({alice, 5, 7, entry("x"), "refused"}), Error);
    EXPECT_TRUE(nowhere.forAccount(alice).empty());
    EXPECT_TRUE(nowhere.waitsForAccount(alice).empty());
    EXPECT_EQ(nowhere.removeAbandonedTemporaryFiles(), 0u);
}

}  // namespace
}  // namespace vt
