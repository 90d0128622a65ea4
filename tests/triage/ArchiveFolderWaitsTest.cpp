// A server that will not make the archive folder, as a provider that lets nobody make folders
// runs it: Dovecot laid out below "INBOX." (Courier's layout) whose ACL refuses carol's CREATE. The
// messages decided for the archive meanwhile wait for a folder across restarts, the account's
// status telling why from each start on, and are moved once a folder exists, each once, with one
// entry each. The server is asked for the folder once for all the messages of a round, then on a
// pause that doubles up to an hour, and the first-run window's trial connects for nothing
// meanwhile.
#include "EngineHarness.h"

#include "fixtures/TestSupport.h"
#include "fixtures/TlsImapRelay.h"
#include "records/PendingArchiveMoves.h"
#include "triage/ArchiveFolderAsks.h"
#include "triage/ArchiveFolderMissing.h"
#include "triage/MonitorLoop.h"
#include "EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using test::ScriptedDecisionMaker;
using test::TlsImapRelay;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

const std::string kRefused = "No archive folder: the server refused to create \"INBOX.Archive\": [NOPERM] Permission denied";

EngineHarness::Options refusingServer(bool rawlog = false) {
    EngineHarness::Options options;
    options.server.inboxPrefixed = true;
    options.server.createRefusedFor = {"carol"};
    options.server.rawlog = rawlog;
    return options;
}

std::size_t linesWith(const std::vector<std::string>& lines, std::string_view fragment) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

TEST(ArchiveFolderWaits, AMessageDecidedWithoutAFolderIsArchivedAfterARestartOnceTheFolderExistsOnceWithOneEntry) {
    EngineHarness h(refusingServer());
    h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Weekly deals", "Big savings this week."));
    h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Flash sale", "Today only."));
    const EmailAccount carol = h.addAccount("carol", "carolpw", 1);
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Promotion")));
    h.sleeper().holdFrom(0);
    test::LogCapture log;

    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s)) << log.joined();
    for (const ProcessingLogEntry& entry : h.logEntries()) {
        EXPECT_TRUE(entry.decision);
        EXPECT_TRUE(entry.errorOccurred);
        EXPECT_TRUE(entry.errorMessage && entry.errorMessage->starts_with(kRefused)) << entry.errorMessage.value_or("");
    }
    ASSERT_TRUE(h.archiveProblemOf(carol.id));
    const std::vector<ProcessingLogEntry> failed = h.logEntries();

    // A quit and a new start while the folder is still missing: the status tells it from the start.
    h.restartAgent();
    const std::size_t sleeps = h.sleeper().delays().size();
    h.sleeper().holdFrom(sleeps);
    h.agent().startMonitoring(carol.id);
    // In the server's words (Dovecot adds how long each answer took).
    const auto refusedNow = [&] {
        const auto now = h.archiveProblemOf(carol.id);
        return now && now->starts_with("The server refused to create \"INBOX.Archive\": [NOPERM] Permission denied");
    };
    ASSERT_TRUE(test::eventually(refusedNow, 20s)) << log.joined();
    ASSERT_TRUE(h.sleeper().waitForSleeps(sleeps + 1)) << log.joined();
    EXPECT_EQ(h.server().messages("carol", "INBOX").size(), 2u);

    // Another quit; the user makes the folder in another client; the next start moves both.
    h.restartAgent();
    h.server().createMailbox("carol", "INBOX.Archive");
    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(test::eventually([&] { return h.server().messages("carol", "INBOX.Archive").size() == 2; }, 20s))
        << log.joined();
    ASSERT_TRUE(test::eventually([&] {
        const auto entries = h.logEntries();
        return std::none_of(entries.begin(), entries.end(), [](const ProcessingLogEntry& e) { return e.errorOccurred; });
    })) << log.joined();
    ASSERT_TRUE(test::eventually([&] { return !h.archiveProblemOf(carol.id); })) << log.joined();
    EXPECT_TRUE(h.server().messages("carol", "INBOX").empty());

    // One entry each, with the decision made before: the model was not asked again.
    const std::vector<ProcessingLogEntry> entries = h.logEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const ProcessingLogEntry& before : failed) {
        const auto now = std::find_if(entries.begin(), entries.end(),
                                      [&](const ProcessingLogEntry& e) { return e.messageId == before.messageId; });
        ASSERT_NE(now, entries.end()) << before.subject;
        EXPECT_TRUE(now->decision);
        EXPECT_EQ(now->reasoning, before.reasoning);
        EXPECT_EQ(now->subject, before.subject);
    }
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_EQ(h.shell().archivedCalls(), 2);
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(*folder / PendingArchiveMoves::kFileName); }));

    // Once: a later start moves nothing and writes nothing.
    h.agent().stopMonitoring(carol.id);
    h.restartAgent();
    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(carol.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(carol.id));
    h.agent().stopMonitoring(carol.id);
    EXPECT_EQ(h.logEntries().size(), 2u);
    EXPECT_EQ(h.shell().archivedCalls(), 2);
    EXPECT_EQ(h.decisions().callCount(), 2u);
}

// Five newsletters caught up while the server refuses the folder: one CREATE for all five, and
// then one on each pause, 60 s doubling to an hour, however long it lasts; the trial's moves
// meanwhile connect to nothing. A Reconnect asks again at once.
TEST(ArchiveFolderWaits, ARefusedFolderIsAskedForOnceForAllMessagesAndThenOnAPauseThatGrowsToAnHour) {
    EngineHarness h(refusingServer(true));
    for (int i = 0; i < 5; ++i)
        h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Newsletter " + std::to_string(i)));
    const EmailAccount carol = h.addAccount("carol", "carolpw", 1);
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    h.sleeper().holdFrom(0);
    test::LogCapture log;

    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 5; }, 20s)) << log.joined();
    ASSERT_TRUE(h.sleeper().waitForSleeps(1)) << log.joined();
    const auto creates = [&] { return linesWith(h.server().clientLines("carol"), " CREATE "); };
    const auto lists = [&] { return linesWith(h.server().clientLines("carol"), " LIST "); };
    EXPECT_EQ(creates(), 1u);
    // The connection's own, and the one before the CREATE.
    EXPECT_LE(lists(), 2u) << log.joined();
    const std::size_t listsBefore = lists();

    // The trial's moves while the refusal holds: no connection, the server's words.
    const std::size_t logins = linesWith(h.server().clientLines("carol"), " LOGIN ");
    for (int i = 0; i < 3; ++i) {
        const auto failure = test::failureOf<ArchiveFolderMissing>([&] { h.agent().archiveEmail(carol.id, 2); });
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->localizedDescription().starts_with(kRefused)) << failure->localizedDescription();
    }
    EXPECT_EQ(linesWith(h.server().clientLines("carol"), " LOGIN "), logins);

    const std::vector<double> pauses = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE("ask " + std::to_string(i + 2));
        ASSERT_TRUE(h.sleeper().waitForSleeps(i + 1)) << log.joined();
        EXPECT_DOUBLE_EQ(h.sleeper().delays()[i], pauses[i]);
        EXPECT_EQ(creates(), i + 1);
        h.sleeper().release();
        ASSERT_TRUE(test::eventually([&] { return creates() == i + 2; }, 20s)) << log.joined();
        EXPECT_EQ(lists(), listsBefore + i + 1);
    }
    ASSERT_TRUE(h.sleeper().waitForSleeps(pauses.size() + 1));
    EXPECT_EQ(h.sleeper().delays().size(), pauses.size() + 1) << "nothing else is tried meanwhile";
    EXPECT_EQ(h.logEntries().size(), 5u) << "nothing decided twice";
    EXPECT_EQ(h.decisions().callCount(), 5u);

    // The user's Reconnect (or the account switched off and on, which the tray forgets it for):
    // the missing folder is told again at the start, and the server is asked at once.
    const std::optional<std::string> problem = h.archiveProblemOf(carol.id);
    ASSERT_TRUE(problem);
    h.agent().stopMonitoring(carol.id);
    h.drainEvents();
    h.clearHistory();
    const std::size_t before = creates();
    h.agent().startMonitoring(carol.id);
    EXPECT_TRUE(test::eventually([&] { return creates() == before + 1; }, 20s)) << log.joined();
    h.agent().stopMonitoring(carol.id);
    h.drainEvents();
    ASSERT_FALSE(h.history().empty());
    EXPECT_TRUE(std::find(h.history().begin(), h.history().end(), TriageEvent::archiveFolder(carol.id, problem)) !=
                h.history().end());
    EXPECT_TRUE(h.archiveProblemOf(carol.id));
}

// Two messages wait for the folder; once there is one, the server refuses the move of the first
// for the moment, every time (a relay in front of Dovecot answers it so), while it takes the
// second: the second is archived at once, and the first is tried on the move's own pauses and
// recorded as failed once, with the server's words in place of the missing folder's, and tried no
// more. A refusal for good is recorded at once.
TEST(ArchiveFolderWaits, AWaitingMessageWhoseMoveTheServerRefusesIsRecordedOnceAndHoldsBackNoOther) {
    struct RefusalCase {
        const char* name;
        std::string answer;
        bool forNow;
    };
    const std::vector<RefusalCase> cases = {
        {"for the moment, every time", "NO [INUSE] Mailbox is locked by another process", true},
        {"for good", "NO [NOPERM] Permission denied", false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(refusingServer());
        TlsImapRelay relay(h.server());
        h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Weekly deals", "Big savings this week."));
        h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Flash sale", "Today only."));
        const EmailAccount carol = h.addAccountAt("127.0.0.1", relay.port(), "carol", "carolpw", 1);
        h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Promotion")));
        h.sleeper().holdFrom(0);
        test::LogCapture log;

        h.agent().startMonitoring(carol.id);
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s)) << log.joined();
        ASSERT_TRUE(h.sleeper().waitForSleeps(1)) << log.joined();
        h.server().createMailbox("carol", "INBOX.Archive");
        const std::string moveOfFirst = "UID MOVE 1 \"INBOX.Archive\"";
        relay.refuse(moveOfFirst, c.answer);
        h.drainEvents();
        h.clearHistory();
        h.sleeper().resume();

        ASSERT_TRUE(test::eventually([&] { return h.server().messages("carol", "INBOX.Archive").size() == 1; }, 20s))
            << log.joined();
        const auto recorded = [&] {
            const auto entries = h.logEntries();
            return std::any_of(entries.begin(), entries.end(), [&](const ProcessingLogEntry& e) {
                return e.subject == "Weekly deals" && e.errorMessage && e.errorMessage->find(c.answer.substr(3)) != std::string::npos;
            });
        };
        ASSERT_TRUE(test::eventually(recorded, 20s)) << log.joined();
        const int refusals = relay.refusals(moveOfFirst);
        if (c.forNow) {
            EXPECT_GE(refusals, MonitorLoop::kRefusalsBeforeFailure);
        } else {
            EXPECT_EQ(refusals, 1);
        }
        EXPECT_LE(refusals, 20);
        // Tried no more, however long it runs.
        const std::size_t sleeps = h.sleeper().delays().size();
        h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Hello", "A note from a friend."));
        h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::keep("Personal")));
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 3; }, 20s)) << log.joined();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(relay.refusals(moveOfFirst), refusals);
        EXPECT_LE(h.sleeper().delays().size(), sleeps + 1);
        h.agent().stopMonitoring(carol.id);
        h.drainEvents();

        const auto entries = h.logEntries();
        ASSERT_EQ(entries.size(), 3u);  // one each
        for (const ProcessingLogEntry& entry : entries) {
            if (entry.subject == "Flash sale") {
                EXPECT_TRUE(entry.decision);
                EXPECT_FALSE(entry.errorOccurred) << entry.errorMessage.value_or("");
            } else if (entry.subject == "Weekly deals") {
                EXPECT_TRUE(entry.decision);
                EXPECT_TRUE(entry.errorOccurred);
            }
        }
        EXPECT_EQ(h.server().messages("carol", "INBOX").size(), 2u);
        EXPECT_EQ(h.decisions().callCount(), 3u);
        EXPECT_EQ(h.shell().archivedCalls(), 1);
        std::size_t told = 0;
        for (const TriageEvent& event : h.history())
            if (const auto* error = event.as<TriageEvent::Error>(); error && error->message.starts_with("Triage failed for 'Weekly deals': "))
                ++told;
        EXPECT_EQ(told, 1u);
    }
}

}  // namespace
}  // namespace vt
