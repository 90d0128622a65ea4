/*
 * Runs the file functions on a real folder and checks what they leave on disk. Each test works in
 * a temporary folder, sets up files there, calls a function such as writeFileAtomically,
 * removeAbandonedTemporaryFiles or moveAsideCorrupt, then compares contents, modes, signatures or
 * the sorted folder listing, where a forgotten temporary file shows up as an extra name. Some
 * cases change process-wide state (umask, file-size limit, signal handling) and put it back before
 * their later checks. The NFS case runs a separate probe program under a changed environment,
 * since the lock behaviour has to differ there and not in the test process.
 */
#include "platform/FileIO.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

namespace vt {
namespace {

namespace fs = std::filesystem;

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. If stat
// fails, the failure is recorded and the zeroed struct gives 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Names with a leading dot are included, so
// hidden temporary files count.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileIO, ReaderNeverSeesAPartialFile) {
    test::TempDir dir("atomic");
    fs::path file = dir / "data.json";
    // The two versions differ in both letter and length, so a truncated or mixed read equals
    // neither: 300 KiB of 'a' fails just as a blend would.
    const std::string a(512 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    // The file has to exist before the writer starts, because the loop below treats a missing file
    // as a failure.
    writeFileAtomically(file, a);

    std::atomic<bool> done{false};
    // A failed ASSERT leaves the test early; the jthread then joins in its destructor, before the
    // flag, strings and path it refers to are destroyed.
    std::jthread writer([&] {
        for (int i = 0; i < 60; ++i) writeFileAtomically(file, i % 2 ? a : b);
        done = true;
    });
    int reads = 0;
    // Reads at least ten times even if the writer finishes first, and otherwise for as long as it
    // is writing.
    while (!done || reads < 10) {
        auto content = readFile(file);
        ASSERT_TRUE(content.has_value());
        ASSERT_TRUE(*content == a || *content == b) << "a read saw " << content->size() << " bytes";
        ++reads;
    }
    writer.join();
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(FileIO, ModeIsTheOneAskedForWhateverTheUmaskAndTheOldFile) {
    test::TempDir dir("modes");
    struct Case {
        unsigned oldMode, umask, mode;
    };
    // In each row the old mode differs from the requested one, so a mode carried over from the
    // replaced file is noticed. The first row narrows 0644 to 0600, the last widens 0600 to 0644.
    const Case cases[] = {{0644, 022, 0600}, {0600, 077, 0700}, {0666, 0, 0600}, {0600, 022, 0644}};
    for (const auto& c : cases) {
        fs::path file = dir / "f";
        test::writeTextFile(file, "old");
        // Set explicitly, since the mode a file is created with depends on the umask.
        fs::permissions(file, fs::perms(c.oldMode));
        // The umask belongs to the whole process, so it is changed for this one write and restored
        // before the checks.
        mode_t previous = ::umask(c.umask);
        writeFileAtomically(file, "new", c.mode);
        ::umask(previous);
        EXPECT_EQ(modeOf(file), c.mode) << std::oct << c.oldMode << " " << c.umask << " " << c.mode;
        EXPECT_EQ(readFile(file), "new");
        // This write replaces a file that already has the wanted mode, now under the restored
        // umask.
        writeFileAtomically(file, "again", c.mode);
        EXPECT_EQ(modeOf(file), c.mode);
    }
}

TEST(FileIO, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir("fail");
    fs::path file = dir / "keep.json";
    writeFileAtomically(file, "old content");

    // A write that runs out of room half-way (the file-size limit stands in for a full disk).
    struct sigaction ignore {}, previousAction{};
    // Growing a file past the limit raises SIGXFSZ, which by default kills the process. Ignored,
    // it lets the write return EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit previousLimit{};
    ::getrlimit(RLIMIT_FSIZE, &previousLimit);
    rlimit small = previousLimit;
    // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise the
    // soft one again afterwards.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
        writeFileAtomically(file, std::string(100000, 'x'));
        // ADD_FAILURE carries on where FAIL would return, so the limit and the signal action are
        // still restored below.
        ADD_FAILURE() << "the write should have failed";
    } catch (const FileError& e) {
        EXPECT_EQ(e.errnoValue(), EFBIG);
        EXPECT_NE(e.localizedDescription().find("keep.json"), std::string::npos);
    }
    ::setrlimit(RLIMIT_FSIZE, &previousLimit);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
    EXPECT_EQ(readFile(file), "old content");
    // A temporary file holding the part that fitted under 4096 bytes would appear here as a second
    // name.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"keep.json"});

    // The target is a folder: the rename fails, the folder and its contents stay.
    fs::create_directory(dir / "folder");
    test::writeTextFile(dir / "folder/inside", "x");
    EXPECT_THROW(writeFileAtomically(dir / "folder", "data"), FileError);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"folder", "keep.json"}));

    try {
        writeFileAtomically(dir / "missing/file", "data");
        ADD_FAILURE() << "the write should have failed";
    } catch (const FileError& e) {
        EXPECT_EQ(e.errnoValue(), ENOENT);
    }
}

// What a killed write leaves is a temporary file that nobody holds locked; a write under way
// holds its own until the rename.
TEST(FileIO, TemporaryFilesOfKilledWritesAreRemovedAndThoseOfRunningWritesKept) {
    test::TempDir dir("sweep");
    const fs::path file = dir / "log.json";
    writeFileAtomically(file, "current");
    test::writeTextFile(dir / ".log.json.tmp-Ab12Cd", std::string(300 * 1024, 'x'));  // killed mid-write
    test::writeTextFile(dir / ".log.json.tmp-Zz99Yy", "also left over");
    test::writeTextFile(dir / ".other.json.tmp-Ab12Cd", "another file's");
    test::writeTextFile(dir / "log.json.tmp-notours", "no leading dot");
    test::writeTextFile(dir / ".log.json.tmp-Em0000", "");  // a write that has not locked its file yet
    // Empty ones named by their writer: one whose writer is gone, one of this live process.
    auto gone = test::Subprocess::start({"true"});
    const pid_t gonePid = gone.pid();
    // Waiting also reaps the child; until then its pid would still exist as a zombie.
    ASSERT_TRUE(gone.wait());
    const std::string ofGone = ".log.json.tmp-" + std::to_string(gonePid) + "-Em0001";
    const std::string ofMine = ".log.json.tmp-" + std::to_string(::getpid()) + "-Em0002";
    test::writeTextFile(dir / ofGone, "");
    test::writeTextFile(dir / ofMine, "");
    const fs::path running = dir / ".log.json.tmp-Rn0000";
    // It has content, just like the leftovers above, so only the lock sets it apart.
    test::writeTextFile(running, "being written");
    // Another process holds the lock the way a writer does.
    auto holder = test::Subprocess::start({"flock", "--exclusive", "--no-fork", running.string(), "sleep", "60"});
    // Waits until the other process really has the lock. Each probe opens the file anew, and a
    // lock it happens to win goes away again with the close.
    ASSERT_TRUE(test::eventually([&] {
        const int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));

    // The three are the two unlocked files with content and the empty one named after the finished
    // process.
    EXPECT_EQ(removeAbandonedTemporaryFiles(file), 3u);
    std::vector<std::string> kept = {".log.json.tmp-Em0000", ofMine, ".log.json.tmp-Rn0000", ".other.json.tmp-Ab12Cd",
                                     "log.json", "log.json.tmp-notours"};
    // The name with this process's pid has a digit where the first entry has an 'E', so it sorts
    // ahead of it.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(namesIn(dir.path()), kept);
    EXPECT_EQ(readFile(file), "current");

    // With --no-fork the process killed here is the lock holder itself, and the kernel releases
    // the lock when it dies.
    holder.stop(SIGKILL);
    EXPECT_EQ(removeAbandonedTemporaryFiles(file), 1u);
    EXPECT_TRUE(fs::exists(dir / ofMine));
    EXPECT_FALSE(fs::exists(running));
    // A folder that does not exist counts as nothing to sweep, not as an error.
    EXPECT_EQ(removeAbandonedTemporaryFiles(dir / "missing/log.json"), 0u);
}

TEST(FileIO, SweepsBesideRunningWritesNeverMakeOneFail) {
    test::TempDir dir("sweep-race");
    const fs::path file = dir / "data.json";
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Sweeps without a pause while three threads replace the same file. Taking a temporary file
    // from under a running write would make its rename fail.
    std::thread sweeper([&] {
        while (!done) removeAbandonedTemporaryFiles(file);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 150; ++i) {
                try {
                    writeFileAtomically(file, std::string(static_cast<std::size_t>(100 + i), static_cast<char>('a' + w)));
                } catch (const FileError& e) {
                    // Caught inside the thread, because an exception leaving a thread function
                    // ends the whole program.
                    ADD_FAILURE() << e.description();
                    ++failures;
                }
            }
        });
    for (auto& t : writers) t.join();
    // Set only after the writers have finished, so sweeps run beside all 450 writes; the sweeper
    // is then joined before the folder is listed.
    done = true;
    sweeper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.json"});
}

// An NFS client emulates flock with byte-range locks: an exclusive lock needs a descriptor open
// for writing, and while the server's lock daemon is down there is none at all. Writes go ahead
// either way; the sweep takes only what it can tell from a write under way.
TEST(FileIO, WritesAndSweepsWorkWhereFlockBehavesAsOnNFS) {
    struct Row {
        const char* name;
        std::string mode;
        std::string lockError;
        std::size_t sweptOfTwo;  // a killed write's young file and its old one
    };
    const Row rows[] = {
        {"locks need write access", "", "EBADF", 2},
        {"no lock daemon", "nolockd", "ENOLCK", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir("nfs");
        test::Subprocess::Options options;
        // The environment goes to the probe's processes only; the checks made directly in this
        // test use ordinary file calls.
        options.env = test::nfsFlockEnvironment({dir.path()}, row.mode);
        const fs::path file = dir / "settings.json";
        test::writeTextFile(file, "old");

        // The shim is in force: an exclusive lock on a descriptor open for reading fails.
        auto lock = test::runCommand({VT_ATOMIC_WRITE_PROBE, "lock", file.string()}, options);
        EXPECT_EQ(lock.exitCode, 1);
        EXPECT_EQ(lock.output, row.lockError + "\n");

        auto write = test::runCommand({VT_ATOMIC_WRITE_PROBE, "write", file.string(), "new"}, options);
        EXPECT_EQ(write.exitCode, 0) << write.output;
        EXPECT_EQ(readFile(file), "new");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});

        // Both files have the same content and the same pid in their names, so age is what tells
        // them apart.
        const fs::path young = dir / ".settings.json.tmp-1-Yg0000";
        const fs::path old = dir / ".settings.json.tmp-1-Od0000";
        test::writeTextFile(young, "half a write");
        test::writeTextFile(old, "half a write");
        // The two entries are access and modification time, both set 120 seconds back.
        const timespec twoMinutesAgo[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), twoMinutesAgo, 0), 0);
        auto sweep = test::runCommand({VT_ATOMIC_WRITE_PROBE, "sweep", file.string()}, options);
        EXPECT_EQ(sweep.output, std::to_string(row.sweptOfTwo) + "\n");
        EXPECT_FALSE(fs::exists(old));
        // Where no lock can be had, the young file could belong to a running write and has to
        // stay; with a count of 2 it is gone too.
        EXPECT_EQ(fs::exists(young), row.sweptOfTwo == 1);
    }
}

TEST(FileIO, ReadFileTellsMissingFromUnreadable) {
    test::TempDir dir("read");
    EXPECT_EQ(readFile(dir / "absent"), std::nullopt);
    // A folder exists but has no bytes to read, so this is an error and not the empty optional
    // that stands for a missing file.
    EXPECT_THROW(readFile(dir.path()), FileError);
    // The length is passed because of the embedded zero byte; without it the string would end
    // after "a".
    test::writeTextFile(dir / "bytes", std::string("a\0b\xff", 4));
    EXPECT_EQ(readFile(dir / "bytes"), std::string("a\0b\xff", 4));
    test::writeTextFile(dir / "empty", "");
    EXPECT_EQ(readFile(dir / "empty"), "");
}

TEST(FileIO, SignatureNamesTheVersionAWriteLeftAndMovesWithEveryChange) {
    test::TempDir dir("sig");
    const fs::path file = dir / "log.json";
    EXPECT_FALSE(fileSignature(file));

    // The write returns the signature of what it wrote, so a caller can recognise its own version
    // later without a separate look at the file.
    const FileSignature first = writeFileAtomically(file, "one");
    EXPECT_EQ(fileSignature(file), first);
    // Same size, same second: the replacement is still another version.
    const FileSignature second = writeFileAtomically(file, "two");
    EXPECT_NE(second, first);
    EXPECT_EQ(fileSignature(file), second);

    // A change in place, as an editor might make it.
    {
        // The inner scope closes the stream, so the appended byte has reached the file before the
        // signature is taken.
        std::ofstream out(file, std::ios::app);
        out << "!";
    }
    EXPECT_NE(fileSignature(file), second);

    fs::remove(file);
    EXPECT_FALSE(fileSignature(file));
    fs::create_directory(dir / "locked");
    writeFileAtomically(dir / "locked" / "f", "x");
    // Without search permission on the folder, nobody can tell whether the file exists, so the
    // call must throw instead of reporting it as missing.
    fs::permissions(dir / "locked", fs::perms::none);
    // Root passes permission checks, so the error cannot be provoked there.
    if (::geteuid() != 0) {
        EXPECT_THROW(fileSignature(dir / "locked" / "f"), FileError);
    }
    // Restores access so that the folder's contents can be deleted again.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(FileIO, MoveAsideCorruptKeepsEveryDamagedFile) {
    test::TempDir dir("aside");
    fs::path file = dir / "defaults.json";
    test::writeTextFile(file, "first damage");
    fs::path first = moveAsideCorrupt(file);
    test::writeTextFile(file, "second damage");
    fs::path second = moveAsideCorrupt(file);

    EXPECT_FALSE(fs::exists(file));
    EXPECT_NE(first, second);
    // The stamp has one-second resolution, so two moves in the same second need the optional
    // number at the end to stay apart.
    EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(defaults\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?)")))
        << first;
    EXPECT_TRUE(std::regex_match(second.filename().string(), std::regex(R"(defaults\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?)")))
        << second;
    EXPECT_EQ(readFile(first), "first damage");
    EXPECT_EQ(readFile(second), "second damage");
    EXPECT_THROW(moveAsideCorrupt(file), FileError);
}

}  // namespace
}  // namespace vt
