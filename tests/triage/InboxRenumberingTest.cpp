// The application started again and again over one Dovecot inbox, some starts finding it
// renumbered (a new UIDVALIDITY, its messages and UIDs as they were), as a server that renumbers
// its mailbox at each of its own starts does: every message that arrived while the application was
// stopped is decided once, also one that arrived in the very second of the last one decided
// (INTERNALDATE has whole seconds), and no message is decided that was decided before or that was
// in the inbox before the account was watched.
#include "EngineHarness.h"

#include "fixtures/TestSupport.h"
#include "triage/MonitorLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt {
namespace {

using test::DovecotServer;
using test::EngineHarness;
using namespace std::chrono_literals;

// A message that arrives while the application is stopped, received `second` seconds after the
// test's base time.
struct Arrival {
    const char* subject;
    int second;
};

// One start of the application: what arrived before it, whether the server renumbered INBOX
// meanwhile, and what it decides.
struct Start {
    const char* name;
    bool renumbered;
    std::vector<Arrival> arrived;
    std::vector<std::string> decided;
};

TEST(InboxRenumbering, EachMessageThatArrivedWhileStoppedIsDecidedOnceAcrossRenumberingsAndRestarts) {
    EngineHarness h;
    const auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 2h;
    // In the inbox before the account is watched, within the day a renumbered inbox is searched back.
    h.server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("Before it was watched"), base - 1h);
    h.server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage("Just before it was watched"), base - 30min);
    const EmailAccount alice = h.addAccount("alice", "alicepw");

    const std::vector<Start> starts = {
        {"the first start takes nothing for new", false, {}, {}},
        // Only what was in the inbox before: the account's progress passes it all the same.
        {"renumbered with nothing new", true, {}, {}},
        {"a plain restart after it", false, {}, {}},
        // The newest of them, never decided, is not decided now as one of the second taken up from.
        {"renumbered again with nothing new", true, {}, {}},
        {"a plain restart with new mail", false, {{"The last decision", 0}}, {"The last decision"}},
        {"renumbered, mail in the second of the last decision and after it",
         true,
         {{"In the second of the last decision", 0}, {"A second later", 1}},
         {"In the second of the last decision", "A second later"}},
        {"renumbered again, two in the second of the last decision",
         true,
         {{"Again in that second", 1}, {"Also in that second", 1}},
         {"Again in that second", "Also in that second"}},
        {"renumbered a third time with nothing new", true, {}, {}},
        {"a plain restart at the end", false, {}, {}},
    };
    std::optional<std::int64_t> validity;  // the server's, once the first start kept it
    std::size_t decidedBefore = 0;
    std::size_t delivered = 2;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        if (start.renumbered) {
            ASSERT_TRUE(validity);
            *validity += 1000;
            h.server().setUidValidity("alice", "INBOX", static_cast<std::uint32_t>(*validity));
        }
        for (const Arrival& arrival : start.arrived)
            h.server().deliverReceived("alice", "INBOX", DovecotServer::makeMessage(arrival.subject),
                                       base + std::chrono::seconds(arrival.second));
        delivered += start.arrived.size();
        test::LogCapture log;

        h.agent().startMonitoring(alice.id);
        ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));  // connected
        ASSERT_TRUE(h.await<TriageEvent::Connected>(alice.id));  // caught up
        h.restartAgent();

        const std::vector<std::string> subjects = h.decisions().subjects();
        EXPECT_EQ(std::vector<std::string>(subjects.begin() + static_cast<std::ptrdiff_t>(decidedBefore), subjects.end()),
                  start.decided)
            << log.joined();
        decidedBefore = subjects.size();
        EXPECT_EQ(test::countLines(log, "Mailbox UIDs were renumbered"), start.renumbered ? 1u : 0u) << log.joined();
        // Finished: the stored numbering is the server's, the progress past every message.
        const std::optional<std::int64_t> stored = h.defaults().integerValue(MonitorLoop::uidValidityKey(alice.id));
        ASSERT_TRUE(stored);
        if (!validity) validity = stored;
        EXPECT_EQ(stored, validity);
        EXPECT_EQ(h.storedAccount(alice.id)->lastProcessedUID, delivered + 1);
    }
    EXPECT_EQ(h.logEntries().size(), decidedBefore);
    EXPECT_EQ(h.server().messages("alice", "INBOX").size(), delivered);
}

}  // namespace
}  // namespace vt
