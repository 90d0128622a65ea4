// What the engine writes into the data folder, against a real Dovecot: a message whose date lies
// past what the stored files hold.
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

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

void startAndAwaitCatchUp(EngineHarness& h, const EmailAccount& account) {
    h.agent().startMonitoring(account.id);
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // connected
    ASSERT_TRUE(h.await<TriageEvent::Connected>(account.id));  // caught up
}

TEST(DataFolderFaults, AMessageDatedPastTheYear9999LeavesEveryLogReaderWithEveryEntry) {
    EngineHarness h;
    auto alice = h.addAccount("alice", "alicepw");
    h.decisions().setFallback(ScriptedDecisionMaker::returning(ScriptedDecisionMaker::archive("Newsletter")));
    startAndAwaitCatchUp(h, alice);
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
    const Date dayAgo = Date::now().addingTimeInterval(-86400);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const ProcessingLogEntry& e) { return e.decision && e.timestamp >= dayAgo; }),
              2);
    EXPECT_FALSE(anySetAside(*folder));
    EXPECT_EQ(h.server().messages("alice", "Archive").size(), 2u);
    h.agent().stopMonitoring(alice.id);
}

}  // namespace
}  // namespace vt
