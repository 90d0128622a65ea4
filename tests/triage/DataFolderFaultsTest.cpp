// What the engine writes into the data folder, against a real Dovecot: a message whose date lies
// past what the stored files hold, and a data folder whose file system is full.
#include "EngineHarness.h"

#include "app/MenubarMenu.h"

#include "platform/FileIO.h"
#include "records/PendingArchiveMoves.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using test::ScriptedDecisionMaker;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// `DovecotServer::makeMessage` with another Date header.
std::string datedMessage(std::string_view subject, std::string_view date) {
    std::string message = DovecotServer::makeMessage(subject);
    const std::string ordinary = "Date: Mon, 01 Jan 2024 10:00:00 +0000";
    message.replace(message.find(ordinary), ordinary.size(), "Date: " + std::string(date));
    return message;
}

bool anySetAside(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) return true;
    return false;
}

// The start's connected event, then the loop's once it has caught up.
::testing::AssertionResult startAndAwaitCatchUp(EngineHarness& h, const EmailAccount& account) {
    h.agent().startMonitoring(account.id);
    if (!h.await<TriageEvent::Connected>(account.id)) return ::testing::AssertionFailure() << "never connected";
    if (!h.await<TriageEvent::Connected>(account.id)) return ::testing::AssertionFailure() << "never caught up";
    return ::testing::AssertionSuccess();
}

// The next event of `account` that tells of the message `subject`, taking every event before it.
std::optional<TriageEvent> awaitDecided(EngineHarness& h, const EmailAccount& account, std::string_view subject) {
    return h.awaitEvent([&](const TriageEvent& e) {
        const auto* decided = e.as<TriageEvent::Decided>();
        return decided && e.accountId() == account.id && decided->subject == subject;
    });
}

TEST(DataFolderFaults, AMessageDatedPastTheYear9999LeavesEveryLogReaderWithEveryEntry) {
    EngineHarness h;
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    ASSERT_TRUE(startAndAwaitCatchUp(h, alice));
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);

    // 23:30 an hour west of UTC on the last day of 9999 is the year 10000 in UTC.
    h.server().append("alice", "alicepw", "INBOX", datedMessage("From the far future", "Fri, 31 Dec 9999 23:30:00 -0100"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
    h.server().append("alice", "alicepw", "INBOX", datedMessage("An ordinary one", "Mon, 01 Jan 2024 10:00:00 +0000"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() >= 2; }, 20s));

    // Read as the tray and the Activity tab read it: managers of their own over the same file.
    ProcessingLogManager reader;
    const auto entries = reader.getAllEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subject, "An ordinary one");
    EXPECT_EQ(entries[0].dateSent.timeIntervalSince1970(), test::utcSeconds(2024, 1, 1, 10, 0, 0));
    EXPECT_EQ(entries[1].subject, "From the far future");
    EXPECT_EQ(entries[1].dateSent, entries[1].timestamp) << "a date the file cannot hold counts as none";
    // The tray's count and its menu of the newest.
    const ArchivedSummary tray = summarizeArchived(reader.getAllEntries(), Date::now());
    EXPECT_EQ(tray.count, 2);
    EXPECT_EQ(tray.recentSubjects, (std::vector<std::string>{"An ordinary one", "From the far future"}));
    EXPECT_FALSE(anySetAside(*folder));
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 2u);
    h.agent().stopMonitoring(alice.id);
}

// A file system of its own for the data folder and the settings, small enough to fill: a tmpfs
// with size= set, mounted here (as root) and unmounted at the end. It stands where a home of a
// user named Geoffrey would: every path below it holds "eof".
class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::mount("tmpfs", mountPoint_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
            const int error = errno;
            if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small file system of its own to fill";
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
        }
        mounted_ = true;
        fs::create_directories(mountPoint_ / "data");
        fs::create_directories(mountPoint_ / "config");
        dataHome_.emplace("XDG_DATA_HOME", (mountPoint_ / "data").string());
        EngineHarness::Options options;
        options.defaultsFile = mountPoint_ / "config" / "defaults.json";
        h_.emplace(options);
    }
    void TearDown() override {
        h_.reset();
        dataHome_.reset();
        if (mounted_) ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
    }

    // Writes a file until the file system has no byte left.
    void fill() {
        std::ofstream out(mountPoint_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
        out.clear();
        while (out.put('x') && out.flush()) {
        }
    }
    void makeRoom() { fs::remove(mountPoint_ / "filler"); }

    EngineHarness& h() { return *h_; }

private:
    test::TempDir mountPoint_{"geoffrey"};
    bool mounted_ = false;
    std::optional<test::ScopedEnv> dataHome_;
    std::optional<EngineHarness> h_;
};

bool holds(const std::vector<DovecotServer::StoredMessage>& messages, std::string_view subject) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const DovecotServer::StoredMessage& m) { return m.contains("Subject: " + std::string(subject)); });
}

TEST_F(FullDiskTest, AnArchiveMoveThatCannotBeRecordedIsNotMadeUntilThereIsRoomAgain) {
    // The retries of the held message wait: this test brings it along with the next delivery.
    h().sleeper().holdFrom(0);
    auto alice = h().addAccount("alice", "alicepw");
    h().decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    ASSERT_TRUE(startAndAwaitCatchUp(h(), alice));
    const auto folder = h().log().logDirectoryURL();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->string().starts_with((h().defaultsFile().parent_path().parent_path() / "data").string()));
    h().server().deliver("alice", "INBOX", DovecotServer::makeMessage("Before"));
    ASSERT_TRUE(awaitDecided(h(), alice, "Before"));
    ASSERT_TRUE(test::eventually([&] { return h().logEntries().size() == 1; }, 20s));
    const std::string logBefore = test::readTextFile(*folder / ProcessingLogManager::kFileName);

    // Filled while nothing writes: a write of the batch that ended in between (the pending move's
    // removal, the account's progress) would free room again and let the next record in.
    h().agent().stopMonitoring(alice.id);
    fill();
    ASSERT_TRUE(startAndAwaitCatchUp(h(), alice));
    test::LogCapture log;
    h().server().deliver("alice", "INBOX", DovecotServer::makeMessage("While full"));
    ASSERT_TRUE(awaitDecided(h(), alice, "While full"));
    const auto failure = h().await<TriageEvent::Error>(alice.id);
    ASSERT_TRUE(failure) << "the failure is told to the user";
    const std::string message = failure->as<TriageEvent::Error>()->message;
    EXPECT_NE(message.find("'While full' stays in the inbox"), std::string::npos) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_TRUE(log.contains("Failed to keep the archive move of UID 2")) << log.joined();
    // The account's row shows it beside its connected state.
    EXPECT_TRUE(test::eventually([&] { return h().statusOf(alice.id) == MonitoringState::Status::connected(message); }));
    // Not moved, not logged, not taken for processed; the log and the settings are whole.
    EXPECT_TRUE(holds(h().server().messages("alice", "INBOX"), "While full"));
    EXPECT_FALSE(holds(h().server().messages("alice", "Archive"), "While full"));
    EXPECT_EQ(test::readTextFile(*folder / ProcessingLogManager::kFileName), logBefore);
    EXPECT_EQ(ProcessingLogManager().getAllEntries().size(), 1u);
    EXPECT_EQ(h().storedAccount(alice.id)->lastProcessedUID, 2u);
    const auto settings = nlohmann::json::parse(test::readTextFile(h().defaultsFile()), nullptr, false);
    EXPECT_TRUE(settings.is_object() && settings.contains("vellumtide.imapAccounts")) << settings.dump();
    EXPECT_FALSE(fs::exists(*folder / PendingArchiveMoves::kFileName));

    // A new start while still full: its catch-up leaves the message where it is, as the batch did.
    h().agent().stopMonitoring(alice.id);
    h().agent().startMonitoring(alice.id);
    const auto again = h().await<TriageEvent::Error>(alice.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->as<TriageEvent::Error>()->message, message);
    ASSERT_TRUE(h().await<TriageEvent::Connected>(alice.id)) << "caught up as far as it could";
    EXPECT_TRUE(test::eventually([&] { return h().statusOf(alice.id) == MonitoringState::Status::connected(message); }));
    EXPECT_TRUE(holds(h().server().messages("alice", "INBOX"), "While full"));
    EXPECT_EQ(ProcessingLogManager().getAllEntries().size(), 1u);

    // Once there is room, the next message brings the one left behind along.
    makeRoom();
    const auto retried = std::chrono::steady_clock::now();
    h().server().deliver("alice", "INBOX", DovecotServer::makeMessage("After"));
    ASSERT_TRUE(test::eventually([&] { return h().logEntries().size() == 3; }, 90s));
    EXPECT_LT(std::chrono::steady_clock::now() - retried, 90s);
    const auto entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].subject, "After");
    EXPECT_EQ(entries[1].subject, "While full");
    EXPECT_TRUE(entries[1].decision);
    EXPECT_FALSE(entries[1].errorOccurred);
    const auto archive = h().server().messages("alice", "Archive");
    EXPECT_TRUE(holds(archive, "While full"));
    EXPECT_TRUE(holds(archive, "After"));
    EXPECT_TRUE(h().server().messages("alice", "INBOX").empty());
    EXPECT_TRUE(test::eventually([&] { return h().storedAccount(alice.id)->lastProcessedUID == 4u; }));
    EXPECT_EQ(h().shell().archivedCalls(), 3);
    // Once the batch is through: its entries are written before it ends.
    EXPECT_TRUE(test::eventually([&] { return h().statusOf(alice.id) == MonitoringState::Status::connected(); }, 20s))
        << h().statusOf(alice.id).connectedFailure().value_or("not connected");
    h().agent().stopMonitoring(alice.id);
}

// With no new mail: a message held back on a full disk is tried again on the back-off's timer,
// decided once (its decision kept for every attempt, told once), and archived and logged at the
// first attempt after there is room again, which comes within a minute.
TEST_F(FullDiskTest, AHeldMessageIsDecidedOnceAndArchivedOnTheRetryTimerOnceThereIsRoom) {
    auto alice = h().addAccount("alice", "alicepw");
    h().decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    h().sleeper().holdFrom(0);
    ASSERT_TRUE(startAndAwaitCatchUp(h(), alice));
    h().agent().stopMonitoring(alice.id);
    fill();
    ASSERT_TRUE(startAndAwaitCatchUp(h(), alice));
    h().server().deliver("alice", "INBOX", DovecotServer::makeMessage("While full"));
    ASSERT_TRUE(awaitDecided(h(), alice, "While full"));
    ASSERT_TRUE(h().await<TriageEvent::Error>(alice.id));

    // Three attempts while the disk stays full.
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(h().sleeper().waitForSleeps(attempt)) << attempt;
        h().sleeper().release();
    }
    ASSERT_TRUE(h().sleeper().waitForSleeps(4));
    EXPECT_TRUE(holds(h().server().messages("alice", "INBOX"), "While full"));
    EXPECT_EQ(ProcessingLogManager().getAllEntries().size(), 0u);

    makeRoom();
    h().sleeper().resume();
    ASSERT_TRUE(test::eventually([&] { return ProcessingLogManager().getAllEntries().size() == 1; }, 30s));
    EXPECT_TRUE(test::eventually([&] { return h().statusOf(alice.id) == MonitoringState::Status::connected(); }));
    h().agent().stopMonitoring(alice.id);
    h().drainEvents();

    const auto entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subject, "While full");
    EXPECT_TRUE(entries[0].decision);
    EXPECT_FALSE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].reasoning, "Newsletter");
    EXPECT_TRUE(holds(h().server().messages("alice", "Archive"), "While full"));
    EXPECT_TRUE(h().server().messages("alice", "INBOX").empty());
    EXPECT_EQ(h().decisions().callCount(), 1u);
    EXPECT_EQ(h().count<TriageEvent::Decided>(alice.id), 1u) << "decided once, before the attempts";
    EXPECT_EQ(h().count<TriageEvent::Error>(alice.id), 1u) << "the failure is told once";
    EXPECT_EQ(h().count<TriageEvent::Reconnecting>(alice.id), 0u);
    EXPECT_EQ(h().shell().archivedCalls(), 1);
    // Three attempts while full, the fourth after there was room: each after a wait of the
    // back-off's, none longer than a minute.
    EXPECT_EQ(h().sleeper().delays(), (std::vector<double>{2, 4, 8, 16}));
}

// The archive move of UID 1 was sent and done (the message is in Archive) but never recorded,
// and the log cannot take its entry now: the failure to write below Geoffrey's home is no
// connection failure, whatever its text holds. The account goes on monitoring without a
// reconnection, and the entry is written by the first start that has room.
TEST_F(FullDiskTest, AMoveWhoseEntryTheFullDiskRefusesCostsNoReconnection) {
    h().server().deliver("alice", "Archive", DovecotServer::makeMessage("Moved before"));
    auto alice = h().addAccount("alice", "alicepw", 1);
    const auto folder = h().log().logDirectoryURL();
    ASSERT_TRUE(folder);
    PendingArchiveMoves kept([&] { return folder; });
    const auto entry = ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "Sender", {}, "Moved before",
                                                "body", true, "Newsletter", false, std::nullopt,
                                                std::string("<moved-before@example.test>"), "llama_pipeline",
                                                std::nullopt, std::nullopt);
    kept.add({alice.id, 1, 0, entry});

    fill();
    test::LogCapture log;
    ASSERT_TRUE(startAndAwaitCatchUp(h(), alice)) << log.joined();
    EXPECT_TRUE(log.contains("Settling the archive move of UID 1 failed")) << log.joined();
    EXPECT_TRUE(log.contains("No space left on device")) << log.joined();
    EXPECT_TRUE(test::eventually([&] { return h().statusOf(alice.id) == MonitoringState::Status::connected(); }));
    h().agent().stopMonitoring(alice.id);
    h().drainEvents();
    EXPECT_EQ(h().count<TriageEvent::Reconnecting>(alice.id), 0u);
    EXPECT_EQ(kept.forAccount(alice.id).size(), 1u);

    makeRoom();
    ASSERT_TRUE(startAndAwaitCatchUp(h(), alice));
    h().agent().stopMonitoring(alice.id);
    const auto entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, entry.id);
    EXPECT_TRUE(kept.forAccount(alice.id).empty());
}

// The log file taken out of reach of its writer (a file mounted over it, as root: every rename
// onto it fails) while the archive move of a message goes through: the message is archived, its
// entry cannot be written, and it is written by the first retry after writing works again, with
// no reconnection and no new mail.
TEST(DataFolderFaults, AMovedMessageWhoseEntryTheLogRefusesGetsItAsSoonAsWritingWorks) {
    EngineHarness h;
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    h.sleeper().holdFrom(0);
    ASSERT_TRUE(startAndAwaitCatchUp(h, alice));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Logged"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    const fs::path logFile = *folder / ProcessingLogManager::kFileName;
    test::FileMountedOverItself lockedLog(logFile);
    if (!lockedLog.mounted()) GTEST_SKIP() << lockedLog.error();
    test::LogCapture log;

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Moved while the log is locked"));
    ASSERT_TRUE(test::eventually([&] { return holds(h.server().messages("alice", "Archive"), "Moved while the log is locked"); }, 20s));
    ASSERT_TRUE(h.sleeper().waitForSleeps(1));
    EXPECT_TRUE(log.contains("Failed to log processing entry")) << log.joined();
    h.sleeper().release();
    ASSERT_TRUE(h.sleeper().waitForSleeps(2)) << "tried again, and waits for the next attempt";
    EXPECT_TRUE(log.contains("Settling the archive move of UID 2 failed")) << log.joined();
    EXPECT_EQ(h.logEntries().size(), 1u);
    EXPECT_TRUE(fs::exists(*folder / PendingArchiveMoves::kFileName));

    lockedLog.unmount();
    h.sleeper().resume();
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(*folder / PendingArchiveMoves::kFileName); }));
    h.agent().stopMonitoring(alice.id);
    h.drainEvents();
    const auto entries = h.logEntries();
    EXPECT_EQ(entries[0].subject, "Moved while the log is locked");
    EXPECT_TRUE(entries[0].decision);
    EXPECT_FALSE(entries[0].errorOccurred);
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(alice.id), 0u);
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_EQ(h.shell().archivedCalls(), 2) << "told once per move";
}

}  // namespace
}  // namespace vt
