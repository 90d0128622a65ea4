/*
 * Runs the log's manager on a real data folder that each test sets through XDG_DATA_HOME, with a
 * fixed clock so that the limits on age and number can be hit exactly. Files are put in place by
 * the manager or written directly, and then the manager's answers, the decoded file and the
 * captured log lines are compared. Several tests use more than one manager on the same file: each
 * keeps what it last read or wrote, but has to notice when the file changes. The last test does
 * this on threads, with one writer and two readers.
 */
#include "records/ProcessingLogError.h"
#include "records/ProcessingLogManager.h"

#include "platform/FileIO.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace vt {
namespace {

namespace fs = std::filesystem;

// The managers that add entries get this moment as their clock, so ages are exact and don't depend
// on when the tests run.
const Date kNow = *parseISO8601("2025-03-08T12:00:00Z");

// An even n gives the decision true, logged as "archive", and an odd n gives false, logged as
// "keep". Tests that check those log lines depend on the number they pass.
ProcessingLogEntry entry(int n, Date timestamp, std::optional<std::string> messageId = std::nullopt) {
    return ProcessingLogEntry::make(UUID::random(), timestamp, std::nullopt, "sender" + std::to_string(n),
                                    EmailRecipients{{"me@example.org"}, {}, {}}, "subject " + std::to_string(n),
                                    "body " + std::to_string(n), n % 2 == 0, "because", false, std::nullopt,
                                    std::move(messageId), "llama_pipeline", std::nullopt, std::nullopt);
}

// The mask also keeps the set-user, set-group and sticky bits, so a comparison with 0600 fails if
// one of them is set. If stat fails, the zeroed struct makes the result 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Counts how often a file of a folder is opened (by anyone), from when it is made.
class OpenCounter {
public:
    // The folder is watched and not the file, because an atomic write puts a new file under the
    // name and a watch on the old one would not follow it. IN_NONBLOCK lets take() stop once no
    // event is left, where read would otherwise wait for the next.
    OpenCounter(const fs::path& dir, std::string name) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // The opens since the last call.
    int take() {
        int opens = 0;
        // The events are used in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // Events for the folder itself carry no name and have len 0. The others may be for
                // temporary files, so the name is compared; it ends at its first null byte, which
                // leaves out the padding that len includes.
                if (event->len > 0 && name_ == event->name) ++opens;
                // Events vary in size: a fixed header, then len bytes for the padded name.
                // Stepping by the header alone would land inside a name.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int fd_;
    std::string name_;
};

// Each test gets a data folder of its own, so the container starts empty.
class ProcessingLogManagerTest : public ::testing::Test {
protected:
    // The order of these members matters: env needs the folder's path, and the variable has to be
    // set during the whole life of manager.
    test::TempDir data{"data"};
    test::ScopedEnv env{"XDG_DATA_HOME", data.path().string()};
    fs::path container = data / "vellumtide";
    fs::path file = container / "processing-log.json";
    ProcessingLogManager manager{[] { return kNow; }};

    // A log written by other means (an older version, a hand edit).
    void store(const std::vector<ProcessingLogEntry>& entries) {
        fs::create_directories(container);
        test::writeTextFile(file, ProcessingLog{entries}.encoded());
    }
    // Entry i is i + 1 minutes old, so the list runs from newest to oldest. Even 600 of them reach
    // back only ten hours, far less than seven days, so the limit on number is the only one they
    // can meet.
    std::vector<ProcessingLogEntry> youngEntries(int count) {
        std::vector<ProcessingLogEntry> v;
        for (int i = 0; i < count; ++i) v.push_back(entry(i, kNow.addingTimeInterval(-60.0 * (i + 1))));
        return v;
    }
    // Reads and decodes the file itself, so that what the manager keeps in memory can't hide a
    // wrong write.
    ProcessingLog onDisk() { return ProcessingLog::decode(test::readTextFile(file)); }
};

TEST_F(ProcessingLogManagerTest, WithoutAFileReadsEmptyAndCreatesNothing) {
    test::LogCapture log;
    EXPECT_TRUE(manager.getAllEntries().empty());
    EXPECT_FALSE(manager.containsEntry("<a@b>"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(log.contains("[Vellumtide] No processing log file found, creating empty log"));
    EXPECT_TRUE(log.contains("[Vellumtide] Retrieved all entries from processing log (0 entries)"));
}

TEST_F(ProcessingLogManagerTest, FirstAdditionCreatesAPrivateFileWithThatEntry) {
    test::LogCapture log;
    auto e = entry(1, kNow.addingTimeInterval(-5));
    manager.addEntry(e);
    EXPECT_EQ(onDisk().entries, std::vector{e});
    EXPECT_EQ(modeOf(container), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    // The size in the message is compared with that of the file on disk, so it has to count the
    // encoded bytes.
    EXPECT_TRUE(log.contains("[Vellumtide] Saved processing log (1 entries, " +
                             std::to_string(fs::file_size(file)) + " bytes)"));
    EXPECT_TRUE(log.contains("[Vellumtide] Added entry to processing log (sender=sender1, decision=keep). Total entries: 1"));

    // The next addition replaces the file; the modes stay private.
    fs::permissions(file, fs::perms(0644));
    manager.addEntry(entry(2, kNow));
    // The file stood at 0644 before this addition. The new file must get 0600 and not inherit the
    // mode of the one it replaces.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(log.contains("decision=archive). Total entries: 2"));
}

TEST_F(ProcessingLogManagerTest, NewEntriesGoFirst) {
    manager.addEntry(entry(1, kNow));
    manager.addEntry(entry(2, kNow.addingTimeInterval(-100)));  // older timestamp, still first
    // Position shows the order of addition, not age. The cut to 500 takes entries from the end, so
    // it drops those added first, whatever their timestamps say.
    auto all = manager.getAllEntries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].sender, "sender2");
    EXPECT_EQ(all[1].sender, "sender1");
}

TEST_F(ProcessingLogManagerTest, AFullLogDropsItsLastEntryWithoutAPruningLine) {
    auto stored = youngEntries(500);
    store(stored);
    test::LogCapture log;
    auto e = entry(1000, kNow);
    manager.addEntry(e);
    auto all = onDisk().entries;
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front(), e);
    // With the new entry there are 501, and the last stored one, at index 499, falls out; index
    // 498 is now the end.
    EXPECT_EQ(all.back(), stored[498]);
    EXPECT_FALSE(log.contains("Pruned"));
}

TEST_F(ProcessingLogManagerTest, AnOverlongLogIsCutToTheNewest500) {
    auto stored = youngEntries(600);
    store(stored);
    // Reads return the file as it stands.
    EXPECT_EQ(manager.getAllEntries().size(), 600u);
    test::LogCapture log;
    manager.addEntry(entry(1000, kNow));
    auto all = onDisk().entries;
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all[1], stored[0]);
    EXPECT_EQ(all.back(), stored[498]);
    // Of the 600 stored entries 101 are gone, but the line counts 100. Pruning first brings the
    // old entries down to 500, and then the new entry pushes out one more, which is not logged, as
    // with a log that is just full.
    EXPECT_TRUE(log.contains("[Vellumtide] Pruned 100 old entries from processing log"));
}

TEST_F(ProcessingLogManagerTest, EntriesExactlySevenDaysOldStayAndOlderOnesGo) {
    // Seven days are 604800 seconds. The limit is inclusive: an entry of exactly that age stays,
    // and one second more removes it.
    auto atCutoff = entry(1, kNow.addingTimeInterval(-604800));
    auto secondOlder = entry(2, kNow.addingTimeInterval(-604801));
    auto young = entry(3, kNow.addingTimeInterval(-10));
    store({young, atCutoff, secondOlder});
    // Old entries are only removed when an entry is added.
    EXPECT_EQ(manager.getAllEntries().size(), 3u);

    test::LogCapture log;
    auto ancient = entry(4, kNow.addingTimeInterval(-30 * 86400.0));
    manager.addEntry(ancient);
    // The 30-day-old entry survives its own addition because pruning looks only at the entries
    // already there. The one line logged is for secondOlder.
    EXPECT_EQ(onDisk().entries, (std::vector{ancient, young, atCutoff}));
    EXPECT_TRUE(log.contains("Pruned 1 old entries"));

    // The old new entry goes at the next addition.
    auto next = entry(5, kNow);
    manager.addEntry(next);
    EXPECT_EQ(onDisk().entries, (std::vector{next, young, atCutoff}));
}

TEST_F(ProcessingLogManagerTest, KnownMessageIdsMatchExactly) {
    manager.addEntry(entry(1, kNow, "<Abc@example.org>"));
    manager.addEntry(entry(2, kNow));
    EXPECT_TRUE(manager.containsEntry("<Abc@example.org>"));
    EXPECT_FALSE(manager.containsEntry("<abc@example.org>"));
    EXPECT_FALSE(manager.containsEntry(" <Abc@example.org>"));
    // The second entry has no Message-ID. It must not count as having an empty one, or each
    // message without an id would seem known already.
    EXPECT_FALSE(manager.containsEntry(""));
}

// Returns exactly `bytes` bytes. The last copy of `unit` may be cut short, even inside a letter of
// several bytes, so a caller that needs whole letters picks a multiple of the unit's size. An
// empty unit would never end the loop.
std::string repeatedTo(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// What a message of any size leaves in the log: every text cut to its bound with its start kept
// and the marker at its end, a recipient list cut after its first recipients.
void expectBounded(const std::string& stored, const std::string& original, std::size_t maxBytes, const char* name) {
    const std::string marker(ProcessingLogEntry::kTruncationMarker);
    SCOPED_TRACE(name);
    EXPECT_LE(stored.size(), maxBytes);
    // The lower limit catches a cut that takes too much. It leaves room for the marker and for up
    // to four bytes, since a letter that straddles the cut has to go as a whole.
    EXPECT_GT(stored.size(), maxBytes - marker.size() - 4);
    // This has to be ASSERT: for a text shorter than the marker, the subtraction in the next line
    // would wrap round to a huge length.
    ASSERT_TRUE(stored.ends_with(marker)) << stored.substr(stored.size() - std::min<std::size_t>(stored.size(), 40));
    EXPECT_TRUE(original.starts_with(stored.substr(0, stored.size() - marker.size())));
}

TEST_F(ProcessingLogManagerTest, TextsOfAnySizeAreStoredBoundedWithTheirStartAndAMarker) {
    const std::string marker(ProcessingLogEntry::kTruncationMarker);
    // The text contains two-byte letters, so a cut that ignores letter boundaries can leave half
    // of one behind.
    const std::string megabyte = repeatedTo("Huge subject \u00e9t\u00e9 ", 1 << 20);
    std::vector<std::string> recipients;
    for (int i = 0; i < 5000; ++i) recipients.push_back("member" + std::to_string(i) + "@lists.example.org");

    // Built field by field: the log bounds whatever entry it is given, not only those of make().
    ProcessingLogEntry huge = entry(1, kNow);
    huge.sender = "Sender <sender@example.com> " + megabyte;
    huge.recipients = EmailRecipients{recipients, recipients, {}};
    huge.subject = megabyte;
    huge.body = repeatedTo("body text ", 1 << 20);
    huge.reasoning = megabyte;
    huge.errorOccurred = true;
    huge.errorMessage = megabyte;
    huge.messageId = "<" + megabyte + "@example.com>";
    huge.decisionSource = megabyte;
    huge.customCategory = megabyte;
    manager.addEntry(huge);

    EXPECT_LT(fs::file_size(file), 260u * 1024) << "every text whole would be about 10 MB";
    const std::vector<ProcessingLogEntry> stored = manager.getAllEntries();
    ASSERT_EQ(stored.size(), 1u);
    const ProcessingLogEntry& e = stored[0];
    expectBounded(e.sender, huge.sender, ProcessingLogEntry::kMaxFieldBytes, "sender");
    expectBounded(e.subject, huge.subject, ProcessingLogEntry::kMaxFieldBytes, "subject");
    expectBounded(e.body, huge.body, ProcessingLogEntry::kMaxBodyBytes, "body");
    expectBounded(e.reasoning.value_or(""), *huge.reasoning, ProcessingLogEntry::kMaxNoteBytes, "reasoning");
    expectBounded(e.errorMessage.value_or(""), *huge.errorMessage, ProcessingLogEntry::kMaxNoteBytes, "errorMessage");
    expectBounded(e.messageId.value_or(""), *huge.messageId, ProcessingLogEntry::kMaxFieldBytes, "messageId");
    expectBounded(e.decisionSource.value_or(""), *huge.decisionSource, ProcessingLogEntry::kMaxFieldBytes, "decisionSource");
    expectBounded(e.customCategory.value_or(""), *huge.customCategory, ProcessingLogEntry::kMaxFieldBytes, "customCategory");
    for (const auto* list : {&e.recipients.to, &e.recipients.cc}) {
        ASSERT_GT(list->size(), 10u);
        ASSERT_LT(list->size(), 300u);
        // A list is cut between addresses, never inside one here, and the marker is an element of
        // its own at the end. All elements before it must be the first recipients, unchanged and
        // in order.
        EXPECT_EQ(list->back(), marker);
        std::size_t total = 0;
        for (std::size_t i = 0; i < list->size(); ++i) {
            total += (*list)[i].size();
            if (i + 1 < list->size()) {
                EXPECT_EQ((*list)[i], recipients[i]);
            }
        }
        // The total includes the marker, so the marker has to fit within the list's limit too.
        EXPECT_LE(total, ProcessingLogEntry::kMaxRecipientListBytes);
    }
    EXPECT_TRUE(e.recipients.bcc.empty());
    EXPECT_EQ(e.errorOccurred, true);
    EXPECT_EQ(e.decision, huge.decision);

    // The message is still known by its Message-ID, and bounding again changes nothing.
    EXPECT_TRUE(manager.containsEntry(*huge.messageId));
    EXPECT_FALSE(manager.containsEntry("<other@example.com>"));
    // Entries are bounded again whenever an older file is read, so bounding a bounded entry has to
    // leave it as it is; otherwise a text could lose a little more with each pass.
    ProcessingLogEntry again = e;
    again.bound();
    EXPECT_EQ(again, e);
    // make() bounds what it builds.
    EXPECT_EQ(ProcessingLogEntry::make(UUID::random(), kNow, std::nullopt, "s", {}, megabyte, "b", false, std::nullopt,
                                       false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                  .subject,
              e.subject);

    // Texts at their bounds are stored whole.
    ProcessingLogEntry edge = entry(2, kNow);
    // The limits are inclusive: a text of exactly the maximum length gets no marker.
    edge.sender = std::string(ProcessingLogEntry::kMaxFieldBytes, 's');
    // This letter takes three bytes in UTF-8, and 999 is 333 times three, so the text ends on a
    // whole letter just below the limit of 1000.
    edge.subject = repeatedTo("\u65E5", ProcessingLogEntry::kMaxFieldBytes - 1);  // 999 bytes of whole letters
    edge.body = std::string(ProcessingLogEntry::kMaxBodyBytes, 'b');
    edge.reasoning = std::string(ProcessingLogEntry::kMaxNoteBytes, 'r');
    // Four addresses of 1000 bytes each, 4000 in all, still fit the list's limit and must stay
    // without a marker.
    edge.recipients.to = std::vector<std::string>(4, std::string(ProcessingLogEntry::kMaxFieldBytes, 't'));
    manager.addEntry(edge);
    EXPECT_EQ(manager.getAllEntries()[0], edge);
}

TEST_F(ProcessingLogManagerTest, AnOversizedEntryOfAnOlderFileIsBoundedWhenReadAndWrittenSo) {
    ProcessingLogEntry old = entry(1, kNow.addingTimeInterval(-60));
    old.subject = std::string(1 << 20, 's');
    old.recipients.to = std::vector<std::string>(5000, "member@lists.example.org");
    store({old});
    // Shows that encoding by itself cuts nothing: store() wrote the full megabyte, so the cut seen
    // below is made by the manager as it reads.
    ASSERT_GT(fs::file_size(file), 1u << 20);
    const std::vector<ProcessingLogEntry> read = manager.getAllEntries();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_LE(read[0].subject.size(), ProcessingLogEntry::kMaxFieldBytes);
    EXPECT_EQ(read[0].recipients.to.back(), ProcessingLogEntry::kTruncationMarker);
    manager.addEntry(entry(2, kNow));
    // An addition writes the whole log anew, so the old entry reaches the disk in its bounded form
    // and the file shrinks from over 1 MiB to under 16 KiB.
    EXPECT_LT(fs::file_size(file), 16u * 1024);
    EXPECT_EQ(manager.getAllEntries()[1], read[0]);
}

TEST_F(ProcessingLogManagerTest, ADamagedFileReadsEmptyAndIsKeptAsideByTheNextAddition) {
    fs::create_directories(container);
    const std::string damaged = R"({"entries": [{"id": "not a uuid"}]})";
    test::writeTextFile(file, damaged);
    {
        test::LogCapture log;
        EXPECT_TRUE(manager.getAllEntries().empty());
        EXPECT_FALSE(manager.containsEntry("<x@y>"));
        EXPECT_TRUE(log.contains("[Vellumtide] WARNING: Failed to decode processing log, recreating: "));
    }
    // Reading leaves the file alone.
    EXPECT_EQ(test::readTextFile(file), damaged);

    auto e = entry(1, kNow);
    // The addition treats the undecodable log as empty and starts a new one. The damaged bytes are
    // kept under another name, so whatever they hold can still be recovered by hand.
    manager.addEntry(e);
    EXPECT_EQ(onDisk().entries, std::vector{e});
    std::vector<fs::path> aside;
    for (const auto& item : fs::directory_iterator(container))
        if (item.path().filename().string().starts_with("processing-log.json.corrupt-")) aside.push_back(item.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readTextFile(aside[0]), damaged);
}

TEST_F(ProcessingLogManagerTest, TemporaryFilesOfKilledWritesAreRemovedAtTheWritersStart) {
    manager.addEntry(entry(1, kNow));
    // A write goes to a hidden file with this prefix and a varying ending, and is then renamed. A
    // process killed in between leaves such a file behind, which is why the contents here are
    // incomplete JSON.
    test::writeTextFile(container / ".processing-log.json.tmp-Kx81Qa", std::string(200 * 1024, '{'));
    test::writeTextFile(container / ".processing-log.json.tmp-Pq02Zz", "{\"entries\": [");
    test::LogCapture log;
    EXPECT_EQ(manager.removeAbandonedTemporaryFiles(), 2u);
    EXPECT_TRUE(log.contains("[Vellumtide] Removed 2 temporary file(s) left by interrupted writes of the processing log"));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(container)) names.push_back(e.path().filename().string());
    // Only the temporary files may go; the log itself has a name that is close to theirs and must
    // be left.
    EXPECT_EQ(names, std::vector<std::string>{"processing-log.json"});
    EXPECT_EQ(manager.getAllEntries().size(), 1u);
    EXPECT_EQ(manager.removeAbandonedTemporaryFiles(), 0u);
}

TEST_F(ProcessingLogManagerTest, FallsBackToTheApplicationSupportFolder) {
    fs::create_directories(data.path());
    // A plain file at the folder's path stops the folder from being created, and unlike a
    // permission bit this also holds for a test run as root.
    test::writeTextFile(container, "a file where the container folder should be");
    test::LogCapture log;
    manager.addEntry(entry(1, kNow));
    // The fallback folder differs from the first only in its capital letter, so this test needs a
    // file system that tells the two apart.
    EXPECT_TRUE(fs::exists(data / "Vellumtide" / "processing-log.json"));
    EXPECT_EQ(manager.getAllEntries().size(), 1u);
    EXPECT_TRUE(log.contains("[Vellumtide] App Group unavailable, falling back to Application Support"));
}

TEST_F(ProcessingLogManagerTest, WithoutAnyFolderAdditionsFailAndReadsAreEmpty) {
    fs::create_directories(data.path());
    test::writeTextFile(container, "x");
    test::writeTextFile(data / "Vellumtide", "x");
    test::LogCapture log;
    try {
        // With both folder names taken by plain files there is nowhere to write. The addition must
        // throw, so the caller learns that the entry was not kept, while the reads below only log
        // the failure and return nothing.
        manager.addEntry(entry(1, kNow));
        FAIL() << "addEntry succeeded";
    } catch (const ProcessingLogError& e) {
        EXPECT_EQ(e.errorCase(), ProcessingLogError::Case::appGroupUnavailable);
        EXPECT_EQ(e.localizedDescription(), "App Group container is not accessible");
    }
    EXPECT_TRUE(manager.getAllEntries().empty());
    EXPECT_FALSE(manager.containsEntry("<x@y>"));
    EXPECT_TRUE(log.contains("[Vellumtide] ERROR: No writable container available"));
    EXPECT_TRUE(log.contains("[Vellumtide] Failed to load processing log: App Group container is not accessible"));
}

// A manager answers from what it last read or wrote while the file is still that version, so a
// look-up per new message costs no read; any other change to the file is seen at the next call.
TEST_F(ProcessingLogManagerTest, TheFileIsReadAgainOnlyWhenItChanged) {
    manager.addEntry(entry(1, kNow, "<one@x>"));
    // Made after the first addition, so the opens of that write are not counted.
    OpenCounter opens(container, "processing-log.json");
    test::LogCapture log;
    EXPECT_TRUE(manager.containsEntry("<one@x>"));
    EXPECT_FALSE(manager.containsEntry("<two@x>"));
    EXPECT_EQ(manager.getAllEntries().size(), 1u);
    EXPECT_EQ(opens.take(), 0) << "what it wrote itself is not read back";
    // The line about loading appears even though the file was not opened: it reports an answer
    // from memory in the same way.
    EXPECT_TRUE(log.contains("[Vellumtide] Loaded processing log (1 entries)"));

    // Another manager's addition.
    ProcessingLogManager other{[] { return kNow; }};
    other.addEntry(entry(2, kNow, "<two@x>"));
    // Throws away the opens caused by the other manager, so that the next count covers only what
    // this one does.
    opens.take();
    EXPECT_TRUE(manager.containsEntry("<two@x>"));
    EXPECT_TRUE(manager.containsEntry("<one@x>"));
    // The first look-up notices the change and reads once; the second is answered from that
    // reading.
    EXPECT_EQ(opens.take(), 1);

    // A replacement of the same size ("<thr@x>" for "<two@x>"), written the way managers write.
    auto same = manager.getAllEntries();
    same[0].messageId = "<thr@x>";
    // As both ids have the same length, the new file has the size of the old one. A check that
    // compares sizes alone would go on answering from the old contents.
    writeFileAtomically(file, ProcessingLog{same}.encoded());
    EXPECT_TRUE(manager.containsEntry("<thr@x>"));
    EXPECT_FALSE(manager.containsEntry("<two@x>"));

    // A change in place, a hand edit that damages the file, and its removal.
    {
        // Appending changes the file without a rename, and the stray bracket after the document
        // makes it undecodable. The block closes the stream, so the byte is in the file before the
        // next call looks.
        std::ofstream out(file, std::ios::app);
        out << "]";
    }
    EXPECT_FALSE(manager.containsEntry("<thr@x>"));
    EXPECT_TRUE(log.contains("[Vellumtide] WARNING: Failed to decode processing log, recreating: "));
    fs::remove(file);
    EXPECT_TRUE(manager.getAllEntries().empty());

    // The writer itself builds on what another wrote since its last look.
    other.addEntry(entry(3, kNow, "<three@x>"));
    // This manager last saw no file at all. If it built on that view without looking again, it
    // would overwrite the entry the other manager has just added.
    manager.addEntry(entry(4, kNow, "<four@x>"));
    auto entries = onDisk().entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].messageId, "<four@x>");
    EXPECT_EQ(entries[1].messageId, "<three@x>");
    EXPECT_TRUE(other.containsEntry("<four@x>"));
}

// The writer's own copy of what it wrote is not read back; it must still be what the file gives
// every other manager, down to the dates' whole seconds.
TEST_F(ProcessingLogManagerTest, TheWriterSeesItsEntriesAsTheFileHoldsThem) {
    // Cutting off the fraction moves a time back to the start of its second: 0.75 seconds before
    // noon is 11:59:59.25, stored as one second before noon. In the same way, 3600.5 seconds
    // before becomes 3601.
    const Date fractional = kNow.addingTimeInterval(-0.75);
    manager.addEntry(ProcessingLogEntry::make(UUID::random(), fractional, kNow.addingTimeInterval(-3600.5), "s",
                                              EmailRecipients{}, "subject", "body", true, "because", false,
                                              std::nullopt, "<frac@x>", "llama_pipeline", std::nullopt, std::nullopt));
    // This entry has no sending date of its own and takes its timestamp, fraction included, so
    // that derived date has to lose its fraction as well.
    manager.addEntry(entry(2, fractional, "<undated@x>"));
    ProcessingLogManager reader{[] { return kNow; }};
    const auto fromFile = reader.getAllEntries();
    ASSERT_EQ(fromFile.size(), 2u);
    EXPECT_EQ(fromFile[1].timestamp, kNow.addingTimeInterval(-1));
    EXPECT_EQ(fromFile[1].dateSent, kNow.addingTimeInterval(-3601));
    // Here the writer answers from its own copy. Were that the entries as they were handed over,
    // the fractions would still be there and the two lists would differ.
    EXPECT_EQ(manager.getAllEntries(), fromFile);
}

// The agent's manager writes while the tray's and the activity view's managers read the same
// file, sharing nothing else: every read must see a whole file, and never go backwards.
TEST_F(ProcessingLogManagerTest, ReadersAlwaysSeeAWholeFileWhileTheWriterAdds) {
    store(youngEntries(300));  // big enough that a torn write would be seen
    ProcessingLogManager agent{[] { return kNow; }};
    // The readers use the default clock. That can't affect the result, because entries are dropped
    // only by an addition and these two never add.
    ProcessingLogManager tray;
    ProcessingLogManager activity;
    test::LogCapture log;
    // 300 stored and 60 added make 360, below the limit of 500, so the log only grows. The readers
    // rely on this when they count a smaller size as an error; with more than 200 additions it
    // would no longer prove one.
    constexpr int kAdditions = 60;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    auto reader = [&](ProcessingLogManager& m, const std::string& knownId) {
        std::size_t last = 0;
        while (!done.load()) {
            auto all = m.getAllEntries();
            // A file that is torn or missing reads as an empty list, so it shows up here as a size
            // below 300. A size below the last one means that the reader went back to an older
            // version.
            if (all.size() < last || all.size() < 300) ++badReads;
            last = all.size();
            // The answer doesn't matter, since the id may not have been added yet. The call puts
            // the look-up in among the other reads while the file changes.
            m.containsEntry(knownId);
        }
    };
    // std::thread copies its arguments, so the manager is passed through std::ref to make the
    // thread use this very object.
    std::thread t1(reader, std::ref(tray), "<0@x>");
    std::thread t2(reader, std::ref(activity), "<1@x>");
    for (int i = 0; i < kAdditions; ++i) agent.addEntry(entry(i, kNow, "<" + std::to_string(i) + "@x>"));
    // Must come before the joins: the readers loop until they see it, and join would otherwise
    // never return.
    done = true;
    t1.join();
    t2.join();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_FALSE(log.contains("WARNING"));
    EXPECT_FALSE(log.contains("Failed"));
    // What the agent added is seen by the others at their next read.
    EXPECT_EQ(tray.getAllEntries().size(), 300u + kAdditions);
    EXPECT_TRUE(activity.containsEntry("<" + std::to_string(kAdditions - 1) + "@x>"));
}

}  // namespace
}  // namespace vt
