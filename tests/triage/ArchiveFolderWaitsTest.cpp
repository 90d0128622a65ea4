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
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// The messages of the account that wait for an archive folder, as the data folder holds them.
std::vector<ArchiveFolderWait> waitsOf(EngineHarness& h, const UUID& accountId) {
    PendingArchiveMoves file([&h] { return h.log().logDirectoryURL(); });
    return file.waitsForAccount(accountId);
}

// Delivers the first `count` (1 or 2) of two promotions to carol's inbox, adds her account (at the
// relay's port, when given) and starts her monitor with every message decided for the archive and
// the back-off clock held: returns the account once each message is recorded as waiting for the
// folder and the loop waits on its first pause; nullopt when that does not come.
std::optional<EmailAccount> startWaiting(EngineHarness& h, std::size_t count, const TlsImapRelay* relay, const test::LogCapture& log) {
    const std::vector<std::pair<std::string, std::string>> promotions = {{"Weekly deals", "Big savings this week."},
                                                                         {"Flash sale", "Today only."}};
    for (std::size_t i = 0; i < count; ++i)
        h.server().deliver("carol", "INBOX", DovecotServer::makeMessage(promotions.at(i).first, promotions.at(i).second));
    const EmailAccount carol =
        relay ? h.addAccountAt("127.0.0.1", relay->port(), "carol", "carolpw", 1) : h.addAccount("carol", "carolpw", 1);
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Promotion")));
    h.sleeper().holdFrom(0);
    h.agent().startMonitoring(carol.id);
    if (!test::eventually([&] { return h.logEntries().size() == count; }, 20s) || !h.sleeper().waitForSleeps(1)) {
        ADD_FAILURE() << "the messages do not wait for a folder: " << log.joined();
        return std::nullopt;
    }
    return carol;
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
    const auto creates = [&] { return test::countLines(h.server().clientLines("carol"), " CREATE "); };
    const auto lists = [&] { return test::countLines(h.server().clientLines("carol"), " LIST "); };
    EXPECT_EQ(creates(), 1u);
    // The connection's own, and the one before the CREATE.
    EXPECT_LE(lists(), 2u) << log.joined();
    const std::size_t listsBefore = lists();

    // The trial's moves while the refusal holds: no connection, the server's words.
    const std::size_t logins = test::countLines(h.server().clientLines("carol"), " LOGIN ");
    for (int i = 0; i < 3; ++i) {
        const auto failure = test::failureOf<ArchiveFolderMissing>([&] { h.agent().archiveEmail(carol.id, 2); });
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->localizedDescription().starts_with(kRefused)) << failure->localizedDescription();
    }
    EXPECT_EQ(test::countLines(h.server().clientLines("carol"), " LOGIN "), logins);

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
        test::LogCapture log;
        const std::optional<EmailAccount> waiting = startWaiting(h, 2, &relay, log);
        ASSERT_TRUE(waiting);
        const EmailAccount carol = *waiting;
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

// The pauses from one ask for the folder to the next: a retry of a message between two asks (the
// loop's first retry comes after 2 s) belongs to the pause it cuts in two.
std::vector<double> fromAskToAsk(const std::vector<double>& pauses) {
    std::vector<double> asks;
    double sum = 0;
    for (double pause : pauses) {
        sum += pause;
        if (pause > 2) {
            asks.push_back(sum);
            sum = 0;
        }
    }
    return asks;
}

// Whatever ends a round in which the folder is still missing puts the next ask off on its pause,
// which doubles from a minute to an hour: a round that asked nothing, or broke off before it
// could, leaves no ask due behind it (the loop would go round at once, again and again). A CREATE
// refused for the moment, every time, is the messages' own failure once it was refused so three
// times over ten minutes: each is recorded with the server's words and waits no more.
TEST(ArchiveFolderWaits, ARoundThatEndsWithTheFolderStillMissingPutsTheNextAskOffWhateverEndedIt) {
    struct RoundCase {
        const char* name;
        std::string command;  // what the relay refuses from the first ask that is due on
        std::string answer;
        bool recorded;        // the refusal is the message's: recorded as failed in the end
        bool reconnects = false;
        bool dataFolderFull = false;
    };
    const std::vector<RoundCase> cases = {
        {"CREATE refused for the moment", "CREATE \"INBOX.Archive\"", "NO [UNAVAILABLE] Try again later", true},
        {"SELECT refused", "SELECT \"INBOX\"", "NO [INUSE] Mailbox is locked", false, true},
        {"the waiting message's summary refused", "UID FETCH 1 *", "NO [SERVERBUG] Internal error occurred", true},
        {"the data folder takes nothing", "", "", false, false, true},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(refusingServer(true));
        TlsImapRelay relay(h.server());
        test::LogCapture log;
        const std::optional<EmailAccount> waiting = startWaiting(h, 1, &relay, log);
        ASSERT_TRUE(waiting);
        const EmailAccount carol = *waiting;
        EXPECT_DOUBLE_EQ(h.sleeper().delays()[0], ArchiveFolderAsks::kFirstPauseSeconds);
        std::optional<test::FileMountedOverItself> full;
        if (c.dataFolderFull) {
            const auto folder = h.log().logDirectoryURL();
            ASSERT_TRUE(folder);
            full.emplace(*folder / PendingArchiveMoves::kFileName);
            if (!full->mounted()) {
                std::cout << "[ SKIPPED ROW ] " << c.name << ": " << full->error() << "\n";
                continue;
            }
        } else {
            relay.refuse(c.command, c.answer);
        }
        const auto recorded = [&] {
            const auto entries = h.logEntries();
            return entries.size() == 1 && entries[0].errorMessage &&
                   entries[0].errorMessage->find(c.answer.substr(3)) != std::string::npos;
        };
        constexpr std::size_t kRounds = 8;
        for (std::size_t round = 0; round < kRounds && !(c.recorded && recorded()); ++round) {
            h.sleeper().release();
            // The next pause, or, once the message is recorded, nothing more to come back for.
            const bool next = test::eventually(
                [&] { return h.sleeper().delays().size() >= round + 2 || (c.recorded && recorded()); }, 20s);
            EXPECT_TRUE(next) << log.joined();
            if (!next) break;
        }
        const std::vector<double> pauses = h.sleeper().delays();
        for (std::size_t i = 0; i < pauses.size(); ++i) EXPECT_GE(pauses[i], 1.0) << "pause " << i;
        if (c.reconnects) {
            // The SELECT breaks the session off: the reconnect back-off is the pause, and it only grows.
            for (std::size_t i = 2; i < pauses.size(); ++i) EXPECT_GE(pauses[i], pauses[i - 1]) << "pause " << i;
            EXPECT_EQ(pauses.back(), MonitorLoop::kMaxBackoffSeconds);
        } else {
            // From ask to ask (a short retry of the message in between is part of the pause), the
            // pause doubles from a minute up to the hour.
            const std::vector<double> asks = fromAskToAsk(pauses);
            ASSERT_GE(asks.size(), 3u);
            for (std::size_t i = 1; i < asks.size(); ++i)
                EXPECT_DOUBLE_EQ(asks[i], std::min(asks[i - 1] * 2, ArchiveFolderAsks::kLongestPauseSeconds)) << "ask " << i;
        }
        const std::size_t creates = test::countLines(h.server().clientLines("carol"), " CREATE ") + relay.refusals(c.command);
        EXPECT_LE(creates, pauses.size() + 1) << log.joined();
        if (c.recorded && recorded()) {
            EXPECT_GE(relay.refusals(c.command), MonitorLoop::kRefusalsBeforeFailure);
            EXPECT_TRUE(test::eventually([&] { return waitsOf(h, carol.id).empty(); }));
            // Nothing waits for a folder any more: no ask comes back.
            const std::size_t sleeps = h.sleeper().delays().size();
            const int refusals = relay.refusals(c.command);
            h.sleeper().release();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(relay.refusals(c.command), refusals);
            EXPECT_LE(h.sleeper().delays().size(), sleeps + 1);
        } else if (c.recorded) {
            ADD_FAILURE() << "not recorded with the server's words: " << log.joined();
        } else {
            EXPECT_EQ(waitsOf(h, carol.id).size(), 1u) << log.joined();
            EXPECT_TRUE(h.logEntries()[0].errorMessage->starts_with(kRefused)) << h.logEntries()[0].errorMessage.value_or("");
        }
        h.agent().stopMonitoring(carol.id);
        EXPECT_EQ(h.server().messages("carol", "INBOX").size(), 1u);
        EXPECT_EQ(h.decisions().callCount(), 1u);
    }
}

// An ask for the folder that the server refuses moves nothing: it leaves no record of a move
// behind, so a message the user deletes meanwhile is never taken for one archived.
TEST(ArchiveFolderWaits, AMessageDeletedWhileItWaitsIsNeverRecordedAsArchived) {
    EngineHarness h(refusingServer(true));
    test::LogCapture log;
    const std::optional<EmailAccount> waiting = startWaiting(h, 2, nullptr, log);
    ASSERT_TRUE(waiting);
    const EmailAccount carol = *waiting;
    const auto creates = [&] { return test::countLines(h.server().clientLines("carol"), " CREATE "); };
    ASSERT_EQ(creates(), 1u);
    // The ask that is due, refused again.
    h.sleeper().release();
    ASSERT_TRUE(test::eventually([&] { return creates() == 2; }, 20s)) << log.joined();
    ASSERT_TRUE(h.sleeper().waitForSleeps(2)) << log.joined();
    h.agent().stopMonitoring(carol.id);

    // The user deletes one in another client; a new start.
    h.server().expunge("carol", "INBOX", "Weekly deals");
    h.restartAgent();
    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(carol.id)) << log.joined();
    // The other still waits: the new start asks for the folder again.
    EXPECT_TRUE(test::eventually([&] { return creates() == 3; }, 20s)) << log.joined();
    h.agent().stopMonitoring(carol.id);
    const auto waits = waitsOf(h, carol.id);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].failedEntry.subject, "Flash sale");

    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const ProcessingLogEntry& entry : entries) {
        SCOPED_TRACE(entry.subject);
        EXPECT_TRUE(entry.errorOccurred);
        EXPECT_TRUE(entry.errorMessage && entry.errorMessage->starts_with(kRefused)) << entry.errorMessage.value_or("");
    }
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    EXPECT_EQ(countLines(log, "was done — recording it"), 0u) << log.joined();
    EXPECT_EQ(h.server().messages("carol", "INBOX").size(), 1u);
    EXPECT_TRUE(h.server().messages("carol", "INBOX.Archive").empty());
    EXPECT_EQ(h.decisions().callCount(), 2u);
}

// A folder list the server refuses for the moment, when the ask for a folder is due, is a refusal
// for the moment: every message keeps waiting, and once a folder exists each is moved, once, with
// one entry.
TEST(ArchiveFolderWaits, AListRefusedForTheMomentKeepsEveryMessageWaitingUntilTheFolderExists) {
    EngineHarness h(refusingServer());
    TlsImapRelay relay(h.server());
    test::LogCapture log;
    const std::optional<EmailAccount> waiting = startWaiting(h, 2, &relay, log);
    ASSERT_TRUE(waiting);
    const EmailAccount carol = *waiting;
    const std::string list = "LIST *";
    relay.refuse(list, "NO [UNAVAILABLE] Try again later");
    h.sleeper().release();
    ASSERT_TRUE(test::eventually([&] { return relay.refusals(list) >= 1; }, 20s)) << log.joined();
    EXPECT_TRUE(h.sleeper().waitForSleeps(2)) << log.joined();
    EXPECT_EQ(waitsOf(h, carol.id).size(), 2u) << log.joined();
    for (const ProcessingLogEntry& entry : h.logEntries())
        EXPECT_TRUE(entry.errorMessage && entry.errorMessage->starts_with(kRefused)) << entry.errorMessage.value_or("");

    relay.refuse(list, "");
    h.server().createMailbox("carol", "INBOX.Archive");
    h.sleeper().resume();
    ASSERT_TRUE(test::eventually([&] { return h.server().messages("carol", "INBOX.Archive").size() == 2; }, 20s))
        << log.joined();
    ASSERT_TRUE(test::eventually([&] {
        const auto entries = h.logEntries();
        return std::none_of(entries.begin(), entries.end(), [](const ProcessingLogEntry& e) { return e.errorOccurred; });
    })) << log.joined();
    h.agent().stopMonitoring(carol.id);
    EXPECT_EQ(h.logEntries().size(), 2u);
    EXPECT_TRUE(h.server().messages("carol", "INBOX").empty());
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_EQ(h.shell().archivedCalls(), 2);
}

// A waiting message's move cut short once its COPY was made (a server without MOVE refuses the
// flag for the moment), and a quit before the retry: the message keeps waiting, and the next
// start's move only flags and expunges it. One copy in the folder, one entry, one decision.
TEST(ArchiveFolderWaits, AWaitingMoveCutShortAfterItsCopyIsFinishedAfterARestartWithoutASecondCopy) {
    EngineHarness::Options options = refusingServer(true);
    options.server.advertiseMove = false;
    EngineHarness h(std::move(options));
    TlsImapRelay relay(h.server());
    test::LogCapture log;
    const std::optional<EmailAccount> waiting = startWaiting(h, 1, &relay, log);
    ASSERT_TRUE(waiting);
    const EmailAccount carol = *waiting;
    h.server().createMailbox("carol", "INBOX.Archive");
    const std::string flag = "UID STORE*";
    relay.refuse(flag, "NO [UNAVAILABLE] Try again later");
    h.sleeper().release();
    ASSERT_TRUE(test::eventually([&] { return relay.refusals(flag) == 1; }, 20s)) << log.joined();
    ASSERT_TRUE(h.sleeper().waitForSleeps(2)) << log.joined();
    ASSERT_EQ(h.server().messages("carol", "INBOX.Archive").size(), 1u);
    EXPECT_EQ(waitsOf(h, carol.id).size(), 1u);

    h.restartAgent();
    relay.refuse(flag, "");
    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(test::eventually([&] { return h.server().messages("carol", "INBOX").empty(); }, 20s)) << log.joined();
    ASSERT_TRUE(test::eventually([&] {
        const auto entries = h.logEntries();
        return entries.size() == 1 && !entries[0].errorOccurred;
    })) << log.joined();
    h.agent().stopMonitoring(carol.id);
    EXPECT_EQ(h.server().messages("carol", "INBOX.Archive").size(), 1u);
    EXPECT_EQ(test::countLines(h.server().clientLines("carol"), " UID COPY "), 1u);
    EXPECT_TRUE(waitsOf(h, carol.id).empty());
    EXPECT_EQ(h.decisions().callCount(), 1u);
}

// The wait is on disk before anything that takes its place goes: when the data folder takes the
// wait of a message that found no folder, none is recorded for it and the decision is held; once
// it takes it, the message waits, and once a folder exists, it is moved.
TEST(ArchiveFolderWaits, AWaitTheDataFolderCannotTakeHoldsTheMessageUntilItCan) {
    EngineHarness::Options options;
    options.server.inboxPrefixed = true;
    EngineHarness h(options);
    TlsImapRelay relay(h.server());
    h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("Weekly deals", "Big savings this week."));
    const EmailAccount carol = h.addAccountAt("127.0.0.1", relay.port(), "carol", "carolpw", 1);
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Promotion")));
    const auto folder = h.log().logDirectoryURL();
    ASSERT_TRUE(folder);
    const fs::path pendingFile = *folder / PendingArchiveMoves::kFileName;
    fs::create_directories(*folder);
    test::writeTextFile(pendingFile, "{\"moves\": []}");
    // From the refusal of the CREATE on, the file takes no change (it reads as before).
    std::mutex mutex;
    std::optional<test::FileMountedOverItself> full;
    relay.beforeRefusal([&](const std::string&) {
        std::lock_guard lock(mutex);
        if (!full) full.emplace(pendingFile);
    });
    const std::string create = "CREATE \"INBOX.Archive\"";
    relay.refuse(create, "NO [NOPERM] Permission denied");
    h.sleeper().holdFrom(0);
    test::LogCapture log;

    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(1)) << log.joined();
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(full);
        if (!full->mounted()) GTEST_SKIP() << full->error();
        full->unmount();
    }
    h.sleeper().resume();
    ASSERT_TRUE(test::eventually([&] { return waitsOf(h, carol.id).size() == 1; }, 20s))
        << log.joined();
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s)) << log.joined();
    h.agent().stopMonitoring(carol.id);

    h.restartAgent();
    relay.refuse(create, "");
    h.server().createMailbox("carol", "INBOX.Archive");
    h.agent().startMonitoring(carol.id);
    ASSERT_TRUE(test::eventually([&] { return h.server().messages("carol", "INBOX.Archive").size() == 1; }, 20s))
        << log.joined();
    ASSERT_TRUE(test::eventually([&] {
        const auto entries = h.logEntries();
        return entries.size() == 1 && !entries[0].errorOccurred;
    })) << log.joined();
    h.agent().stopMonitoring(carol.id);
    EXPECT_TRUE(h.server().messages("carol", "INBOX").empty());
    EXPECT_EQ(h.decisions().callCount(), 1u);
}

}  // namespace
}  // namespace vt
