// The triage agent end to end: a real Dovecot, a real Secret Service and processing log, a
// scripted decision maker and a fake back-off clock.
#include "EngineHarness.h"

#include "accounts/AccountError.h"
#include "accounts/KeychainError.h"
#include "accounts/KeychainHelper.h"
#include "mail/MailServerError.h"
#include "platform/Defaults.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "records/ProcessingLog.h"
#include "triage/AgentError.h"
#include "triage/IMAPClient.h"
#include "triage/MonitorLoop.h"
#include "triage/text/EmailText.h"

#include "EngineTestHelpers.h"
#include "PeerWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vt {
namespace {

using test::failureOf;
using test::summaryFetches;
using test::DovecotServer;
using test::EngineHarness;
using test::ScriptedDecisionMaker;
using namespace std::chrono_literals;
using Status = MonitoringState::Status;

// The events of one account after the monitor reported its catch-up done.
std::vector<TriageEvent> after(const std::vector<TriageEvent>& history, std::size_t from) {
    // The cast is needed because iterator arithmetic takes a signed offset while sizes are
    // unsigned. The caller must pass a count taken earlier from the same growing history, so that
    // from never exceeds its size; an equal value gives an empty vector.
    return {history.begin() + static_cast<std::ptrdiff_t>(from), history.end()};
}

// Base fixture for the cases that need a live server. GoogleTest builds a new fixture object for
// each case, so each one gets its own harness, and no account, event or log entry carries over
// from one case to the next.
class AgentTest : public ::testing::Test {
protected:
    // The options have to arrive here because the harness is built with them before the case body
    // runs. A case that needs another server setup therefore derives a fixture and passes its
    // options up, as CatchUpTest and AgentSessionTitlesTest do.
    explicit AgentTest(EngineHarness::Options options = {}) : h(std::move(options)) {}

    // Starts the account and waits until its monitor has caught up.
    void startAndAwaitCatchUp(const EmailAccount& account) {
        // The monitor announces Connected twice, once when it is signed in and once when the
        // catch-up is over. Both must be awaited: a message delivered between the two could be
        // picked up by the catch-up, and the counts read afterwards would depend on timing.
        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // connected
        ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // caught up
    }
    // The status follows the event that announces it.
    bool statusBecomes(const UUID& account, const Status& status) {
        // Polling is necessary because a case can see the event before the status has been
        // written, so a single read straight after an await could still return the old status.
        return test::eventually([&] { return h.statusOf(account) == status; });
    }
    // Waits for at least n entries, not exactly n. A case that must rule out extra entries checks
    // the size itself afterwards. The limit is a generous 20 seconds because an entry appears only
    // after delivery, fetch, decision and any move.
    bool logHolds(std::size_t n) {
        return test::eventually([&] { return h.logEntries().size() >= n; }, 20s);
    }

    EngineHarness h;
};

TEST_F(AgentTest, FirstStartLeavesOldMailAndArchivesNewMailInOrder) {
    // These two take UIDs 1 and 2 before the account has any mark. The first start must not triage
    // them, and they give the later assertions their numbers.
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("old one"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("old two"));
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Weekly promotion")));
    // The start value of -1 tells "the hook never ran" apart from "the hook ran while the log was
    // empty", which stores 0. It is atomic because the hook runs on the main thread's callback
    // path while the agent works on other threads.
    std::atomic<long> entriesWhenArchived{-1};
    h.shell().setArchivedHook([&] { entriesWhenArchived = static_cast<long>(h.log().getAllEntries().size()); });

    startAndAwaitCatchUp(alice);
    EXPECT_TRUE(statusBecomes(alice.id, Status::connected()));
    // The mark is the next UID to look at, not the last one handled: with UIDs 1 and 2 in the
    // mailbox it is 3. The message delivered below gets UID 3 and moves the mark to 4.
    EXPECT_EQ(h.storedAccount(alice.id)->lastProcessedUID, 3u);
    EXPECT_TRUE(h.storedAccount(alice.id)->lastSyncDate);
    EXPECT_EQ(h.decisions().callCount(), 0u);

    // The mark is taken after the catch-up, so after() returns just what the new message caused.
    // Both Connected events lie before it and do not disturb the count of two.
    const std::size_t mark = h.history().size();
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Weekly deals", "<p>Big <b>savings</b></p>"));
    ASSERT_TRUE(h.await<TriageEvent::Decided>(alice.id));
    // The log entry is the last of the awaited effects: the decision is announced, the message
    // moved, the callback run, and then the entry written. Once it exists, the mailbox and the
    // event history can be read without polling.
    ASSERT_TRUE(logHolds(1));

    auto events = after(h.history(), mark);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], TriageEvent::processing(alice.id, "Weekly deals"));
    EXPECT_EQ(events[1], TriageEvent::decided(alice.id, "Weekly deals", true, "Weekly promotion"));
    // The callback ran once, on the main thread, before the entry was written.
    EXPECT_EQ(h.shell().archivedCalls(), 1);
    EXPECT_TRUE(h.shell().allArchivedOnMainThread());
    // Zero entries at the time of the callback proves the order: the shell hears of the archived
    // message before its entry is in the log. A value of 1 would mean the entry came first, and -1
    // that the callback never came.
    EXPECT_EQ(entriesWhenArchived.load(), 0);

    auto inbox = h.server().messages("alice", "INBOX");
    EXPECT_EQ(inbox.size(), 2u);
    auto archive = h.server().messages("alice", "Archive");
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_TRUE(archive[0].contains("Subject: Weekly deals"));

    auto calls = h.decisions().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].subject, "Weekly deals");
    EXPECT_EQ(calls[0].sender, "Sender <sender@example.test>");
    EXPECT_EQ(calls[0].recipients, "Alice <alice@example.test>");
    EXPECT_EQ(calls[0].userPreferences, test::ShellDoubles::kRules);
    EXPECT_EQ(calls[0].systemInstructions, test::ShellDoubles::kSystemPrompt);
    EXPECT_EQ(h.shell().preferenceLoads(), 1);

    auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_TRUE(e.decision);
    EXPECT_FALSE(e.errorOccurred);
    EXPECT_EQ(e.subject, "Weekly deals");
    EXPECT_EQ(e.sender, "Sender <sender@example.test>");
    EXPECT_EQ(e.recipients, (EmailRecipients{{"Alice <alice@example.test>"}, {}, {}}));
    EXPECT_EQ(e.body, "Big savings");
    // The model may be given extra text in front of the body, set off by a blank line, while the
    // log stores the body alone. The check accepts both forms but insists that the body itself is
    // identical and comes last.
    EXPECT_TRUE(calls[0].body == e.body || calls[0].body.ends_with("\n\n" + e.body)) << calls[0].body;
    EXPECT_EQ(e.reasoning, "Weekly promotion");
    EXPECT_EQ(e.decisionSource, "llama_pipeline");
    EXPECT_EQ(e.confidence, 90);
    EXPECT_EQ(e.customCategory, "promotions");
    ASSERT_TRUE(e.messageId);
    EXPECT_TRUE(h.agent().hasProcessedMessageId(*e.messageId));
    EXPECT_EQ(e.dateSent.timeIntervalSince1970(), 1704103200.0);
    // The mark is stored on its own, so it may lag behind the log entry; hence the polling here,
    // although the entry has already been seen.
    EXPECT_TRUE(test::eventually([&] { return h.storedAccount(alice.id)->lastProcessedUID == 4u; }));

    h.agent().stopMonitoring(alice.id);
    EXPECT_FALSE(h.agent().isMonitoring(alice.id));
    EXPECT_FALSE(h.agent().hasClient(alice.id));
    h.drainEvents();
    // The queued events must be drained before the history is read. Stopping on request gives a
    // Disconnected event without a reason, unlike a lost connection, which carries one.
    EXPECT_EQ(h.history().back(), TriageEvent::disconnected(alice.id));
    EXPECT_EQ(h.statusOf(alice.id), Status::connected()) << "stopping leaves the status alone";
}

// No fallback is set, so the harness's default decision applies: keep, with the reason "Personal".
// The German reply prefix "AW:" becomes "Re:" for the model only; the log entry and the events
// keep the subject as it was sent.
TEST_F(AgentTest, KeptMessageStaysUnreadAndTheModelSeesTheNormalisedSubject) {
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("AW: Termin", "Passt dir Dienstag?"));
    ASSERT_TRUE(logHolds(1));

    auto inbox = h.server().messages("alice", "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // Reading a message for triage must not set its seen flag, or the user would find kept mail
    // already marked as read.
    EXPECT_FALSE(inbox[0].seen());
    EXPECT_TRUE(h.server().messages("alice", "Archive").empty());
    EXPECT_EQ(h.shell().archivedCalls(), 0);
    ASSERT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.decisions().calls()[0].subject, "Re: Termin");
    auto entry = h.logEntries()[0];
    EXPECT_FALSE(entry.decision);
    EXPECT_EQ(entry.subject, "AW: Termin");
    EXPECT_EQ(entry.reasoning, "Personal");
    h.drainEvents();
    EXPECT_EQ(h.count<TriageEvent::Decided>(alice.id), 1u);
    EXPECT_TRUE(std::any_of(h.history().begin(), h.history().end(), [&](const TriageEvent& e) {
        return e == TriageEvent::decided(alice.id, "AW: Termin", false, "Personal");
    }));
}

TEST_F(AgentTest, OneTimeCodeIsKeptWithoutAskingTheModel) {
    auto alice = h.addAccount("alice", "alicepw");
    // The fallback would archive anything it is asked about. If the one-time code slipped past the
    // gate, the message would leave the inbox and the call count would rise, so the case cannot
    // pass by accident.
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));
    startAndAwaitCatchUp(alice);
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Your verification code", "Your code is 482913."));
    auto decided = h.await<TriageEvent::Decided>(alice.id);
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, TriageEvent::decided(alice.id, "Your verification code", false,
                                             "Verification code / OTP detected in headers — always kept"));
    ASSERT_TRUE(logHolds(1));
    auto entry = h.logEntries()[0];
    EXPECT_FALSE(entry.decision);
    EXPECT_EQ(entry.decisionSource, "signal_gate");
    EXPECT_EQ(entry.reasoning, "Verification code / OTP detected in headers — always kept");
    // Confidence comes from a model's answer. The gate decides without one, so the field stays
    // empty instead of holding a made-up number.
    EXPECT_FALSE(entry.confidence);
    EXPECT_EQ(h.decisions().callCount(), 0u);
    // Zero preference loads show that the gate acts before the user's rules are even read, so no
    // rule can overturn the keeping of a code.
    EXPECT_EQ(h.shell().preferenceLoads(), 0);
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), 1u);
}

// Raw bytes that are not UTF-8 as a whole: an 8-bit Windows-1252 body, and a UTF-8 body under a
// header with one stray Latin-1 byte. Each body is decoded once, in its own charset.
TEST_F(AgentTest, BodiesInLegacyCharsetsReachTheModelDecodedOnce) {
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    // Builds the raw message by hand because the bytes of header and body must reach the server
    // exactly as given. With the transfer encoding 8bit, nothing between here and the agent turns
    // them into ASCII.
    const auto message = [](const std::string& id, const std::string& extraHeader, const std::string& charset,
                            const std::string& body) {
        return "From: Anna <anna@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + id +
               "\r\nMessage-ID: <" + id + "@example.test>\r\n" + extraHeader +
               "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + charset +
               "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
    };
    // In Windows-1252 the byte E9 is é, 96 is an en dash and 80 is the euro sign. In Latin-1 the
    // last two would be control characters, so the expected text appears only if the declared
    // charset is really used.
    h.server().deliver("alice", "INBOX", message("cp1252", "", "windows-1252", "Caf\xE9 \x96 5\x80"));
    // The first message must be logged before the second is delivered, which fixes the order of
    // the calls and entries compared below.
    ASSERT_TRUE(logHolds(1));
    // The literal is split after \x9F because a hex escape swallows every hex digit that follows,
    // and the next letter, e, is one. The stray E9 in X-Note makes the whole message invalid as
    // UTF-8, although its body is valid; treating everything as Latin-1 would garble the umlauts.
    h.server().deliver("alice", "INBOX",
                       message("stray", "X-Note: caf\xE9\r\n", "utf-8", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"));
    ASSERT_TRUE(logHolds(2));

    auto calls = h.decisions().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, "Caf\u00e9 \u2013 5\u20ac\r\n");
    EXPECT_EQ(calls[1].body, "Gr\u00fc\u00dfe aus K\u00f6ln\r\n");
    // Log entries come newest first while decision calls are kept in the order they were made, so
    // the indexes cross: entry 0 belongs to call 1.
    EXPECT_EQ(h.logEntries()[0].body, calls[1].body);
    EXPECT_EQ(h.logEntries()[1].body, calls[0].body);
}

TEST_F(AgentTest, AMessageAnotherClientFlaggedDeletedIsLeftAlone) {
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));
    startAndAwaitCatchUp(alice);
    // "T" is the maildir letter for the \Deleted flag. The message gets UID 1 and the newsletter
    // UID 2, so a mark of 3 below shows that the flagged message was passed over and not left to
    // block the queue.
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("deleted elsewhere"), "T");
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("newsletter"));
    ASSERT_TRUE(logHolds(1));
    EXPECT_TRUE(test::eventually([&] { return h.storedAccount(alice.id)->lastProcessedUID == 3u; }));

    ASSERT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.decisions().calls()[0].subject, "newsletter");
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subject, "newsletter");
    // The newsletter was moved out, and the flagged message must still be there. In IMAP a plain
    // EXPUNGE removes every message flagged \Deleted, so a move that ended with one would destroy
    // mail that another client had only marked.
    auto inbox = h.server().messages("alice", "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].content.find("Subject: deleted elsewhere") != std::string::npos);
    EXPECT_EQ(inbox[0].flags, "T");
    h.drainEvents();
    EXPECT_EQ(h.count<TriageEvent::Processing>(alice.id), 1u);
    // The preview listing leaves out flagged messages as well. With the newsletter archived, the
    // deleted one is all the inbox holds, so the list is empty.
    EXPECT_TRUE(h.agent().fetchRecentEmails(alice.id, 3, std::nullopt).empty());
}

// An entry keeps at most the first 50,000 characters of the parsed body (its CR LF is one).
TEST_F(AgentTest, TheStoredBodyIsCutAtFiftyThousandCharacters) {
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    struct CapCase {
        std::size_t letters;  // then the body's CR LF
        std::string stored;
    };
    const CapCase cases[] = {
        {49999, std::string(49999, 'a') + "\r\n"},  // 50,000 characters: whole
        {50000, std::string(50000, 'a')},            // 50,001: the CR LF is cut off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letters);
        // The count is read anew in each round because the second round starts with the first
        // round's entry in the log.
        const std::size_t before = h.logEntries().size();
        h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("long", std::string(c.letters, 'a')));
        ASSERT_TRUE(logHolds(before + 1));
        // 49,999 letters and the CR LF make 50,000 characters, stored whole although they are
        // 50,001 bytes. With 50,000 letters the CR LF is character 50,001 and is dropped as a
        // unit, never leaving a lone CR. No marker is added for this cut.
        EXPECT_EQ(h.logEntries()[0].body, c.stored);
        // The limit on characters belongs to the log entry alone: the model still gets the letters
        // and the line end in both rounds.
        EXPECT_EQ(h.decisions().calls().back().body, std::string(c.letters, 'a') + "\r\n");
    }
}

// A body of megabytes reaches the model as its start, and the entry still keeps what it kept of
// the whole body: the first 50,000 characters within 200,000 bytes.
TEST_F(AgentTest, ALargeBodyReachesTheModelAsItsStartAndIsStoredAsBefore) {
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    // Lines of twenty characters of eight bytes ("👍🏽"), so that 50,000 characters are more than
    // 200,000 bytes.
    std::string line;
    // Each of the two code points takes four bytes in UTF-8, and together they form one visible
    // character of eight bytes. A line is thus 21 characters but 162 bytes, counting its CR LF as
    // one character.
    for (int i = 0; i < 20; ++i) line += "\U0001F44D\U0001F3FD";
    line += "\r\n";
    std::string body;
    while (body.size() < 3 * 1024 * 1024) body += line;
    // The message builder ends the body with one more CR LF, so the text to compare against needs
    // it too.
    const std::string whole = body + "\r\n";
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("large", body));
    ASSERT_TRUE(logHolds(1));

    ASSERT_EQ(h.decisions().callCount(), 1u);
    const std::string seen = h.decisions().calls()[0].body;
    EXPECT_EQ(seen, text::prefixWithinBytes(whole, kBodyTextBytes));
    // A cut that splits no eight-byte character gives up at most seven bytes, so the result must
    // lie within 16 bytes of the limit. This rules out a body that is a correct prefix but far too
    // short.
    EXPECT_GT(seen.size(), kBodyTextBytes - 16);
    // The two cuts must be made in this order. 50,000 characters are 2,380 full lines and 20 more
    // characters, or 385,720 bytes; that still exceeds the byte limit, so the second cut applies
    // and leaves the marker at the end.
    EXPECT_EQ(h.logEntries()[0].body,
              text::cutToBytes(text::prefix(whole, 50000), ProcessingLogEntry::kMaxBodyBytes, ProcessingLogEntry::kTruncationMarker));
    EXPECT_TRUE(h.logEntries()[0].body.ends_with(ProcessingLogEntry::kTruncationMarker));
}

// Runs with the server's raw log switched on, so that the commands the client sent can be read
// back. The batch sizes show up only there, not in events or log entries.
class CatchUpTest : public AgentTest {
protected:
    // It has to be static: it is called to build the argument for the base class, at a time when
    // neither the base nor this object exists yet.
    static EngineHarness::Options withRawlog() {
        EngineHarness::Options options;
        options.server.rawlog = true;
        return options;
    }
    CatchUpTest() : AgentTest(withRawlog()) {}
};

TEST_F(CatchUpTest, TwentyFiveMissedMessagesAreFetchedInBatchesOfTen) {
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("seen before"));
    for (int i = 1; i <= 25; ++i)
        h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("missed " + std::to_string(i)));
    // The last argument sets the stored mark to 2. "seen before" has UID 1 and lies below it;
    // "missed 1" to "missed 25" have UIDs 2 to 26 and count as mail that arrived while nobody was
    // watching.
    auto alice = h.addAccount("alice", "alicepw", 2);
    startAndAwaitCatchUp(alice);

    // These reads need no polling because the second Connected event is sent only after the
    // catch-up is over, by which time all 25 messages have been decided and logged.
    EXPECT_EQ(h.decisions().callCount(), 25u);
    EXPECT_EQ(h.logEntries().size(), 25u);
    EXPECT_EQ(h.storedAccount(alice.id)->lastProcessedUID, 27u);
    EXPECT_EQ(h.count<TriageEvent::Processing>(alice.id), 25u);
    EXPECT_EQ(h.decisions().calls().front().subject, "missed 1");
    EXPECT_EQ(h.decisions().calls().back().subject, "missed 25");
    h.agent().stopMonitoring(alice.id);
    // Starting at the mark, UIDs 2 to 26 split into ten, ten and five. Each range begins right
    // after the one before, so no message is fetched twice or skipped, and the mark ends at 27.
    EXPECT_EQ(summaryFetches(h.server().clientLines("alice")), (std::vector<std::string>{"2:11", "12:21", "22:26"}));
}

TEST_F(AgentTest, ServerRestartUnderIdleReconnectsAndCatchesUpWhatArrivedMeanwhile) {
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    // Back-off sleeps are held from the very first one, and this must be set before the server
    // stops. Otherwise the monitor could retry at once, and the reconnecting status and the
    // delivery during the outage would turn into races.
    h.sleeper().holdFrom(0);

    h.server().stop();
    ASSERT_TRUE(h.await<TriageEvent::Disconnected>(alice.id));
    EXPECT_EQ(h.history().back(), TriageEvent::disconnected(alice.id, "Server closed connection"));
    auto reconnecting = h.await<TriageEvent::Reconnecting>(alice.id);
    ASSERT_TRUE(reconnecting);
    EXPECT_EQ(*reconnecting, TriageEvent::reconnecting(alice.id, 1));
    // Once the monitor is inside its first sleep, it is parked: the delay of 2 seconds and the
    // attempt number 1 can be checked without it moving on.
    ASSERT_TRUE(h.sleeper().waitForSleeps(1));
    EXPECT_EQ(h.sleeper().delays(), std::vector<double>{2.0});
    EXPECT_TRUE(statusBecomes(alice.id, Status::reconnecting(1)));

    // Delivery works while the server is down, so this message arrives with no IDLE connection to
    // report it. Only the catch-up after the reconnect can find it.
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("sent while down"));
    h.server().start();
    h.sleeper().resume();
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(logHolds(1));
    EXPECT_EQ(h.logEntries()[0].subject, "sent while down");
    EXPECT_TRUE(statusBecomes(alice.id, Status::connected()));

    // And the new IDLE works.
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("after the restart"));
    ASSERT_TRUE(logHolds(2));
    EXPECT_EQ(h.decisions().callCount(), 2u);
}

TEST_F(AgentTest, AuthenticationFailureStopsOnlyItsAccount) {
    auto alice = h.addAccount("alice", "alicepw");
    auto bob = h.addAccount("bob", "bobpw");
    h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("promo"));
    startAndAwaitCatchUp(alice);
    startAndAwaitCatchUp(bob);

    // The running connection is already signed in and does not notice the changed password. It is
    // used only at the next sign-in, which is why the server is taken down next.
    h.accounts().saveCredentials(IMAPCredentials::password("alice", "changed-elsewhere"), alice.id);
    h.sleeper().holdFrom(0);
    h.server().kill();
    // Two sleeps mean that both monitors have lost their connection and are backing off. Starting
    // the server earlier could let one of them reconnect before the other has noticed the outage.
    ASSERT_TRUE(h.sleeper().waitForSleeps(2));
    h.server().start();
    h.sleeper().resume();

    auto authError = h.await<TriageEvent::AuthError>(alice.id);
    ASSERT_TRUE(authError);
    const auto message = authError->as<TriageEvent::AuthError>()->message;
    EXPECT_NE(message.find("Login failed"), std::string::npos) << message;
    // A refused sign-in is final: the agent drops both the monitor and the client instead of
    // backing off again. This happens around the time of the event, so it is polled for.
    EXPECT_TRUE(test::eventually([&] { return !h.agent().isMonitoring(alice.id) && !h.agent().hasClient(alice.id); }));
    EXPECT_TRUE(statusBecomes(alice.id, Status::authError(message)));

    // Connected when it started, after its catch-up, and after reconnecting.
    EXPECT_TRUE(test::eventually([&] {
        // Events reach the history only when drained, so each poll has to drain before it counts;
        // otherwise the count would never change.
        h.drainEvents();
        return h.count<TriageEvent::Connected>(bob.id) == 3;
    }));
    EXPECT_TRUE(h.agent().isMonitoring(bob.id));
    h.server().deliver("bob", "INBOX", DovecotServer::makeMessage("promo for bob"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("promo for alice"));
    ASSERT_TRUE(logHolds(1));
    // bob's archive folder is called "All Mail", while alice's is "Archive": the agent moves to
    // the folder the server offers for the account, not to a fixed name.
    EXPECT_TRUE(test::eventually([&] { return h.server().messages("bob", "All Mail").size() == 1; }));
    // That something does not happen cannot be awaited. The pause gives a monitor of alice's that
    // wrongly survived the time to pick up her message before the counts are read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.logEntries().size(), 1u);
    EXPECT_EQ(h.logEntries()[0].subject, "promo for bob");
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), 1u);
    h.drainEvents();
    EXPECT_EQ(h.count<TriageEvent::AuthError>(alice.id), 1u);
    EXPECT_EQ(h.count<TriageEvent::AuthError>(bob.id), 0u);
}

// One message sent to two watched accounts is decided once: the Message-IDs are shared, so the
// second copy is passed over and stays where it is.
TEST_F(AgentTest, AMessageInTwoAccountsIsTriagedOnlyInTheFirst) {
    auto alice = h.addAccount("alice", "alicepw");
    auto bob = h.addAccount("bob", "bobpw");
    h.decisions().setFallback(ScriptedDecisionMaker::archivingSubjectsWith("promo"));
    startAndAwaitCatchUp(alice);
    startAndAwaitCatchUp(bob);
    test::LogCapture log;

    const std::string message = DovecotServer::makeMessage("promo for both");
    h.server().deliver("alice", "INBOX", message);
    // alice's copy must be fully handled before bob gets his. If both were delivered together,
    // either account could be first, and the assertions on the mailboxes would not hold reliably.
    ASSERT_TRUE(logHolds(1));
    h.server().deliver("bob", "INBOX", message);
    // A duplicate raises no event and writes no log entry, so the diagnostic line is the sign that
    // bob's monitor has seen the copy and passed it over.
    ASSERT_TRUE(test::eventually([&] { return test::countLines(log, "already processed this session") == 1; }));
    // The mark moves past the duplicate as well, from 1 to 2, so it is not fetched again on the
    // next catch-up.
    EXPECT_TRUE(test::eventually([&] { return h.storedAccount(bob.id)->lastProcessedUID == 2u; }));

    EXPECT_EQ(h.decisions().callCount(), 1u);
    EXPECT_EQ(h.logEntries().size(), 1u);
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 1u);
    EXPECT_EQ(h.server().messages("bob", "INBOX").size(), 1u);
    h.drainEvents();
    EXPECT_EQ(h.count<TriageEvent::Processing>(bob.id), 0u);
}

TEST_F(AgentTest, StartFailuresStoreNothing) {
    auto wrong = h.addAccount("alice", "not-the-password");
    auto refused = failureOf<MailServerError>([&] { h.agent().startMonitoring(wrong.id); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), MailServerError::Kind::loginFailed);
    h.drainEvents();
    ASSERT_EQ(h.history().size(), 1u);
    // The refusal is reported in three ways that must agree: the thrown error, one event and the
    // stored status, all with the same text. No monitor or client is left behind.
    EXPECT_EQ(h.history()[0], TriageEvent::authError(wrong.id, refused->localizedDescription()));
    EXPECT_EQ(h.statusOf(wrong.id), Status::authError(refused->localizedDescription()));
    EXPECT_FALSE(h.agent().isMonitoring(wrong.id));
    EXPECT_FALSE(h.agent().hasClient(wrong.id));

    h.clearHistory();
    auto disabled = h.addAccount("bob", "bobpw", std::nullopt, false);
    // A disabled account and an unknown id give the same error, so the caller cannot tell them
    // apart by it. No connection is tried for either.
    for (const UUID& id : {disabled.id, UUID::random()}) {
        auto notFound = failureOf<AgentError>([&] { h.agent().startMonitoring(id); });
        ASSERT_TRUE(notFound);
        EXPECT_EQ(notFound->localizedDescription(), "Account not found: " + id.string());
    }
    auto carol = h.addAccount("carol", "carolpw");
    // Removes only the stored secret and leaves the account record. The start therefore gets past
    // the account lookup and fails when it reads the credentials.
    KeychainHelper().remove(AccountManager::kKeychainService, carol.id.string());
    auto missing = failureOf<KeychainError>([&] { h.agent().startMonitoring(carol.id); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), KeychainError::Kind::itemNotFound);
    h.drainEvents();
    // Failures before a connection attempt are only thrown. Events are for what happens on the way
    // to or on the server, such as the refused sign-in above.
    EXPECT_TRUE(h.history().empty());

    // Stopping an account that was never monitored is allowed and still announces Disconnected, so
    // a listener always gets an answer to a stop request.
    h.agent().stopMonitoring(carol.id);
    h.drainEvents();
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0], TriageEvent::disconnected(carol.id));
}

EngineHarness::Options withSessionTitles() {
    EngineHarness::Options options;
    // With this setting Dovecot shows details of each session in its process title, such as the
    // user and what the session is doing. That makes it possible to pick out one session of an
    // account from outside.
    options.server.extraConfig = {"verbose_proctitle = yes"};
    return options;
}

class AgentSessionTitlesTest : public AgentTest {
protected:
    AgentSessionTitlesTest() : AgentTest(withSessionTitles()) {}
};

TEST_F(AgentSessionTitlesTest, ConnectionFailureDuringTriageTriagesTheMessageAgainOnce) {
    auto alice = h.addAccount("alice", "alicepw");
    // The server ends the command connection while the first decision is made: its move fails.
    h.decisions().script([this](const ScriptedDecisionMaker::Call&, std::stop_token) {
        // The expected count of one proves that exactly one session was ended. The other
        // connection of the account stays up, so the failure shows in the move and not as a loss
        // noticed while idling.
        EXPECT_EQ(h.server().killSessions("alice", false), 1u);
        return ScriptedDecisionMaker::archive();
    });
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive()));
    startAndAwaitCatchUp(alice);

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("flaky"));
    ASSERT_TRUE(h.await<TriageEvent::Reconnecting>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Decided>(alice.id));
    ASSERT_TRUE(logHolds(1));
    EXPECT_TRUE(test::eventually([&] { return h.server().messages("alice", "Archive").size() == 1; }));
    std::this_thread::sleep_for(300ms);
    h.drainEvents();
    // The decision of the failed attempt is not kept: the message is fetched and judged again
    // after the reconnect. Two calls and no third show that the repeat happens once.
    EXPECT_EQ(h.decisions().callCount(), 2u);
    // A lost connection is not recorded as a triage error. The first attempt leaves no trace in
    // the log, and the single entry comes from the attempt whose move succeeded.
    EXPECT_EQ(h.logEntries().size(), 1u);
    EXPECT_TRUE(h.logEntries()[0].decision);
    EXPECT_FALSE(h.logEntries()[0].errorOccurred);
    EXPECT_EQ(h.count<TriageEvent::Processing>(alice.id), 2u);
    EXPECT_EQ(h.count<TriageEvent::Decided>(alice.id), 2u);  // the first before its move
    EXPECT_EQ(h.sleeper().delays(), std::vector<double>{2.0});
    // The mark passes UID 1 only once. Had it moved on during the failed attempt, the message
    // would have been skipped after the reconnect.
    EXPECT_EQ(h.storedAccount(alice.id)->lastProcessedUID, 2u);
}

TEST_F(AgentTest, OrdinaryTriageFailureIsLoggedAndNotRetried) {
    auto alice = h.addAccount("alice", "alicepw");
    // The error carries two texts, a readable one and a more technical one. The event and the log
    // entry below must both use the readable one.
    h.decisions().script(ScriptedDecisionMaker::throwing(
        Error("Prompt too long: 5000 tokens exceeds limit of 4096",
              "LlamaError.promptTooLong(Prompt too long: 5000 tokens exceeds limit of 4096)")));
    startAndAwaitCatchUp(alice);

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("long read", "words"));
    auto error = h.await<TriageEvent::Error>(alice.id);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TriageEvent::error(alice.id, "Triage failed for 'long read': Prompt too long: 5000 tokens exceeds limit of 4096"));
    ASSERT_TRUE(logHolds(1));
    auto failed = h.logEntries()[0];
    EXPECT_TRUE(failed.errorOccurred);
    EXPECT_FALSE(failed.decision);
    EXPECT_EQ(failed.errorMessage, "Prompt too long: 5000 tokens exceeds limit of 4096");
    // The content is stored for a failed message too, but the reasoning stays empty because no
    // decision was reached.
    EXPECT_EQ(failed.body, "words\r\n");
    EXPECT_FALSE(failed.reasoning);

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("next one"));
    ASSERT_TRUE(logHolds(2));
    EXPECT_EQ(h.decisions().callCount(), 2u);
    EXPECT_EQ(h.logEntries()[0].subject, "next one");
    // The failed message had UID 1 and the next one UID 2, so a mark of 3 shows that an ordinary
    // failure is passed over. Holding the mark back would offer the same message to the model at
    // each start and fail again.
    EXPECT_TRUE(test::eventually([&] { return h.storedAccount(alice.id)->lastProcessedUID == 3u; }));
}

TEST_F(AgentTest, OverlappingStartsMakeOneMonitor) {
    auto alice = h.addAccount("alice", "alicepw");
    auto& agent = h.agent();
    {
        // The threads are joined when the vector leaves the inner block, so all four starts have
        // returned before the events are awaited. None of them may throw: an exception leaving a
        // thread function ends the process.
        std::vector<std::jthread> starters;
        for (int i = 0; i < 4; ++i) starters.emplace_back([&] { agent.startMonitoring(alice.id); });
    }
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("only once"));
    ASSERT_TRUE(logHolds(1));
    std::this_thread::sleep_for(300ms);
    h.drainEvents();
    // Exactly two Connected events belong to one monitor. A second monitor would add its own pair
    // and could also decide the message twice.
    EXPECT_EQ(h.count<TriageEvent::Connected>(alice.id), 2u);
    EXPECT_EQ(h.decisions().callCount(), 1u);
    // The monitoring state of an account is created once and shared; repeated calls must return
    // the same one, or observers would watch an object that is no longer updated.
    EXPECT_EQ(h.agent().ensureMonitoringState(alice.id), h.agent().ensureMonitoringState(alice.id));
}

// A start that comes while another start of the account is under way is told how that one
// ended: a refused sign-in fails both, over the one connection the server sees.
TEST(AgentStarts, AStartThatFindsAnotherUnderWayEndsAsThatOneEnds) {
    // A scripted peer stands in for the server because the timing must be controlled. The wait
    // before the greeting keeps the first start under way long enough for the second to find it,
    // and the script serves one connection with one refused sign-in.
    test::PeerWorld world({"W: 1000\n" + test::kGreeting +
                           "C: $ LOGIN \"dana\" \"pw\"\n"
                           "S: $ NO [AUTHENTICATIONFAILED] Authentication failed.\n"},
                          0);
    auto& [peer, trust, h, account] = world;
    auto& agent = h.agent();
    std::optional<MailServerError> first, second;
    std::jthread starter([&] { first = failureOf<MailServerError>([&] { agent.startMonitoring(account.id); }); });
    // The first start holds the account while it waits for the greeting.
    ASSERT_TRUE(test::eventually([&] { return peer.connectionCount() == 1; }));
    second = failureOf<MailServerError>([&] { agent.startMonitoring(account.id); });
    // The join comes before first is read, because the other thread writes it without a lock.
    starter.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind(), MailServerError::Kind::loginFailed);
    EXPECT_EQ(second->localizedDescription(), first->localizedDescription());
    EXPECT_FALSE(agent.isMonitoring(account.id));
    h.drainEvents();
    // Although both callers get the error, the failure is announced once, by the start that did
    // the work. The one that waited just passes the result on.
    EXPECT_EQ(h.count<TriageEvent::AuthError>(account.id), 1u);
    EXPECT_TRUE(peer.waitForScripts(1));
    EXPECT_EQ(peer.connectionCount(), 1u);
}

TEST_F(AgentTest, StopAllThenStartAgainKeepsTheNewMonitor) {
    auto alice = h.addAccount("alice", "alicepw");
    auto bob = h.addAccount("bob", "bobpw");
    startAndAwaitCatchUp(alice);
    startAndAwaitCatchUp(bob);
    h.clearHistory();

    const auto began = std::chrono::steady_clock::now();
    h.agent().stopAll();
    // The time limit shows that stopAll only requests cancellation and does not wait for the
    // monitors to end. This is why they can still send events afterwards, and why a new start can
    // overlap with them.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    EXPECT_FALSE(h.agent().isMonitoring(alice.id));
    EXPECT_FALSE(h.agent().hasClient(bob.id));
    std::this_thread::sleep_for(200ms);
    h.drainEvents();
    // Only what the cancelled monitors say as they end ("Server closed connection").
    for (const auto& e : h.history()) {
        auto* d = e.as<TriageEvent::Disconnected>();
        // The cast gives a null pointer for an event of another kind, so the pointer is tested
        // before the reason is read. A Disconnected event without a reason would fail here:
        // stopAll itself announces nothing.
        EXPECT_TRUE(d && d->reason == "Server closed connection");
    }

    // The cancelled monitors end after the new one is stored; they must leave it alone.
    h.agent().startMonitoring(alice.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    // Leaves time for the cancelled monitors to finish their clean-up. If that went by account
    // alone, they would now remove the new monitor and client, and the checks below would fail.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(h.agent().isMonitoring(alice.id));
    EXPECT_TRUE(h.agent().hasClient(alice.id));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("after wake"));
    ASSERT_TRUE(logHolds(1));

    h.clearHistory();
    h.agent().startMonitoring(bob.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(bob.id));
    h.agent().stopAllMonitoring();
    h.drainEvents();
    // stopAllMonitoring, unlike stopAll, announces each account's stop. Comparing with an event
    // that has no reason counts just these and ignores the "Server closed connection" events of
    // monitors that are ending.
    EXPECT_EQ(std::count(h.history().begin(), h.history().end(), TriageEvent::disconnected(alice.id)), 1);
    EXPECT_EQ(std::count(h.history().begin(), h.history().end(), TriageEvent::disconnected(bob.id)), 1);
    EXPECT_FALSE(h.agent().isMonitoring(alice.id));
    EXPECT_FALSE(h.agent().isMonitoring(bob.id));
}

TEST_F(AgentTest, RestartWithPasswordCredentialsIsRefusedUpFront) {
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    auto refused = failureOf<AgentError>(
        [&] { h.agent().restartMonitoring(alice.id, IMAPCredentials::password("alice", "new")); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), AgentError::Kind::restartNeedsOAuth2);
    // The kind of credentials is checked before anything is touched. The old monitor still runs
    // and the old password is still stored, so a refused restart costs the user nothing.
    EXPECT_TRUE(h.agent().isMonitoring(alice.id));
    EXPECT_EQ(h.accounts().credentials(alice.id), IMAPCredentials::password("alice", "alicepw"));
}

// After a new Google sign-in: the account stops, the new tokens are stored under the account's
// own address (not the one the sign-in carried) and it starts again with them.
TEST_F(AgentTest, RestartWithNewTokensSavesThemUnderTheStoredAddressAndStartsAgain) {
    auto alice = h.addAccount("alice", "alicepw");
    alice.email = "alice";  // the test server's XOAUTH2 user
    h.accounts().updateAccount(alice);
    startAndAwaitCatchUp(alice);
    // Draining comes before clearing; an event still queued from the first start would otherwise
    // land in the fresh history and spoil the counts below.
    h.drainEvents();
    h.clearHistory();

    const Date expiry = Date::now().addingTimeInterval(3600);
    h.agent().restartMonitoring(alice.id, IMAPCredentials::oauth2("", "good-token-alice", "refresh-1", expiry));
    // The sign-in carried an empty address. If it were stored as given, the next XOAUTH2 sign-in
    // would name no user and be refused.
    EXPECT_EQ(h.accounts().credentials(alice.id), IMAPCredentials::oauth2("alice", "good-token-alice", "refresh-1", expiry));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));
    EXPECT_TRUE(h.agent().isMonitoring(alice.id));
    ASSERT_FALSE(h.history().empty());
    // The restart stops the running monitor once. The two Connected events awaited above therefore
    // belong to the new one, signed in with the new token.
    EXPECT_EQ(std::count(h.history().begin(), h.history().end(), TriageEvent::disconnected(alice.id)), 1);

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("after signing in again"));
    ASSERT_TRUE(logHolds(1));

    // An account that is gone: stopped first, then the account manager's failure.
    const UUID gone = UUID::random();
    h.drainEvents();
    h.clearHistory();
    auto missing = failureOf<AccountError>([&] {
        h.agent().restartMonitoring(gone, IMAPCredentials::oauth2("", "good-token-alice", "refresh-2", expiry));
    });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->localizedDescription(), "Account not found: " + gone.string());
    h.drainEvents();
    // The stop is announced even though the account does not exist, because stopping comes before
    // the tokens are saved. Nothing follows it, as the failed save ends the restart.
    EXPECT_EQ(h.history(), std::vector<TriageEvent>{TriageEvent::disconnected(gone)});
}

TEST_F(AgentTest, RenumberedMailboxStartsAgainFromTheNextUID) {
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("one"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("two"));
    // A mark far beyond the server's next UID, and one whose UIDVALIDITY is not the server's.
    auto beyond = h.addAccount("alice", "alicepw", 100);
    auto stale = h.addAccount("bob", "bobpw", 1);
    h.server().deliver("bob", "INBOX", DovecotServer::makeMessage("bob one"));
    // bob's mark of 1 is plausible on its own, since his next UID is 2. Only the stored
    // UIDVALIDITY, which differs from the server's, gives the renumbering away.
    h.defaults().setInteger(MonitorLoop::uidValidityKey(stale.id), 1);
    test::LogCapture log;

    startAndAwaitCatchUp(beyond);
    startAndAwaitCatchUp(stale);
    EXPECT_EQ(h.storedAccount(beyond.id)->lastProcessedUID, 3u);
    EXPECT_EQ(h.storedAccount(stale.id)->lastProcessedUID, 2u);
    // "bob one" has UID 1 and would be due under the old mark of 1. It is left alone because a
    // mark from another numbering says nothing about this mailbox.
    EXPECT_EQ(h.decisions().callCount(), 0u);
    EXPECT_EQ(test::countLines(log, "Mailbox UIDs were renumbered"), 2u);
    auto validity = h.defaults().integerValue(MonitorLoop::uidValidityKey(stale.id));
    ASSERT_TRUE(validity);
    // The server's value replaces the stored one. Otherwise each later start would see a
    // renumbering again and reset the mark, skipping mail that had arrived in between.
    EXPECT_NE(*validity, 1);

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("three"));
    ASSERT_TRUE(logHolds(1));
    EXPECT_EQ(h.logEntries()[0].subject, "three");
}

// The server gives INBOX a new UIDVALIDITY (its messages and UIDs as they were) while the account
// is not watched, and a message arrives before the next start. The start searches the renumbered
// inbox for what arrived after the newest message it had taken into account: the new one is
// decided; the one decided before and the one older than the first start are left alone.
TEST_F(AgentTest, AMessageDeliveredBetweenARenumberingAndTheNextStartIsDecidedAndNothingTwice) {
    const auto now = std::chrono::system_clock::now();
    // The three times of arrival, three hours ago, two hours ago and now, are set well apart.
    // After the renumbering UIDs are no guide, so the arrival time has to separate old mail from
    // new.
    h.server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("Older than the first start"), now - 3h);
    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    h.server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("Decided before"), now - 2h);
    ASSERT_TRUE(logHolds(1));
    h.agent().stopMonitoring(alice.id);
    // Read after the stop, this is the value the agent remembers. Adding 1000 to it below gives
    // one that is certain to differ.
    const auto validity = h.defaults().integerValue(MonitorLoop::uidValidityKey(alice.id));
    ASSERT_TRUE(validity);

    h.server().setUidValidity("alice", "INBOX", static_cast<std::uint32_t>(*validity + 1000));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Arrived meanwhile"));
    test::LogCapture log;
    startAndAwaitCatchUp(alice);
    ASSERT_TRUE(logHolds(2));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("After the renumbering"));
    ASSERT_TRUE(logHolds(3));
    // A later start sees no renumbering any more and decides nothing again.
    h.agent().stopMonitoring(alice.id);
    startAndAwaitCatchUp(alice);
    h.agent().stopMonitoring(alice.id);

    // Each subject appears once and in the order of arrival. The mail from before the first start
    // is missing, and "Decided before" is not repeated although the mailbox was searched again.
    EXPECT_EQ(h.decisions().subjects(),
              (std::vector<std::string>{"Decided before", "Arrived meanwhile", "After the renumbering"}));
    const auto entries = h.logEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].subject, "Arrived meanwhile");
    EXPECT_FALSE(entries[1].errorOccurred);
    // One line over two starts shows that the new UIDVALIDITY was stored at the first of them, so
    // the second treats the mailbox as unchanged.
    EXPECT_EQ(test::countLines(log, "Mailbox UIDs were renumbered"), 1u) << log.joined();
    EXPECT_EQ(h.defaults().integerValue(MonitorLoop::uidValidityKey(alice.id)), *validity + 1000);
    // The four messages have UIDs 1 to 4, so the mark ends at 5. All four are still in the inbox
    // because the default decision keeps them.
    EXPECT_EQ(h.storedAccount(alice.id)->lastProcessedUID, 5u);
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), 4u);
}

// The Message-IDs handled in this process are shared by every account and must not grow without
// bound: a batch that leaves more than 1000 of them keeps 500.
TEST_F(AgentTest, MessageIdMemoryIsCutTo500AfterABatch) {
    // One above the limit of 1000, so the trimming is certain to be due once a batch ends.
    constexpr int kKnown = 1001;
    std::vector<ProcessingLogEntry> earlier;
    for (int i = 0; i < kKnown; ++i)
        earlier.push_back(ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "s", {}, "earlier", "",
                                                   false, "kept", false, std::nullopt,
                                                   "<" + std::to_string(i) + "@earlier>", std::nullopt,
                                                   std::nullopt, std::nullopt));
    // Writes the whole log file at once instead of adding 1001 entries through the log.
    writeFileAtomically(*h.log().logDirectoryURL() / "processing-log.json", ProcessingLog{earlier}.encoded());

    auto alice = h.addAccount("alice", "alicepw");
    startAndAwaitCatchUp(alice);
    // Known from the log: each is remembered without the client being used.
    IMAPClient unused("127.0.0.1", 1);
    // Calls the agent directly for each id and so bypasses the batch loop. The ids are those in
    // the log, which makes every call end at the duplicate check.
    for (int i = 0; i < kKnown; ++i) {
        MessageSummary summary;
        summary.uid = static_cast<std::uint32_t>(i + 1);
        summary.messageId = "<" + std::to_string(i) + "@earlier>";
        h.agent().processEmail(alice.id, unused, summary);
    }
    // The memory stands at 1001, above the limit, and has not been trimmed: handling a single
    // message does not cut it. The cut belongs to the end of a batch, which the next delivery
    // brings about.
    ASSERT_EQ(h.agent().processedMessageIdCount(), static_cast<std::size_t>(kKnown));

    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("one more"));
    ASSERT_TRUE(h.await<TriageEvent::Decided>(alice.id));
    // The trimming follows the Decided event, so the count is polled. It is 500 exactly, not 500
    // and the new id on top.
    EXPECT_TRUE(test::eventually([&] { return h.agent().processedMessageIdCount() == 500u; }))
        << h.agent().processedMessageIdCount();
}

TEST_F(AgentTest, PreviewsListTheNewestMessagesAndPageDownwards) {
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("first"));
    // This message has neither a From nor a Subject header, which brings out the placeholder texts
    // checked on the second page.
    h.server().deliver("alice", "INBOX", "To: alice@example.test\r\nMessage-ID: <bare@x>\r\n\r\nNo headers here\r\n");
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("third", std::string(150, 'a') + "\n" + std::string(100, 'b')));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Your verification code", "Your code is 123456"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("fifth", "   \n  "));
    auto alice = h.addAccount("alice", "alicepw");

    auto newest = h.agent().fetchRecentEmails(alice.id, 3, std::nullopt);
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].uid, 5u);
    EXPECT_EQ(newest[1].uid, 4u);
    EXPECT_EQ(newest[2].uid, 3u);
    // A body of nothing but blanks and line ends is trimmed to an empty snippet.
    EXPECT_EQ(newest[0].snippet, "");
    EXPECT_TRUE(newest[1].rawSignals && newest[1].rawSignals->starts_with("Signals: "));
    // CR LF counts as one character; only its LF becomes a blank.
    EXPECT_EQ(newest[2].snippet, std::string(150, 'a') + "\r " + std::string(49, 'b'));
    EXPECT_EQ(newest[2].sender, "Sender <sender@example.test>");
    EXPECT_TRUE(newest[2].date);

    // The UID passed in is an exclusive upper bound: with 3, the page starts at UID 2. Passing the
    // last UID of one page thus gives the next without a repeat, and a page may be shorter than
    // asked for.
    auto older = h.agent().fetchRecentEmails(alice.id, 3, newest.back().uid);
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(older[0].uid, 2u);
    EXPECT_EQ(older[0].sender, "unknown");
    EXPECT_EQ(older[0].subject, "(No Subject)");
    EXPECT_EQ(older[1].uid, 1u);
    // Nothing lies below UID 1, so paging past the end gives an empty list, not an error. The same
    // holds for a limit of zero and, further down, for an empty mailbox.
    EXPECT_TRUE(h.agent().fetchRecentEmails(alice.id, 3, 1u).empty());
    EXPECT_TRUE(h.agent().fetchRecentEmails(alice.id, 0, std::nullopt).empty());

    auto bob = h.addAccount("bob", "bobpw");
    EXPECT_TRUE(h.agent().fetchRecentEmails(bob.id, 3, std::nullopt).empty());
    auto disabled = h.addAccount("carol", "carolpw", std::nullopt, false);
    EXPECT_TRUE(failureOf<AgentError>([&] { h.agent().fetchRecentEmails(disabled.id, 3, std::nullopt); }));
    // Nothing was marked read, nothing moved.
    for (auto& m : h.server().messages("alice", "INBOX")) EXPECT_FALSE(m.seen());
    h.drainEvents();
    // Listing works without a running monitor and stays silent: the connection it uses is not
    // announced as an account coming online.
    EXPECT_TRUE(h.history().empty());
}

TEST_F(AgentTest, DirectArchiveMovesOneMessageAndTellsTheShell) {
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("keep"));
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("archive me"));
    auto alice = h.addAccount("alice", "alicepw");
    // The account is not being monitored, so the call has to make its own connection. It returns
    // after the move, which is why the mailbox can be read without polling.
    h.agent().archiveEmail(alice.id, 2);
    EXPECT_EQ(h.shell().archivedCalls(), 1);
    EXPECT_TRUE(h.shell().allArchivedOnMainThread());
    ASSERT_EQ(h.server().messages("alice", "Archive").size(), 1u);
    EXPECT_TRUE(h.server().messages("alice", "Archive")[0].contains("archive me"));

    // carol has no archive folder: the move makes "Archive" and moves there.
    h.server().deliver("carol", "INBOX", DovecotServer::makeMessage("nowhere to go yet"));
    auto carol = h.addAccount("carol", "carolpw");
    h.agent().archiveEmail(carol.id, 1);
    EXPECT_EQ(h.shell().archivedCalls(), 2);
    ASSERT_EQ(h.server().messages("carol", "Archive").size(), 1u);
    EXPECT_TRUE(h.server().messages("carol", "Archive")[0].contains("nowhere to go yet"));
    EXPECT_TRUE(h.server().messages("carol", "INBOX").empty());

    // A move that fails tells nothing either.
    auto bob = h.addAccount("bob", "bobpw");
    // The failure reaches the caller as an exception, and the count of callbacks stays at 2: the
    // shell is told only after a move has succeeded.
    EXPECT_TRUE(failureOf<MailServerError>([&] { h.agent().archiveEmail(bob.id, 0); }));  // no message has UID 0
    EXPECT_EQ(h.shell().archivedCalls(), 2);
    h.drainEvents();
    EXPECT_TRUE(h.history().empty());
    // An archive by hand is no triage decision, so it leaves neither an event nor a log entry.
    EXPECT_TRUE(h.logEntries().empty());
}

// Some servers renumber a mailbox after a repair: between the listing and the move, the UID of a
// listed message comes to name another one, under a new UIDVALIDITY. Nothing moves then.
TEST_F(AgentTest, ADirectArchiveMovesNothingFromARenumberedInbox) {
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Weekly newsletter"));
    auto alice = h.addAccount("alice", "alicepw");
    const auto listed = h.agent().fetchRecentEmails(alice.id, 3, std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].uid, 1u);
    // The value must be a real one for the comparison to mean anything.
    ASSERT_NE(listed[0].uidValidity, 0u);

    // The new mailbox numbers its messages from 1 again under another UIDVALIDITY. The next
    // delivery therefore gets the very UID the newsletter had, and the UID alone would now point
    // at the contract.
    h.server().recreateMailbox("alice", "INBOX");
    h.server().deliver("alice", "INBOX", DovecotServer::makeMessage("Contract to sign"));
    const auto relisted = h.agent().fetchRecentEmails(alice.id, 3, std::nullopt);
    ASSERT_EQ(relisted.size(), 1u);
    ASSERT_EQ(relisted[0].uid, listed[0].uid);  // the same UID, another message
    ASSERT_NE(relisted[0].uidValidity, listed[0].uidValidity);

    // The caller passes the UIDVALIDITY from its own listing along with the UID. The pair names
    // one message for good, so the agent can refuse when the first half no longer matches.
    const auto refused = failureOf<AgentError>([&] { h.agent().archiveEmail(alice.id, 1, listed[0].uidValidity); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), AgentError::Kind::mailboxRenumbered);
    EXPECT_EQ(refused->localizedDescription(),
              "The server renumbered the inbox since the email was loaded, so it was not moved");
    EXPECT_TRUE(h.server().messages("alice", "Archive").empty());
    ASSERT_EQ(h.server().messages("alice", "INBOX").size(), 1u);
    EXPECT_TRUE(h.server().messages("alice", "INBOX")[0].contains("Contract to sign"));
    EXPECT_EQ(h.shell().archivedCalls(), 0);

    // Under the UIDVALIDITY it was listed with, the message moves.
    h.agent().archiveEmail(alice.id, 1, relisted[0].uidValidity);
    ASSERT_EQ(h.server().messages("alice", "Archive").size(), 1u);
    EXPECT_TRUE(h.server().messages("alice", "Archive")[0].contains("Contract to sign"));
}

// Stands apart from AgentTest because these cases need a fixed clock and a scripted token
// refresher but no mail server. Each case builds its own harness, since the refresher's answer
// differs.
class TokenTest : public ::testing::Test {
protected:
    static constexpr double kNow = 800'000'000;
    // The pointer is kept by the harness's refresher, so the vector must outlive the harness. The
    // cases declare it first, which means it is destroyed last.
    static EngineHarness::Options options(std::vector<std::string>* refreshed, std::optional<std::string> newRefresh) {
        EngineHarness::Options o;
        o.dovecot = false;
        // A fixed clock lets the cases test the edge of the refresh window to the second.
        o.now = [] { return Date{kNow}; };
        // Captures by value, because the function is called long after this one has returned. The
        // pointer is copied, so the tokens still land in the caller's vector.
        o.refresher = [refreshed, newRefresh](const std::string& token, std::stop_token) {
            refreshed->push_back(token);
            return OAuth2TokenResponse{"new-access", 3600, newRefresh, "Bearer", std::nullopt};
        };
        return o;
    }
};

TEST_F(TokenTest, TokensAreRefreshedWithinFiveMinutesOfExpiry) {
    std::vector<std::string> refreshed;
    EngineHarness h(options(&refreshed, std::nullopt));
    auto account = h.addAccountAt("127.0.0.1", 993, "dana", "unused");

    // At 301 seconds before expiry the token is just outside the window of 300, so the credentials
    // come back unchanged and the refresher is not called.
    auto valid = IMAPCredentials::oauth2("dana@example.test", "old-access", "old-refresh", Date{kNow + 301});
    EXPECT_EQ(h.agent().freshCredentials(valid, account.id), valid);
    EXPECT_TRUE(refreshed.empty());
    // Passwords do not expire and pass through untouched.
    EXPECT_EQ(h.agent().freshCredentials(IMAPCredentials::password("u", "p"), account.id), IMAPCredentials::password("u", "p"));

    // Covers the edge, where exactly 300 seconds left already counts as due, and a token that has
    // expired. Both take the same path.
    for (double expiry : {kNow + 300, kNow - 10}) {
        auto passedIn = IMAPCredentials::oauth2("other@example.test", "old-access", "old-refresh", Date{expiry});
        auto fresh = h.agent().freshCredentials(passedIn, account.id);
        // The response brings no new refresh token, so the old one is carried over; losing it
        // would make the next refresh impossible. The expiry is the fixed time plus the 3600
        // seconds of the response.
        EXPECT_EQ(fresh, IMAPCredentials::oauth2("other@example.test", "new-access", "old-refresh", Date{kNow + 3600}));
        // The returned credentials keep the address that was passed in, while the stored ones
        // carry the account's own. The two differ here on purpose, so a mix-up would show.
        EXPECT_EQ(h.accounts().credentials(account.id),
                  IMAPCredentials::oauth2(account.email, "new-access", "old-refresh", Date{kNow + 3600}));
    }
    EXPECT_EQ(refreshed, (std::vector<std::string>{"old-refresh", "old-refresh"}));
    // An expiry equal to the current time makes a refresh due. The unknown account then surfaces
    // as an AccountError instead of the call returning tokens that are stored nowhere.
    auto unknown = failureOf<AccountError>([&] {
        h.agent().freshCredentials(IMAPCredentials::oauth2("x", "a", "r", Date{kNow}), UUID::random());
    });
    EXPECT_TRUE(unknown);
}

TEST_F(TokenTest, ARefreshThatBringsANewRefreshTokenKeepsIt) {
    std::vector<std::string> refreshed;
    EngineHarness h(options(&refreshed, "rotated-refresh"));
    auto account = h.addAccountAt("127.0.0.1", 993, "dana", "unused");
    auto fresh = h.agent().freshCredentials(
        IMAPCredentials::oauth2(account.email, "old-access", "old-refresh", Date{kNow}), account.id);
    // A provider may replace the refresh token on use and stop accepting the old one. The new one
    // must therefore be in the returned credentials and in the stored ones, or the account would
    // fail at its next refresh.
    EXPECT_EQ(fresh.asOAuth2()->refreshToken, "rotated-refresh");
    EXPECT_EQ(h.accounts().credentials(account.id).asOAuth2()->refreshToken, "rotated-refresh");
}

}  // namespace
}  // namespace vt
