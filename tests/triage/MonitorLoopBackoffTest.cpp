// The monitor loop against the scripted peer and a fake clock: the reconnection timing of a
// server that hangs up and then stays unreachable, a mailbox renumbered while watched, and a
// server that tells no UIDNEXT, which is no renumbering.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "triage/IMAPClient.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

namespace vt {
namespace {

using test::EngineHarness;
using test::kGreeting;
using test::kList;
using test::kLogin;
using namespace std::chrono_literals;

// The command connection: log in, list, SELECT for the IDLE start, LOGOUT at the first reconnect.
const std::string kCommandScript = kGreeting + kLogin + kList + test::selectInbox(9, 8) + test::kLogout;
// The IDLE connection: accepted, then the server hangs up.
const std::string kIdleScript = test::idleStart(9, 8) + "X\n";

TEST(MonitorLoopBackoff, UnreachableServerBacksOffToSixtySecondsWithoutEnd) {
    constexpr std::size_t kRefused = 40;  // reconnection attempts the peer refuses
    std::vector<std::string> scripts = {kCommandScript, kIdleScript};
    for (std::size_t i = 0; i < kRefused; ++i) scripts.push_back("X\n");
    test::PeerWorld world(scripts, 9);
    auto& [peer, trust, h, account] = world;
    // One wait per refused attempt; the one after the last is held until the stop.
    h.sleeper().holdFrom(kRefused);

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(kRefused + 1, 30s));
    ASSERT_TRUE(peer.waitForScripts(scripts.size(), 10s));

    std::vector<double> expected = {2, 4, 8, 16, 32};
    expected.resize(kRefused + 1, 60);
    EXPECT_EQ(h.sleeper().delays(), expected);
    EXPECT_EQ(h.statusOf(account.id), MonitoringState::Status::reconnecting(static_cast<int>(kRefused + 1)));

    h.agent().stopMonitoring(account.id);
    h.drainEvents();
    const auto& events = h.history();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], TriageEvent::connected(account.id));
    EXPECT_EQ(events[1], TriageEvent::connected(account.id));
    EXPECT_EQ(events[2], TriageEvent::disconnected(account.id, "Server closed connection"));
    // Per refused attempt: reconnecting n, "Reconnect failed: ...", then the failed IDLE start.
    std::size_t at = 3;
    for (int attempt = 1; attempt <= static_cast<int>(kRefused); ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_LT(at + 2, events.size());
        EXPECT_EQ(events[at], TriageEvent::reconnecting(account.id, attempt));
        auto* failed = events[at + 1].as<TriageEvent::Error>();
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->message.starts_with("Reconnect failed: ")) << failed->message;
        EXPECT_EQ(events[at + 2], TriageEvent::error(account.id, "Not connected to IMAP server"));
        at += 3;
    }
    // The held wait was cut short by the stop: no reconnect, nothing after the stop's own event.
    ASSERT_EQ(events.size(), at + 2);
    EXPECT_EQ(events[at], TriageEvent::reconnecting(account.id, static_cast<int>(kRefused + 1)));
    EXPECT_EQ(events[at + 1], TriageEvent::disconnected(account.id));
    EXPECT_FALSE(h.agent().isMonitoring(account.id));
    EXPECT_EQ(peer.connectionCount(), scripts.size());
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// A server that answers a byte at a time, every time: the reply to the SELECT that starts the
// watch, then the greeting of the reconnection. Each is given up once it brought under a KiB in the
// read time-out, though bytes keep coming, and the loop backs off (2 s, then 4 s) as it does for a
// server gone silent.
TEST(MonitorLoopBackoff, AnAnswerTrickledAByteAtATimeIsGivenUpAndTheLoopBacksOff) {
    // Each trickle would last two minutes.
    const std::string trickledSelect = "P: 40 * OK [UIDVALIDITY 7] " + std::string(3000, 'v') + "\n";
    const std::string trickledGreeting = "P: 40 * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] " + std::string(3000, 'g') + "\n";
    const std::vector<std::string> scripts = {
        kGreeting + kLogin + kList + "C: $ SELECT \"INBOX\"\nQ\n" + trickledSelect,
        "Q\n" + trickledGreeting,
    };
    EngineHarness::Options options = test::PeerWorld::withoutDovecot();
    options.makeClient = [](const std::string& host, std::uint16_t port) {
        MailServerSession::Options session;
        session.timeouts.read = 2s;
        return std::make_shared<IMAPClient>(host, port, session);
    };
    test::PeerWorld world(scripts, 9, options);
    auto& [peer, trust, h, account] = world;
    h.sleeper().holdFrom(1);  // the second wait is held until the stop

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(2, 40s));
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2, 4}));
    EXPECT_EQ(h.statusOf(account.id), MonitoringState::Status::reconnecting(2));

    h.agent().stopMonitoring(account.id);
    h.drainEvents();
    const auto& events = h.history();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], TriageEvent::connected(account.id));
    EXPECT_EQ(events[1], TriageEvent::error(account.id, "The operation timed out"));
    EXPECT_EQ(events[2], TriageEvent::reconnecting(account.id, 1));
    EXPECT_EQ(events[3], TriageEvent::error(account.id, "Reconnect failed: The operation timed out"));
    EXPECT_EQ(events[4], TriageEvent::error(account.id, "Not connected to IMAP server"));
    EXPECT_EQ(events[5], TriageEvent::reconnecting(account.id, 2));
    EXPECT_EQ(events[6], TriageEvent::disconnected(account.id));
    EXPECT_EQ(peer.connectionCount(), scripts.size());
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

std::string connectScript() { return kGreeting + kLogin + kList; }

std::string idleScript(int uidNext, const std::string& whileIdle) { return test::idleStart(uidNext, 2) + whileIdle; }

// The server renumbers INBOX while it is watched (seen at the SELECT after a new-mail notice),
// then the connection drops and two messages arrive before the reconnection. The renumbered
// inbox is searched once for what arrived since the last sync (nothing), the mark starts again
// from the new numbering once, and the catch-up after reconnecting takes the two.
TEST(MonitorLoopRenumbering, RenumberingSeenUnderIdleIsNotTakenForASecondOneAfterReconnecting) {
    std::vector<std::string> scripts = {
        connectScript() + test::selectInbox(9, 2, 7) + test::selectInbox(3, 2, 8) +
            "C: $ UID SEARCH SINCE *\n"
            "S: * SEARCH\n"
            "S: $ OK Search completed\n" +
            test::kLogout,
        idleScript(9, "S: * 3 EXISTS\nW: 300\nX\n"),
        connectScript() + test::selectInbox(5, 2, 8) +
            "C: $ UID FETCH 3:4 *\n"
            "S: $ OK Fetch completed\n"
            "W: 2000\n",
        idleScript(5, "W: 2000\n"),
    };
    test::PeerWorld world(scripts, 9);
    auto& [peer, trust, h, account] = world;
    h.sleeper().holdFrom(1);  // the reconnection after the drop goes; later ones wait for the stop
    test::LogCapture log;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return log.contains("Catch-up: found 0 email(s) in UID range 3-4"); }, 15s));
    EXPECT_EQ(test::countLines(log, "Mailbox UIDs were renumbered"), 1u);
    EXPECT_EQ(h.defaults().integerValue(MonitorLoop::uidValidityKey(account.id)), 8);
    h.agent().stopMonitoring(account.id);
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// Courier's answer to a SELECT or EXAMINE of INBOX: `exists` messages, a UIDVALIDITY and no
// UIDNEXT; then the STATUS (UIDNEXT) the client asks, answered with `uidNext`, or refused, after
// which a full inbox is asked for its highest UID (`uidNext` - 1 in these scripts).
std::string courierSelect(const std::string& verb, int exists, int uidNext, bool statusAnswered) {
    std::string out = "C: $ " + verb + " \"INBOX\"\n"
                      "S: * FLAGS (\\Draft \\Answered \\Flagged \\Deleted \\Seen \\Recent)\n"
                      "S: * " + std::to_string(exists) + " EXISTS\n"
                      "S: * 0 RECENT\n"
                      "S: * OK [UIDVALIDITY 797522488] Ok\n"
                      "S: $ OK [" + (verb == "SELECT" ? "READ-WRITE" : "READ-ONLY") + "] Ok\n"
                      "C: $ STATUS \"INBOX\" (UIDNEXT)\n";
    if (statusAnswered)
        return out + "S: * STATUS \"INBOX\" (UIDNEXT " + std::to_string(uidNext) + ")\nS: $ OK STATUS Completed.\n";
    out += "S: $ NO Error in IMAP command received by server.\n";
    if (exists > 0)
        out += "C: $ UID FETCH * (UID)\n"
               "S: * " + std::to_string(exists) + " FETCH (UID " + std::to_string(uidNext - 1) + ")\n"
               "S: $ OK FETCH completed.\n";
    return out;
}

// UID `uid`, the only message of the inbox, fetched, decided and moved to the archive.
std::string courierArchiving(int uid) {
    const std::string u = std::to_string(uid);
    const std::string raw = "Subject: Message " + u + "\r\nMessage-ID: <m" + u + "@shop.example>\r\n\r\nHello.\r\n";
    return "C: $ UID FETCH " + u + " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n"
           "S: * 1 FETCH (UID " + u + " FLAGS () INTERNALDATE \"01-Mar-2024 10:00:00 +0000\" RFC822.SIZE " +
           std::to_string(raw.size()) + " ENVELOPE (NIL \"Message " + u +
           "\" ((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<m" + u + "@shop.example>\"))\n"
           "S: $ OK FETCH completed.\n"
           "C: $ UID FETCH " + u + " (UID BODY.PEEK[])\n"
           "S: * 1 FETCH (UID " + u + " BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw + ")\r\n") + "\n"
           "S: $ OK FETCH completed.\n"
           "C: $ UID MOVE " + u + " \"Archive\"\n"
           "S: * OK [COPYUID 9 " + u + " " + u + "] Moved\n"
           "S: * 1 EXPUNGE\n"
           "S: $ OK MOVE completed.\n";
}

// A server that tells no UIDNEXT in its SELECT answer, as Courier, whose STATUS tells it or is
// refused. The account's mark is 6 and UID 6 is in the inbox: it is decided and archived; the
// notice that follows finds the inbox empty, the next one finds UID 7, which is archived too; the
// watch then drops, and the reconnection finds the inbox empty again. Neither empty inbox is
// taken for a renumbered one, no message is fetched twice (the peer fails on any fetch it was
// not scripted for), no range runs backwards, and the stored progress never goes back.
TEST(MonitorLoopRenumbering, ASelectWithoutUidNextIsNoRenumberingOnAnEmptyOrAFullInboxBeforeAndAfterAMove) {
    for (const bool statusAnswered : {true, false}) {
        SCOPED_TRACE(statusAnswered ? "STATUS tells UIDNEXT" : "STATUS refused");
        const std::vector<std::string> scripts = {
            connectScript() + courierSelect("SELECT", 1, 7, statusAnswered) + courierArchiving(6) +
                courierSelect("SELECT", 0, 7, statusAnswered) + courierSelect("SELECT", 1, 8, statusAnswered) +
                courierArchiving(7) + test::kLogout,
            kGreeting + kLogin + courierSelect("EXAMINE", 1, 7, statusAnswered) +
                "C: $ IDLE\n"
                "S: + idling\n"
                "S: * 1 EXPUNGE\n"
                "S: * 0 EXISTS\n"
                "S: * 1 EXISTS\n"
                "X\n",
            connectScript() + courierSelect("SELECT", 0, 8, statusAnswered) + "T: $ LOGOUT\nE\n",
            kGreeting + kLogin + courierSelect("EXAMINE", 0, 8, statusAnswered) +
                "C: $ IDLE\n"
                "S: + idling\n"
                "C: DONE\n"
                "S: $ OK Idle completed\n"
                "E\n",
        };
        test::PeerWorld world(scripts, 6);
        auto& [peer, trust, h, account] = world;
        h.defaults().setInteger(MonitorLoop::uidValidityKey(account.id), 797522488);
        h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));
        test::LogCapture log;

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(test::eventually([&] { return log.contains("Reconnected successfully"); }, 20s)) << log.joined();
        ASSERT_TRUE(test::eventually([&] { return log.contains("Monitoring started, uidNext=8, lastUID=8"); })) << log.joined();
        ASSERT_TRUE(test::eventually([&] {
            h.drainEvents();
            return h.count<TriageEvent::Connected>(account.id) == 3;
        }));
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        EXPECT_EQ(test::countLines(log, "renumbered"), 0u) << log.joined();
        EXPECT_TRUE(log.contains("Monitoring started, uidNext=7, lastUID=6")) << log.joined();
        EXPECT_TRUE(log.contains("No new UIDs (uidNext=7, lastUID=7)")) << log.joined();
        EXPECT_TRUE(log.contains("fetching UIDs 7-7")) << log.joined();
        const std::regex range(R"(UIDs? (?:range )?(\d+)-(\d+))");
        for (const std::string& line : log.lines()) {
            std::smatch m;
            if (std::regex_search(line, m, range)) {
                EXPECT_LE(std::stoul(m[1]), std::stoul(m[2])) << line;
            }
        }
        std::vector<std::string> subjects;
        for (const auto& entry : h.logEntries()) {
            EXPECT_TRUE(entry.decision) << entry.subject;
            EXPECT_FALSE(entry.errorOccurred) << entry.subject;
            subjects.push_back(entry.subject);
        }
        EXPECT_EQ(subjects, (std::vector<std::string>{"Message 7", "Message 6"}));
        EXPECT_EQ(h.decisions().callCount(), 2u);
        EXPECT_EQ(h.shell().archivedCalls(), 2);
        EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 8u);
        EXPECT_EQ(h.defaults().integerValue(MonitorLoop::uidValidityKey(account.id)), 797522488);
        EXPECT_TRUE(peer.waitForScripts(4));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// `date` as IMAP writes an INTERNALDATE ("01-Mar-2024 10:00:00 +0000"), or with `dayOnly` the day
// of a SEARCH ("1-Mar-2024"), in UTC.
std::string renumberingImapDate(Date date, bool dayOnly = false) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char out[48];
    if (dayOnly)
        std::snprintf(out, sizeof out, "%d-%s-%d", utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900);
    else
        std::snprintf(out, sizeof out, "%02d-%s-%d %02d:%02d:%02d +0000", utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out;
}

std::string renumberingSummary(int sequence, int uid, const std::string& internalDate, const std::string& messageId) {
    return "S: * " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) + " FLAGS () INTERNALDATE \"" + internalDate +
           "\" ENVELOPE (NIL \"Dated " + messageId + "\" ((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<" +
           messageId + "@shop.example>\"))\n";
}

std::string renumberingRawReply(int sequence, int uid, const std::string& messageId) {
    const std::string raw = "Subject: Dated " + messageId + "\r\nMessage-ID: <" + messageId + "@shop.example>\r\n\r\nHello.\r\n";
    return "C: $ UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])\n"
           "S: * " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw + ")\r\n") + "\n"
           "S: $ OK Fetch completed\n";
}

// A message dated in 2099 (an import tool's wrong date) is taken into account; then the server
// renumbers INBOX, and one message arrives under the new numbering. The progress date is no later
// than this machine's clock, so the renumbered inbox is searched from the day before it, and the
// message that arrived is decided (the one of 2099 is not decided twice).
TEST(MonitorLoopRenumbering, AMessageDatedInTheFutureDoesNotHideWhatArrivesAcrossARenumbering) {
    const Date now = Date::fromTimeIntervalSince1970(std::floor(Date::now().timeIntervalSince1970()) - 7200);
    const std::string future = "01-Jan-2099 00:00:00 +0000";
    std::vector<std::string> scripts = {
        connectScript() + test::selectInbox(6, 1, 7) +
            "C: $ UID FETCH 5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" + renumberingSummary(1, 5, future, "later") +
            "S: $ OK Fetch completed\n" + renumberingRawReply(1, 5, "later") +
            // the notice's SELECT: renumbered
            test::selectInbox(3, 2, 8) +
            "C: $ UID SEARCH SINCE *\n"
            "S: * SEARCH 1 2\n"
            "S: $ OK Search completed\n"
            "C: $ UID FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
            renumberingSummary(1, 1, future, "later") + renumberingSummary(2, 2, renumberingImapDate(now.addingTimeInterval(3600)), "arrived") +
            "S: $ OK Fetch completed\n" + renumberingRawReply(2, 2, "arrived") + "T: $ LOGOUT\nE\n",
        idleScript(6, "S: * 2 EXISTS\nC: DONE\nS: $ OK Idle completed\nE\n"),
    };
    EngineHarness::Options engine = test::PeerWorld::withoutDovecot();
    engine.now = [now] { return now; };
    test::PeerWorld world(scripts, 5, engine);
    auto& [peer, trust, h, account] = world;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
    ASSERT_TRUE(test::eventually([&] { return h.defaults().integerValue(MonitorLoop::uidValidityKey(account.id)) == 8; }));
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    const auto sent = peer.received(0);
    const std::string search = "UID SEARCH SINCE \"" + renumberingImapDate(now.addingTimeInterval(-86400), true) + "\"";
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& line) { return line.ends_with(search); })) << search;
    // Both messages are dated after this machine's clock, which holds the progress date back.
    EXPECT_EQ(h.defaults().integerValue(MonitorLoop::progressDateKey(account.id)),
              static_cast<std::int64_t>(now.timeIntervalSince1970()));
    std::vector<std::string> subjects;
    for (const auto& entry : h.logEntries()) {
        EXPECT_FALSE(entry.errorOccurred) << entry.subject;
        subjects.push_back(entry.subject);
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"Dated arrived", "Dated later"}));
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// The server renumbers INBOX while it is watched, and its search finds only messages that arrived
// before the newest one taken into account (no new mail came meanwhile): the round takes them into
// account, and the account's progress is stored past them before the new UIDVALIDITY is, so the
// next start takes neither for new mail (the peer fails on any fetch it was not scripted for).
TEST(MonitorLoopRenumbering, WhatArrivedBeforeARenumberingSeenUnderIdleIsNotTakenForNewMailAtTheNextStart) {
    const Date progress = Date::fromTimeIntervalSince1970(std::floor(Date::now().timeIntervalSince1970()) - 7200);
    const std::vector<std::string> scripts = {
        connectScript() + test::selectInbox(9, 2, 7) +
            // the notice's SELECT: renumbered
            test::selectInbox(3, 2, 8) +
            "C: $ UID SEARCH SINCE *\n"
            "S: * SEARCH 1 2\n"
            "S: $ OK Search completed\n"
            "C: $ UID FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n" +
            renumberingSummary(1, 1, renumberingImapDate(progress.addingTimeInterval(-3600)), "older") +
            renumberingSummary(2, 2, renumberingImapDate(progress.addingTimeInterval(-1)), "old") +
            "S: $ OK Fetch completed\nT: $ LOGOUT\nE\n",
        idleScript(9, "S: * 3 EXISTS\nC: DONE\nS: $ OK Idle completed\nE\n"),
        connectScript() + test::selectInbox(3, 2, 8) + "T: $ LOGOUT\nE\n",
        idleScript(3, "C: DONE\nS: $ OK Idle completed\nE\n"),
    };
    test::PeerWorld world(scripts, 9);
    auto& [peer, trust, h, account] = world;
    h.defaults().setInteger(MonitorLoop::uidValidityKey(account.id), 7);
    h.defaults().setInteger(MonitorLoop::progressDateKey(account.id), static_cast<std::int64_t>(progress.timeIntervalSince1970()));
    test::LogCapture log;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.defaults().integerValue(MonitorLoop::uidValidityKey(account.id)) == 8; }, 20s))
        << log.joined();
    h.agent().stopMonitoring(account.id);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 3u);

    h.restartAgent();
    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // connected
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // caught up
    h.agent().stopMonitoring(account.id);

    EXPECT_EQ(test::countLines(log, "Mailbox UIDs were renumbered"), 1u) << log.joined();
    EXPECT_EQ(h.decisions().callCount(), 0u);
    EXPECT_TRUE(h.logEntries().empty());
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 3u);
    EXPECT_TRUE(peer.waitForScripts(4));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

}  // namespace
}  // namespace vt
