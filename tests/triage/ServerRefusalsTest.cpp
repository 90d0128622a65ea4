// A server that refuses commands for a while, scripted: a summary fetch or a raw fetch answered NO
// or BAD, a SELECT refused after a new-mail notice. The refusal is the command's: no entry, and
// the messages are decided once the server answers, on the back-off's timer, with no new mail.
// Only a UID the server refuses alone, every time, while it answers for other messages (for a
// refused body: while it gives other bodies), is recorded as failed, once, after at least three
// refusals over at least ten minutes of the back-off clock; meanwhile new mail is decided. An
// archive move refused for now keeps its decision and goes again after the pause, on the same terms.
// Against Dovecot without MOVE and UIDPLUS: the plain EXPUNGE that takes an archived message out of
// the inbox is held back while the user has deleted mail of their own there.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TlsImapRelay.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

namespace vt {
namespace {

using test::kGreeting;
using test::kList;
using test::kLogin;
using namespace std::chrono_literals;

const std::string kBusyClosed = "T: $ LOGOUT\nE\n";
// What Gmail answers for about a day once the user's clients used up its daily download allowance.
const std::string kGmailDailyLimit = "NO [OVERQUOTA] Account exceeded command or bandwidth limits. (Failure)";

std::string busySelect(int uidNext) { return test::selectInbox(uidNext, 2); }

// The watch stays up until the stop ends it; `whileIdle` comes right after IDLE starts.
std::string busyWatch(int uidNext, const std::string& whileIdle = "") {
    return test::idleStart(uidNext, 2) + whileIdle +
           "C: DONE\n"
           "S: $ OK Idle completed\n"
           "E\n";
}

std::string busySummaryFetch(const std::string& range) {
    return "C: $ UID FETCH " + range + " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n";
}

// `size`: the RFC822.SIZE the server gives with it, if any.
std::string busySummaryOf(int uid, std::optional<std::uint32_t> size = std::nullopt) {
    return "S: * " + std::to_string(uid - 4) + " FETCH (UID " + std::to_string(uid) + " FLAGS () INTERNALDATE \"01-Mar-2024 10:00:00 +0000\"" +
           (size ? " RFC822.SIZE " + std::to_string(*size) : std::string()) + " ENVELOPE (NIL \"Message " + std::to_string(uid) +
           "\" ((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<m" + std::to_string(uid) +
           "@shop.example>\"))\n";
}

// A summary fetch of `range` answered with the summaries of `uids`.
std::string busySummaries(const std::string& range, const std::vector<int>& uids) {
    std::string out = busySummaryFetch(range);
    for (int uid : uids) out += busySummaryOf(uid);
    return out + "S: $ OK Fetch completed\n";
}

std::string busySummaryReply(int uid) { return busySummaries(std::to_string(uid), {uid}); }

std::string busyRawReply(int uid) {
    const std::string raw = "Subject: Message " + std::to_string(uid) + "\r\nMessage-ID: <m" + std::to_string(uid) +
                            "@shop.example>\r\n\r\nHello.\r\n";
    return "C: $ UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])\n"
           "S: * " + std::to_string(uid - 4) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw + ")\r\n") + "\n"
           "S: $ OK Fetch completed\n";
}

std::string busyRefused(const std::string& command, const std::string& refusal) { return command + "S: $ " + refusal + "\n"; }

std::string busyRawFetch(int uid) { return "C: $ UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])\n"; }

// The pauses of the retries on the back-off's timer (2, 4, … 60 s) until `seconds` or more have
// passed since the end of the first `after` of them.
std::vector<double> busyRetriesFor(double seconds, std::size_t after = 0) {
    std::vector<double> pauses;
    const auto since = [&] { return std::accumulate(pauses.begin() + static_cast<std::ptrdiff_t>(std::min(after, pauses.size())), pauses.end(), 0.0); };
    for (int attempt = 1; pauses.size() < after || since() < seconds; ++attempt)
        pauses.push_back(attempt >= 6 ? 60.0 : static_cast<double>(1 << attempt));
    return pauses;
}

// The pauses of the retries until ten minutes or more have passed since the first refusal.
std::vector<double> busyRetriesOverTenMinutes() { return busyRetriesFor(MonitorLoop::kRefusedForSeconds); }

// INBOX holds UIDs 5 and 6 (UIDNEXT 7) beyond the account's mark 5. The catch-up's summary fetch
// is refused, and so is each UID asked for alone; after the pause the server answers. In one case
// the raw fetch of UID 5 is refused once more while UID 6's is answered.
TEST(ServerRefusals, ARefusedSummaryFetchLeavesNoEntryAndTheMessagesAreDecidedOnceTheServerAnswers) {
    struct Case {
        const char* name;
        std::string refusal;
        bool rawRefusedOnce = false;
    };
    const std::vector<Case> cases = {
        {"unavailable", "NO [UNAVAILABLE] Temporary failure"},
        {"server bug", "NO [SERVERBUG] Internal error occurred. Refer to server log for more information."},
        {"lock timed out", "NO Mailbox lock timed out"},
        {"bad", "BAD [SERVERBUG] Internal error"},
        {"Gmail's daily limit", kGmailDailyLimit},
        {"raw fetch refused too", "NO [UNAVAILABLE] Temporary failure", true},
        {"raw fetch refused too, by Gmail's daily limit", kGmailDailyLimit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = kGreeting + kLogin + kList + busySelect(7) + busyRefused(busySummaryFetch("5:6"), c.refusal) +
                             busyRefused(busySummaryFetch("5"), c.refusal) + busyRefused(busySummaryFetch("6"), c.refusal) +
                             // after the pause: the two put off, each on its own
                             busySelect(7) + busySummaryReply(5) + busySummaryReply(6);
        if (c.rawRefusedOnce)
            script += busyRefused(busyRawFetch(5), c.refusal) + busyRawReply(6) + busySelect(7) + busySummaryReply(5) + busyRawReply(5);
        else
            script += busyRawReply(5) + busyRawReply(6);
        script += kBusyClosed;
        test::PeerWorld world({script, busyWatch(7)}, 5);
        auto& [peer, trust, h, account] = world;
        h.sleeper().holdFrom(0);

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // the start's
        ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // the loop's, with the rest put off
        ASSERT_TRUE(h.sleeper().waitForSleeps(1));
        // Refused, not failed: nothing in the log, nothing decided, the mark where it was.
        EXPECT_TRUE(h.logEntries().empty());
        EXPECT_EQ(h.decisions().callCount(), 0u);
        EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 5u);
        EXPECT_EQ(h.statusOf(account.id), MonitoringState::Status::connected());

        h.sleeper().resume();
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 20s));
        ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 7u; }));
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        for (const auto& entry : h.logEntries()) {
            EXPECT_FALSE(entry.errorOccurred) << entry.subject << ": " << entry.errorMessage.value_or("");
            EXPECT_FALSE(entry.decision);
        }
        std::vector<std::string> subjects = h.decisions().subjects();
        std::sort(subjects.begin(), subjects.end());
        EXPECT_EQ(subjects, (std::vector<std::string>{"Message 5", "Message 6"}));
        EXPECT_EQ(h.sleeper().delays(), c.rawRefusedOnce ? (std::vector<double>{2, 4}) : (std::vector<double>{2}));
        EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
        EXPECT_EQ(h.count<TriageEvent::Error>(account.id), 0u);
        EXPECT_EQ(peer.connectionCount(), 2u);
        EXPECT_TRUE(peer.waitForScripts(2));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// The server refuses UID 5 alone, every time, and answers for UID 6 and, when nothing else is
// asked for, for UID 4 beside it. UID 6 is decided at once; UID 5 is recorded as failed once, with
// the server's words, at the first retry ten minutes or more after its first refusal.
TEST(ServerRefusals, AUidRefusedAloneEveryTimeIsRecordedOnceAfterTenMinutes) {
    const std::string refusal = "NO [SERVERBUG] Internal error occurred. Refer to server log for more information.";
    const std::vector<double> expected = busyRetriesOverTenMinutes();
    ASSERT_GE(expected.size(), static_cast<std::size_t>(MonitorLoop::kRefusalsBeforeFailure));

    std::string script = kGreeting + kLogin + kList + busySelect(7) + busyRefused(busySummaryFetch("5:6"), refusal) +
                         busyRefused(busySummaryFetch("5"), refusal) + busySummaryReply(6) + busyRawReply(6);
    for (std::size_t round = 0; round < expected.size(); ++round)
        script += busySelect(7) + busyRefused(busySummaryFetch("5"), refusal) + busySummaryFetch("4") + "S: $ OK Fetch completed\n";
    script += kBusyClosed;
    test::PeerWorld world({script, busyWatch(7)}, 5);
    auto& [peer, trust, h, account] = world;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 2; }, 30s));
    const auto recordedAfter = h.sleeper().delays();
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_EQ(recordedAfter, expected);
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].subject, "Message 6");
    EXPECT_FALSE(entries[1].errorOccurred);
    EXPECT_TRUE(entries[0].errorOccurred);
    EXPECT_EQ(entries[0].errorMessage, "Fetching messages failed: [SERVERBUG] Internal error occurred. Refer to server log "
                                       "for more information.");
    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.count<TriageEvent::Error>(account.id), 1u);
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

const std::string kDamaged = "NO [SERVERBUG] Internal error occurred. Refer to server log for more information.";

std::string busyRawRefused(int uid, const std::string& refusal = kDamaged) { return busyRefused(busyRawFetch(uid), refusal); }

// The server's answer for another message than those it refuses, asked for when the round held no
// other: the summaries of the ten UIDs below `uid`, of which it has `below`, and the body of that
// one (`served`), or its refusal.
std::string busyBodyBesides(int uid, int below, bool served = true) {
    const std::string window = std::to_string(std::max(1, uid - 10)) + ":" + std::to_string(uid - 1);
    return busySummaries(window, {below}) + (served ? busyRawReply(below) : busyRawRefused(below));
}

// Entries by subject: how many each has, and how many of them are failures.
std::map<std::string, std::pair<int, int>> entriesBySubject(const std::vector<ProcessingLogEntry>& entries) {
    std::map<std::string, std::pair<int, int>> out;
    for (const auto& entry : entries) {
        auto& [count, failed] = out[entry.subject];
        ++count;
        if (entry.errorOccurred) ++failed;
    }
    return out;
}

// How a run against the scripted server ended: the model asked `decisions` times, `errors` error
// events, no reconnection, and both connections' scripts played to the end.
void busyExpectEnd(test::EngineHarness& h, const test::ScriptedImapPeer& peer, const UUID& account, std::size_t decisions,
                   std::size_t errors) {
    EXPECT_EQ(h.decisions().callCount(), decisions);
    EXPECT_EQ(h.count<TriageEvent::Error>(account), errors);
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account), 0u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// Beyond the mark 10 the server has UIDs 10, 11 and 13; it never gives the bodies of 11 and 13 (a
// damaged mail file), while it gives their summaries and every other body. Both are put off, and
// new mail does not wait for them: UID 14, which arrives at the first retry, is decided in that
// very round (the script holds its fetch before the next SELECT). Each of the two is recorded as
// failed once, with the server's words, at the first retry ten minutes or more after its first
// refusal that counted; the stored progress then passes them.
TEST(ServerRefusals, TwoMessagesWhoseBodiesAreRefusedEveryTimeHoldBackNoNewMailAndAreRecordedOnceAfterTenMinutes) {
    // The catch-up's two refusals in a row cut it (a busy server, for all it knows yet), so the
    // first that counted come at the first retry.
    const std::vector<double> expected = busyRetriesFor(MonitorLoop::kRefusedForSeconds, 1);
    const std::string putOff = busySummaryReply(11) + busySummaryReply(13) + busyRawRefused(11) + busyRawRefused(13);
    std::string script = kGreeting + kLogin + kList + busySelect(14) + busySummaries("10:13", {10, 11, 13}) +
                         busyRawReply(10) + busyRawRefused(11) + busyRawRefused(13);
    script += busySelect(15) + busySummaries("14", {14}) + busySummaryReply(11) + busySummaryReply(13) +
              busyRawRefused(11) + busyRawRefused(13) + busyRawReply(14);
    for (std::size_t round = 1; round < expected.size(); ++round) script += busySelect(15) + putOff + busyBodyBesides(11, 10);
    script += kBusyClosed;
    test::PeerWorld world({script, busyWatch(14)}, 10);
    auto& [peer, trust, h, account] = world;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 4; }, 30s));
    ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 15u; }));
    const auto recordedAfter = h.sleeper().delays();
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_EQ(recordedAfter, expected);
    const auto bySubject = entriesBySubject(h.logEntries());
    EXPECT_EQ(bySubject, (std::map<std::string, std::pair<int, int>>{
                             {"Message 10", {1, 0}}, {"Message 11", {1, 1}}, {"Message 13", {1, 1}}, {"Message 14", {1, 0}}}));
    for (const auto& entry : h.logEntries()) {
        if (!entry.errorOccurred) continue;
        EXPECT_EQ(entry.errorMessage, "Fetching messages failed: [SERVERBUG] Internal error occurred. Refer to server log "
                                      "for more information.");
    }
    busyExpectEnd(h, peer, account.id, 2, 2);
}

// No new mail: the retries ask only for the put-off messages, whose bodies the server refuses
// every time while it gives UID 9's, below the mark. One message, or two side by side, each
// recorded as failed once after ten minutes; until then the stored progress stays at the mark,
// then it passes them.
TEST(ServerRefusals, OnAQuietInboxMessagesWhoseBodiesAreRefusedEveryTimeAreRecordedOnceAfterTenMinutes) {
    for (const std::vector<int>& refused : {std::vector<int>{10}, std::vector<int>{10, 11}}) {
        SCOPED_TRACE(refused.size());
        const int uidNext = refused.back() + 1;
        const bool cutAtFirst = refused.size() > 1;  // two refusals in a row: the catch-up is cut
        const std::vector<double> expected = busyRetriesFor(MonitorLoop::kRefusedForSeconds, cutAtFirst ? 1 : 0);
        std::string refusals;
        for (int uid : refused) refusals += busyRawRefused(uid);
        std::string retried;
        for (int uid : refused) retried += busySummaryReply(uid);
        retried += refusals + busyBodyBesides(10, 9);

        std::string script = kGreeting + kLogin + kList + busySelect(uidNext) +
                             busySummaries(cutAtFirst ? "10:11" : "10", refused) + refusals;
        if (!cutAtFirst) script += busyBodyBesides(10, 9);
        for (std::size_t round = 0; round < expected.size(); ++round) script += busySelect(uidNext) + retried;
        script += kBusyClosed;
        test::PeerWorld world({script, busyWatch(uidNext)}, 10);
        auto& [peer, trust, h, account] = world;
        h.sleeper().holdFrom(3);

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(h.sleeper().waitForSleeps(4));
        EXPECT_TRUE(h.logEntries().empty());
        EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 10u);
        h.sleeper().resume();
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == refused.size(); }, 30s));
        ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == static_cast<std::uint32_t>(uidNext); }));
        const auto recordedAfter = h.sleeper().delays();
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        EXPECT_EQ(recordedAfter, expected);
        for (const auto& entry : h.logEntries()) {
            EXPECT_TRUE(entry.errorOccurred) << entry.subject;
            EXPECT_NE(entry.errorMessage.value_or("").find("[SERVERBUG] Internal error occurred."), std::string::npos);
        }
        EXPECT_EQ(entriesBySubject(h.logEntries()).size(), refused.size());
        busyExpectEnd(h, peer, account.id, 0, refused.size());
    }
}

// Most of the inbox went to the archive: no other message lies within ten UIDs of the one whose
// body the server refuses every time. The messages next to it by position stand in: those before
// it (the smallest, UID 20, is asked for), or for the first message of the inbox the one after it.
// The refused message is recorded as failed once after ten minutes; the stored progress then
// passes it.
TEST(ServerRefusals, ARefusedBodyWithNoOtherMessageWithinTenUidsIsStillRecordedAfterTenMinutes) {
    struct Case {
        int uid;  // at position uid - 4 (busySummaryOf)
        std::string besides;
    };
    const auto besideUid20 = [](int position) {
        return "S: * " + std::to_string(position) + " FETCH (UID 20 FLAGS (\\Seen) RFC822.SIZE 800)\n"
               "S: $ OK Fetch completed\n" + busyRawReply(20);
    };
    const std::vector<Case> cases = {
        {50, busySummaries("40:49", {}) + busySummaries("51:60", {}) +
                 "C: $ FETCH 36:45 (UID FLAGS RFC822.SIZE)\n"
                 "S: * 44 FETCH (UID 7 FLAGS () RFC822.SIZE 5000)\n" + besideUid20(45)},
        {5, busySummaries("1:4", {}) + busySummaries("6:15", {}) + "C: $ FETCH 2 (UID FLAGS RFC822.SIZE)\n" + besideUid20(2)},
    };
    const std::vector<double> expected = busyRetriesOverTenMinutes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        const int uidNext = c.uid + 1;
        std::string script = kGreeting + kLogin + kList + busySelect(uidNext) + busySummaries(std::to_string(c.uid), {c.uid}) +
                             busyRawRefused(c.uid) + c.besides;
        for (std::size_t round = 0; round < expected.size(); ++round)
            script += busySelect(uidNext) + busySummaryReply(c.uid) + busyRawRefused(c.uid) + c.besides;
        script += kBusyClosed;
        test::PeerWorld world({script, busyWatch(uidNext)}, static_cast<std::uint32_t>(c.uid));
        auto& [peer, trust, h, account] = world;

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 30s));
        ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == static_cast<std::uint32_t>(uidNext); }));
        const auto recordedAfter = h.sleeper().delays();
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        EXPECT_EQ(recordedAfter, expected);
        ASSERT_EQ(h.logEntries().size(), 1u);
        EXPECT_EQ(h.logEntries()[0].subject, "Message " + std::to_string(c.uid));
        EXPECT_TRUE(h.logEntries()[0].errorOccurred);
        busyExpectEnd(h, peer, account.id, 0, 1);
    }
}

// The other message whose body shows that the server gives bodies is the smallest one near the
// refused message, not merely the nearest: the probe goes every minute while a message waits, and
// each costs the account's download allowance what that message weighs.
TEST(ServerRefusals, TheBodyAskedForBesidesARefusedOneIsTheSmallestNearIt) {
    const std::string probe = busySummaryFetch("1:9") + busySummaryOf(7, 5000) + busySummaryOf(8, 900) +
                              busySummaryOf(9, 30'000'000) + "S: $ OK Fetch completed\n" + busyRawReply(8);
    const std::string script = kGreeting + kLogin + kList + busySelect(11) + busySummaries("10", {10}) +
                               busyRawRefused(10) + probe + kBusyClosed;
    test::PeerWorld world({script, busyWatch(11)}, 10);
    auto& [peer, trust, h, account] = world;
    h.sleeper().holdFrom(0);

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.sleeper().waitForSleeps(1));
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_TRUE(h.logEntries().empty());
    EXPECT_EQ(h.decisions().callCount(), 0u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// A server that gives no body at all for fifteen minutes (summaries it gives) says nothing about
// any one message: none is recorded as failed, and all three are decided once it gives them.
TEST(ServerRefusals, AServerThatRefusesEveryBodyForFifteenMinutesFailsNoMessage) {
    const std::vector<double> expected = busyRetriesFor(15 * 60);
    const std::string refusals = busyRawRefused(10) + busyRawRefused(11) + busyRawRefused(12);
    const std::string summaries = busySummaryReply(10) + busySummaryReply(11) + busySummaryReply(12);
    std::string script = kGreeting + kLogin + kList + busySelect(13) + busySummaries("10:12", {10, 11, 12}) +
                         busyRawRefused(10) + busyRawRefused(11);
    script += busySelect(13) + busySummaries("12", {12}) + busySummaryReply(10) + busySummaryReply(11) + refusals +
              busyBodyBesides(10, 9, false);
    for (std::size_t round = 1; round + 1 < expected.size(); ++round)
        script += busySelect(13) + summaries + refusals + busyBodyBesides(10, 9, false);
    script += busySelect(13) + summaries + busyRawReply(10) + busyRawReply(11) + busyRawReply(12) + kBusyClosed;
    test::PeerWorld world({script, busyWatch(13)}, 10);
    auto& [peer, trust, h, account] = world;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 3; }, 30s));
    ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 13u; }));
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_EQ(h.sleeper().delays(), expected);
    EXPECT_EQ(entriesBySubject(h.logEntries()), (std::map<std::string, std::pair<int, int>>{
                                                    {"Message 10", {1, 0}}, {"Message 11", {1, 0}}, {"Message 12", {1, 0}}}));
    busyExpectEnd(h, peer, account.id, 3, 0);
}

// After a new-mail notice the SELECT is refused (a mailbox lock that timed out): the notice is not
// lost; after the pause the SELECT goes again and the message is decided, with no other delivery.
TEST(ServerRefusals, ASelectRefusedAfterANoticeIsTriedAgainAfterThePause) {
    const std::string script = kGreeting + kLogin + kList + busySelect(6) +
                               busyRefused("C: $ SELECT \"INBOX\"\n", "NO [UNAVAILABLE] Timeout while waiting for lock") +
                               busySelect(7) + busySummaryReply(6) + busyRawReply(6) + kBusyClosed;
    test::PeerWorld world({script, busyWatch(6, "S: * 2 EXISTS\n")}, 6);
    auto& [peer, trust, h, account] = world;
    test::LogCapture log;

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_TRUE(log.contains("Failed to get uidNext after IDLE event")) << log.joined();
    EXPECT_EQ(h.logEntries()[0].subject, "Message 6");
    EXPECT_FALSE(h.logEntries()[0].errorOccurred);
    EXPECT_EQ(h.sleeper().delays(), (std::vector<double>{2}));
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
    EXPECT_EQ(h.storedAccount(account.id)->lastProcessedUID, 7u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// UID 5 (UIDNEXT 6) beyond the account's mark 5, decided to go to the archive: its summary, its
// raw message and then `moving`, the commands of the move with their replies.
std::string busyArchiving(const std::string& moving) {
    return busySelect(6) + busySummaryFetch("5*") + busySummaryOf(5) + "S: $ OK Fetch completed\n" + busyRawReply(5) + moving;
}

const std::string kBusyMove = "C: $ UID MOVE 5 \"Archive\"\n";
const std::string kBusyMoved = kBusyMove + "S: * OK [COPYUID 9 5 1] Moved\nS: * 1 EXPUNGE\nS: $ OK Move completed\n";
// A server without MOVE: COPY, then the flag, then UID EXPUNGE.
const std::string kBusyLoginWithoutMove =
    "C: $ LOGIN \"dana\" \"pw\"\n"
    "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ UIDPLUS] Logged in\n";
const std::string kBusyCopy = "C: $ UID COPY 5 \"Archive\"\n";
const std::string kBusyFlag = "C: $ UID STORE 5 +FLAGS.SILENT (\\Deleted)\n";
const std::string kBusyCopiedAndExpunged = kBusyCopy + "S: $ OK [COPYUID 9 5 1] Copy completed\n" + kBusyFlag +
                                           "S: $ OK Store completed\n"
                                           "C: $ UID EXPUNGE 5\n"
                                           "S: * 1 EXPUNGE\n"
                                           "S: $ OK Expunge completed\n";
// A server without MOVE and UIDPLUS: COPY, the flag, and the search of what is flagged deleted
// before a plain EXPUNGE.
const std::string kBusyLoginWithoutMoveOrUidplus =
    "C: $ LOGIN \"dana\" \"pw\"\n"
    "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] Logged in\n";
const std::string kBusyCopiedAndFlagged =
    kBusyCopy + "S: $ OK Copy completed\n" + kBusyFlag + "S: $ OK Store completed\n";
const std::string kBusySearchDeleted = "C: $ UID SEARCH DELETED\n";
// What is left of a move once the COPY was made: the flag, then the expunge.
const std::string kBusyFlaggedAndExpunged = kBusyFlag + "S: $ OK Store completed\nC: $ UID EXPUNGE 5\nS: * 1 EXPUNGE\nS: $ OK Expunge completed\n";
const std::string kBusyFlaggedSearchedAndExpunged = kBusyFlag + "S: $ OK Store completed\n" + kBusySearchDeleted +
                                                    "S: * SEARCH 5\nS: $ OK Search completed\nC: $ EXPUNGE\nS: * 1 EXPUNGE\n"
                                                    "S: $ OK Expunge completed\n";

// As busyArchiving(), for a message that an earlier move flagged \Deleted and left in the inbox.
std::string busyArchivingFlagged(const std::string& moving) {
    std::string summary = busySummaryOf(5);
    summary.replace(summary.find("FLAGS ()"), 8, "FLAGS (\\Deleted)");
    return busySelect(6) + busySummaryFetch("5*") + summary + "S: $ OK Fetch completed\n" + busyRawReply(5) + moving;
}

// The server refuses the archive move of a message decided to go. A refusal for now (a locked
// mailbox, a server in trouble) of the MOVE, or of the COPY, the flag, the search of what is
// flagged deleted or the expunge that stand in for it, keeps the decision and the message in the
// inbox; after the pause the move goes again, without asking the model again (and, once the COPY
// was made, without copying it again), and the message is archived with no error entry. A refusal
// that lasts (the archive folder gone) is recorded as failed at once.
TEST(ServerRefusals, AnArchiveMoveRefusedForNowIsMadeAfterThePauseWithTheDecisionMadeBefore) {
    struct Case {
        const char* name;
        std::string login;
        std::string refused;  // the first attempt's move
        std::string made;     // the second attempt's, when there is one
        bool flaggedBefore = false;  // the first attempt flagged the message \Deleted
    };
    const std::string inUse = "NO [INUSE] Mailbox is locked by another process";
    const std::vector<Case> cases = {
        {"mailbox in use", kLogin, busyRefused(kBusyMove, inUse), kBusyMoved},
        {"unavailable", kLogin, busyRefused(kBusyMove, "NO [UNAVAILABLE] Temporary failure"), kBusyMoved},
        {"server bug", kLogin,
         busyRefused(kBusyMove, "NO [SERVERBUG] Internal error occurred. Refer to server log for more information."),
         kBusyMoved},
        {"Gmail's daily limit", kLogin, busyRefused(kBusyMove, kGmailDailyLimit), kBusyMoved},
        {"copy refused by a server without MOVE", kBusyLoginWithoutMove, busyRefused(kBusyCopy, inUse), kBusyCopiedAndExpunged},
        {"archive folder gone", kLogin, busyRefused(kBusyMove, "NO [TRYCREATE] Mailbox doesn't exist: Archive"), ""},
        {"flag refused after the copy", kBusyLoginWithoutMove,
         kBusyCopy + "S: $ OK [COPYUID 9 5 1] Copy completed\n" + busyRefused(kBusyFlag, inUse), kBusyFlaggedAndExpunged},
        {"search of the deleted refused after the flag", kBusyLoginWithoutMoveOrUidplus,
         kBusyCopiedAndFlagged + busyRefused(kBusySearchDeleted, inUse), kBusyFlaggedSearchedAndExpunged, true},
        {"expunge refused after the search", kBusyLoginWithoutMoveOrUidplus,
         kBusyCopiedAndFlagged + kBusySearchDeleted + "S: * SEARCH 5\nS: $ OK Search completed\n" +
             busyRefused("C: $ EXPUNGE\n", inUse),
         kBusyFlaggedSearchedAndExpunged, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool passing = !c.made.empty();
        std::string script = kGreeting + c.login + kList + busyArchiving(c.refused);
        if (passing) script += c.flaggedBefore ? busyArchivingFlagged(c.made) : busyArchiving(c.made);
        script += kBusyClosed;
        test::PeerWorld world({script, busyWatch(6)}, 5);
        auto& [peer, trust, h, account] = world;
        h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 20s));
        ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 6u; }));
        if (passing) {
            ASSERT_TRUE(test::eventually([&] { return h.shell().archivedCalls() == 1; }));
        }
        h.agent().stopMonitoring(account.id);
        h.drainEvents();

        const auto entry = h.logEntries().front();
        EXPECT_EQ(entry.subject, "Message 5");
        EXPECT_TRUE(entry.decision);
        EXPECT_EQ(entry.errorOccurred, !passing) << entry.errorMessage.value_or("");
        EXPECT_EQ(h.decisions().callCount(), 1u);
        EXPECT_EQ(h.count<TriageEvent::Decided>(account.id), 1u);
        EXPECT_EQ(h.shell().archivedCalls(), passing ? 1 : 0);
        // The refusal for now is told once, in the server's words; so is a failure.
        EXPECT_EQ(h.count<TriageEvent::Error>(account.id), 1u);
        EXPECT_EQ(h.sleeper().delays(), passing ? (std::vector<double>{2}) : (std::vector<double>{}));
        EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
        EXPECT_EQ(peer.connectionCount(), 2u);
        EXPECT_TRUE(peer.waitForScripts(2));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
    }
}

// A move the server refuses for now every time is recorded as failed once, with the server's
// words, at the first retry ten minutes or more after the first refusal; the model decides once.
TEST(ServerRefusals, AnArchiveMoveRefusedEveryTimeIsRecordedOnceAfterTenMinutes) {
    const std::string refusal = "NO [INUSE] Mailbox is locked by another process";
    const std::vector<double> expected = busyRetriesOverTenMinutes();
    std::string script = kGreeting + kLogin + kList;
    for (std::size_t round = 0; round <= expected.size(); ++round) script += busyArchiving(busyRefused(kBusyMove, refusal));
    script += kBusyClosed;
    test::PeerWorld world({script, busyWatch(6)}, 5);
    auto& [peer, trust, h, account] = world;
    h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));

    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1; }, 30s));
    ASSERT_TRUE(test::eventually([&] { return h.storedAccount(account.id)->lastProcessedUID == 6u; }));
    const auto recordedAfter = h.sleeper().delays();
    h.agent().stopMonitoring(account.id);
    h.drainEvents();

    EXPECT_EQ(recordedAfter, expected);
    const auto entry = h.logEntries().front();
    EXPECT_TRUE(entry.decision);
    EXPECT_TRUE(entry.errorOccurred);
    EXPECT_NE(entry.errorMessage.value_or("").find("[INUSE] Mailbox is locked by another process"), std::string::npos)
        << entry.errorMessage.value_or("");
    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.count<TriageEvent::Decided>(account.id), 1u);
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    EXPECT_EQ(h.count<TriageEvent::Reconnecting>(account.id), 0u);
    EXPECT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

// A server with neither MOVE nor UIDPLUS (Dovecot here, with both left out of its capabilities):
// an archived message leaves the inbox while nothing else there is flagged deleted. Beside a
// message the user flagged deleted nothing is expunged: the user's stays, the archived ones stay
// flagged deleted beside their copies, and the account's state says so, logged once, until a move
// after the user's mail program removed them expunges again. Every move is a success.
TEST(ServerRefusals, WithoutMoveAndUidplusAnArchivedMessageLeavesTheInboxUnlessTheUserHasDeletedMailThere) {
    test::EngineHarness::Options options;
    options.server.advertiseMove = false;
    options.server.advertiseUidplus = false;
    options.server.rawlog = true;
    test::EngineHarness h(std::move(options));
    test::LogCapture log;
    const std::string note = "Archived messages also stay in INBOX, flagged \\Deleted, until the user's mail program";
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));  // connected
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));  // caught up
    const auto inbox = [&] {
        std::vector<std::pair<std::string, bool>> out;  // subject, flagged \Deleted
        for (const auto& m : h.server().messages("alice", "INBOX")) out.emplace_back(m.subject(), m.deleted());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto plainExpunges = [&] {
        const auto lines = h.server().clientLines("alice");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" EXPUNGE"); });
    };

    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals 1"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 1 && h.shell().archivedCalls() == 1; }, 20s));
    EXPECT_TRUE(inbox().empty());
    EXPECT_EQ(plainExpunges(), 1);
    EXPECT_FALSE(h.archivedStayInInboxOf(alice.id));

    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Mine, deleted"), "T");
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals 2"));
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals 3"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 3 && h.shell().archivedCalls() == 3; }, 20s));
    EXPECT_EQ(inbox(), (std::vector<std::pair<std::string, bool>>{
                           {"Deals 2", true}, {"Deals 3", true}, {"Mine, deleted", true}}));
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 3u);
    EXPECT_EQ(plainExpunges(), 1);
    EXPECT_TRUE(h.archivedStayInInboxOf(alice.id));
    EXPECT_EQ(test::countLines(log, note), 1u) << log.joined();

    h.server().expungeDeleted("alice", "INBOX");
    h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals 4"));
    ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == 4 && h.shell().archivedCalls() == 4; }, 20s));
    EXPECT_TRUE(inbox().empty());
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 4u);
    EXPECT_EQ(plainExpunges(), 2);
    EXPECT_TRUE(test::eventually([&] { return !h.archivedStayInInboxOf(alice.id); }));
    h.agent().stopMonitoring(alice.id);
    h.drainEvents();

    EXPECT_EQ(test::countLines(log, note), 1u) << log.joined();
    for (const auto& entry : h.logEntries()) EXPECT_FALSE(entry.errorOccurred) << entry.errorMessage.value_or("");
    EXPECT_EQ(h.count<TriageEvent::Error>(alice.id), 0u);
    EXPECT_EQ(h.decisions().callCount(), 4u);
}

// A move cut short once its COPY was made (the server refuses the flag, the search of what is
// flagged deleted or the expunge for the moment, and the application quits before the retry; or
// the link dies there): the next start, or the next connection, finishes the move from where it
// stopped. The copy made before is the only one in the archive folder, the message leaves the
// inbox, and it is decided and recorded once.
TEST(ServerRefusals, AMoveCutShortAfterItsCopyIsFinishedAtTheNextStartWithoutASecondCopy) {
    struct Case {
        const char* name;
        bool uidplus;
        std::string refused;  // as the relay takes it
        bool hangUp = false;  // the link dies there, and the monitor connects again
    };
    const std::vector<Case> cases = {
        {"flag refused, with UIDPLUS", true, "UID STORE*"},
        {"UID EXPUNGE refused", true, "UID EXPUNGE*"},
        {"flag refused, without UIDPLUS", false, "UID STORE*"},
        {"search of the deleted refused", false, "UID SEARCH DELETED"},
        {"EXPUNGE refused", false, "EXPUNGE"},
        {"the link dies at the flag", true, "UID STORE*", true},
        {"the link dies at the search of the deleted", false, "UID SEARCH DELETED", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EngineHarness::Options options;
        options.server.advertiseMove = false;
        options.server.advertiseUidplus = c.uidplus;
        options.server.rawlog = true;
        test::EngineHarness h(std::move(options));
        test::TlsImapRelay relay(h.server());
        test::LogCapture log;
        h.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals 1"));
        const EmailAccount alice = h.addAccountAt("127.0.0.1", relay.port(), "alice", "alicepw", 1);
        h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));
        h.sleeper().holdFrom(0);
        if (c.hangUp)
            relay.hangUpAt(c.refused);
        else
            relay.refuse(c.refused, "NO [UNAVAILABLE] Try again later");
        h.agent().startMonitoring(alice.id);
        ASSERT_TRUE(test::eventually([&] { return relay.refusals(c.refused) == 1; }, 20s)) << log.joined();
        ASSERT_TRUE(h.sleeper().waitForSleeps(1)) << log.joined();
        ASSERT_EQ(h.server().messages("alice", "Archive").size(), 1u);

        relay.refuse(c.refused, "");
        if (c.hangUp) {
            // The monitor's own reconnection.
            h.sleeper().resume();
        } else {
            // A quit before the move is tried again; the server takes everything at the next start.
            h.restartAgent();
            h.sleeper().holdFrom(h.sleeper().delays().size() + 1);
            h.agent().startMonitoring(alice.id);
        }
        EXPECT_TRUE(test::eventually([&] { return h.server().messages("alice", "INBOX").empty(); }, 20s)) << log.joined();
        ASSERT_TRUE(test::eventually([&] {
            const auto entries = h.logEntries();
            return entries.size() == 1 && !entries[0].errorOccurred;
        })) << log.joined();
        h.agent().stopMonitoring(alice.id);
        h.drainEvents();

        EXPECT_EQ(h.server().messages("alice", "Archive").size(), 1u) << log.joined();
        EXPECT_EQ(test::countLines(h.server().clientLines("alice"), " UID COPY "), 1u);
        EXPECT_EQ(h.logEntries().size(), 1u);
        EXPECT_EQ(h.decisions().callCount(), 1u);
        EXPECT_EQ(test::countLines(log, "stopped after its copy to Archive — finishing it"), 1u) << log.joined();
    }
}
}  // namespace
}  // namespace vt
