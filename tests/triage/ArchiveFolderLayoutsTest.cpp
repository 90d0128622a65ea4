// Where the archived messages go on the layouts servers are run with, scripted: a personal
// namespace of "INBOX." with "." (Courier, and Dovecot as many hosting providers run it), of
// "INBOX/" with "/", of "" with "/", and no NAMESPACE at all (the folders listed below "INBOX."
// or "INBOX/", or at the top); with and without SPECIAL-USE. An archive folder of each name rule
// below the prefix is found; without one, "Archive" is made in the personal namespace (without
// NAMESPACE, where the listed folders lie) and the message moved there, and where the server refuses to make it,
// the message's entry and the account's status say so in the server's words. The message then
// waits: once the account has an archive folder it is moved there with the decision made.
#include "EngineHarness.h"
#include "PeerWorld.h"

#include "fixtures/ScriptedImapPeer.h"
#include "triage/ArchiveFolderAsks.h"
#include "triage/ArchiveFolderMissing.h"
#include "EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vt {
namespace {

using namespace std::chrono_literals;

// One way a server lays its folders out.
struct FolderLayout {
    const char* name;
    std::optional<std::string> namespaceReply;  // the personal part of NAMESPACE; none: no NAMESPACE
    std::string prefix;                         // below which the user's folders are listed
    std::string delimiter;
    std::string created;                        // the archive folder made when there is none
};

const std::vector<FolderLayout> kFolderLayouts = {
    {"INBOX. with .", "((\"INBOX.\" \".\"))", "INBOX.", ".", "INBOX.Archive"},
    {"INBOX/ with /", "((\"INBOX/\" \"/\"))", "INBOX/", "/", "INBOX/Archive"},
    {"top level with /", "((\"\" \"/\"))", "", "/", "Archive"},
    // Without NAMESPACE to tell where the user's folders lie, the listing tells: below INBOX, as
    // Courier lists them, with either delimiter, or at the top.
    {"no NAMESPACE", std::nullopt, "INBOX.", ".", "INBOX.Archive"},
    {"no NAMESPACE, below INBOX/", std::nullopt, "INBOX/", "/", "INBOX/Archive"},
    {"no NAMESPACE, top level", std::nullopt, "", "/", "Archive"},
};

// A listed folder: its name below the prefix, and its attributes.
struct LayoutFolder {
    std::string relativeName;
    std::string attributes;
};

std::string layoutLogin(const FolderLayout& layout, bool specialUse) {
    std::string caps = "IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS";
    if (layout.namespaceReply) caps += " NAMESPACE";
    if (specialUse) caps += " SPECIAL-USE";
    return "C: $ LOGIN \"dana\" \"pw\"\n"
           "S: $ OK [CAPABILITY " + caps + "] Logged in\n";
}

// LIST, and LIST (SPECIAL-USE) where the server has it, of INBOX, Sent (\Sent) and `folders`.
std::string layoutLists(const FolderLayout& layout, bool specialUse, const std::vector<LayoutFolder>& folders) {
    std::vector<LayoutFolder> all = {{"Sent", "\\HasNoChildren \\Sent"}};
    all.insert(all.end(), folders.begin(), folders.end());
    const std::string delimiter = "\"" + layout.delimiter + "\"";
    std::string out = "C: $ LIST \"\" \"*\"\n"
                      "S: * LIST (\\HasChildren) " + delimiter + " \"INBOX\"\n";
    for (const auto& f : all) out += "S: * LIST (" + f.attributes + ") " + delimiter + " \"" + layout.prefix + f.relativeName + "\"\n";
    out += "S: $ OK List completed\n";
    if (!specialUse) return out;
    out += "C: $ LIST (SPECIAL-USE) \"\" \"*\"\n";
    for (const auto& f : all)
        if (f.attributes.find("\\Sent") != std::string::npos || f.attributes.find("\\Archive") != std::string::npos ||
            f.attributes.find("\\All") != std::string::npos)
            out += "S: * LIST (" + f.attributes + ") " + delimiter + " \"" + layout.prefix + f.relativeName + "\"\n";
    return out + "S: $ OK List completed\n";
}

// INBOX holds UID 5, beyond the account's mark 5: its summary and its body; its Message-ID is
// <`messageId`@shop.example>.
std::string layoutMessageFive(const std::string& messageId = "m5") {
    const std::string raw = "Subject: Weekly deals\r\nMessage-ID: <" + messageId + "@shop.example>\r\n\r\nHello.\r\n";
    return test::selectInbox(6, 1) +
           "C: $ UID FETCH 5* (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n"
           "S: * 1 FETCH (UID 5 FLAGS () INTERNALDATE \"01-Mar-2024 10:00:00 +0000\" ENVELOPE (NIL \"Weekly deals\" "
           "((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<" + messageId + "@shop.example>\"))\n"
           "S: $ OK Fetch completed\n"
           "C: $ UID FETCH 5 (UID BODY.PEEK[])\n"
           "S: * 1 FETCH (UID 5 BODY[] {" + std::to_string(raw.size()) + "}\n"
           "R: " + test::rawLine(raw + ")\r\n") + "\n"
           "S: $ OK Fetch completed\n";
}

std::string layoutMove(const std::string& mailbox) {
    return "C: $ UID MOVE 5 \"" + mailbox + "\"\n"
           "S: * OK [COPYUID 9 5 1] Moved\n"
           "S: * 1 EXPUNGE\n"
           "S: $ OK Move completed\n";
}

// The watch, up until the stop ends it.
std::string layoutWatch() {
    return test::idleStart(6, 1) +
           "C: DONE\n"
           "S: $ OK Idle completed\n"
           "E\n";
}

TEST(ArchiveFolderLayouts, TheArchiveFolderIsFoundOrMadeBelowThePersonalPrefixOrItsAbsenceIsSaid) {
    // What the case lists besides INBOX and Sent, and how the server answers the CREATE that a
    // list without an archive folder leads to.
    enum class Create { none, accepted, refused };
    struct LayoutCase {
        const char* name;
        bool specialUse;
        std::vector<LayoutFolder> folders;
        std::string archiveFolder;  // below the prefix; empty: the created one
        Create create = Create::none;
    };
    const std::vector<LayoutCase> cases = {
        {"\\Archive under another name", true, {{"Kept", "\\HasNoChildren \\Archive"}, {"Archive", "\\HasNoChildren"}}, "Kept"},
        {"Archive", false, {{"Notes", "\\HasNoChildren"}, {"Archive", "\\HasNoChildren"}}, "Archive"},
        {"Archives", true, {{"Archives", "\\HasNoChildren"}}, "Archives"},
        {"All Mail", false, {{"All Mail", "\\HasNoChildren"}}, "All Mail"},
        {"no archive folder, made", true, {{"Notes", "\\HasNoChildren"}}, "", Create::accepted},
        {"no archive folder, made, without SPECIAL-USE", false, {}, "", Create::accepted},
        {"no archive folder, the server refuses to make one", false, {{"Notes", "\\HasNoChildren"}}, "", Create::refused},
    };
    const std::string refusal = "Invalid mailbox name.";
    // One engine and one certificate for every case, each case an account of its own at a peer of
    // its own (and a message of its own, by its Message-ID).
    test::TempDir dir("layouts");
    const test::TestCA ca = test::TestCA::make(dir.path());
    test::ScopedEnv trust("SSL_CERT_FILE", ca.caCert.string());
    test::EngineHarness h(test::PeerWorld::withoutDovecot());
    h.sleeper().holdFrom(0);
    h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));
    test::ScriptedImapPeer::Options peerOptions;
    peerOptions.certificate = ca.serverCert;
    peerOptions.key = ca.serverKey;
    std::size_t entries = 0;
    std::size_t sleeps = 0;
    int archived = 0;
    for (const FolderLayout& layout : kFolderLayouts) {
        for (const LayoutCase& c : cases) {
            const std::string caseName = std::string(layout.name) + ": " + c.name;
            SCOPED_TRACE(caseName);
            const std::string messageId = "m" + std::to_string(entries);
            const std::string target = c.create == Create::none ? layout.prefix + c.archiveFolder : layout.created;
            // The script holds every command the client must send, in order: a CREATE where none
            // belongs, or a move to another folder, fails the case.
            std::string script = test::kGreeting + layoutLogin(layout, c.specialUse);
            if (layout.namespaceReply)
                script += "C: $ NAMESPACE\nS: * NAMESPACE " + *layout.namespaceReply + " NIL NIL\nS: $ OK Namespace completed\n";
            script += layoutLists(layout, c.specialUse, c.folders) + layoutMessageFive(messageId);
            if (c.create != Create::none) {
                // The move that knows no archive folder lists the folders again first.
                script += layoutLists(layout, c.specialUse, c.folders) + "C: $ CREATE \"" + target + "\"\n";
                if (c.create == Create::accepted)
                    script += "S: $ OK Create completed\nC: $ SUBSCRIBE \"" + target + "\"\nS: $ OK Subscribe completed\n";
                else
                    script += "S: $ NO " + refusal + "\n";
            }
            // A refusal: the message waits for an archive folder, which the server is asked for
            // again only after a pause.
            if (c.create != Create::refused) script += layoutMove(target);
            script += "T: $ LOGOUT\nE\n";

            test::ScriptedImapPeer peer({script, layoutWatch()}, peerOptions);
            const EmailAccount account = h.addAccountAt("127.0.0.1", peer.port(), "dana", "pw", 5);
            test::LogCapture log;

            h.agent().startMonitoring(account.id);
            ASSERT_TRUE(test::eventually([&] { return h.logEntries().size() == entries + 1; }, 20s)) << log.joined();
            ++entries;
            if (c.create == Create::refused) {
                ASSERT_TRUE(h.sleeper().waitForSleeps(++sleeps)) << log.joined();
            }
            const std::optional<std::string> problem = h.archiveProblemOf(account.id);
            h.agent().stopMonitoring(account.id);
            h.accounts().removeAccount(account.id);  // the next case's has the same address
            h.drainEvents();
            ASSERT_TRUE(peer.waitForScripts(2));
            EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();

            const ProcessingLogEntry entry = h.logEntries().front();
            EXPECT_EQ(entry.messageId, "<" + messageId + "@shop.example>");
            EXPECT_TRUE(entry.decision);
            if (c.create == Create::refused) {
                EXPECT_TRUE(entry.errorOccurred);
                EXPECT_EQ(entry.errorMessage,
                          "No archive folder: the server refused to create \"" + target + "\": " + refusal);
                const std::string said = "The server refused to create \"" + target + "\": " + refusal;
                EXPECT_EQ(problem, said);
                EXPECT_EQ(h.count<TriageEvent::ArchiveFolder>(account.id), 1u);
                EXPECT_TRUE(std::any_of(h.history().begin(), h.history().end(), [&](const TriageEvent& e) {
                    return e == TriageEvent::archiveFolder(account.id, said);
                }));
                EXPECT_TRUE(log.contains("[Vellumtide IMAP] Warning: no archive folder, and the server refused to create " +
                                         target + ": " + refusal))
                    << log.joined();
            } else {
                EXPECT_FALSE(entry.errorOccurred) << entry.errorMessage.value_or("");
                EXPECT_EQ(problem, std::nullopt);
                EXPECT_EQ(h.count<TriageEvent::ArchiveFolder>(account.id), 0u);
                ++archived;
            }
            EXPECT_EQ(h.shell().archivedCalls(), archived);
            if (c.create == Create::accepted) {
                EXPECT_TRUE(log.contains("[Vellumtide IMAP] Created the archive folder " + target)) << log.joined();
            } else if (c.create == Create::none) {
                EXPECT_TRUE(log.contains("[Vellumtide IMAP] Archive folder: " + target)) << log.joined();
            }
            EXPECT_EQ(h.decisions().callCount(), entries);
        }
    }
}

// Courier's layout, the server refusing to make "INBOX.Archive": the message decided for the
// archive waits in the inbox. At the retry the user has made the folder in another client: the
// message is moved there, with the decision made (the model is not asked again), its entry says
// it was archived in place of the failure, and the account's status no longer tells of the
// missing folder. A message the user moved or deleted meanwhile is let go, its failure standing.
TEST(ArchiveFolderLayouts, AMessageThatWaitedForAnArchiveFolderIsMovedOnceThereIsOne) {
    const FolderLayout& courier = kFolderLayouts.front();
    const std::string refused = "C: $ CREATE \"INBOX.Archive\"\nS: $ NO Invalid mailbox name.\n";
    const std::vector<LayoutFolder> before = {{"Notes", "\\HasNoChildren"}};
    const std::vector<LayoutFolder> after = {{"Notes", "\\HasNoChildren"}, {"Archive", "\\HasNoChildren"}};
    for (const bool stillThere : {true, false}) {
        SCOPED_TRACE(stillThere ? "still in the inbox" : "gone from the inbox");
        std::string script = test::kGreeting + layoutLogin(courier, false) +
                             "C: $ NAMESPACE\nS: * NAMESPACE " + *courier.namespaceReply + " NIL NIL\nS: $ OK Namespace completed\n" +
                             layoutLists(courier, false, before) + layoutMessageFive() + layoutLists(courier, false, before) +
                             refused +
                             // the server is asked again, a pause later
                             test::selectInbox(6, stillThere ? 1 : 0) +
                             "C: $ UID FETCH 5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)\n";
        if (stillThere)
            script += "S: * 1 FETCH (UID 5 FLAGS () INTERNALDATE \"01-Mar-2024 10:00:00 +0000\" ENVELOPE (NIL \"Weekly deals\" "
                      "((\"Shop\" NIL \"news\" \"shop.example\")) NIL NIL NIL NIL NIL NIL \"<m5@shop.example>\"))\n";
        script += "S: $ OK Fetch completed\n";
        if (stillThere) script += layoutLists(courier, false, after) + layoutMove("INBOX.Archive");
        script += "T: $ LOGOUT\nE\n";

        test::PeerWorld world({script, layoutWatch()}, 5);
        auto& [peer, trust, h, account] = world;
        h.sleeper().holdFrom(0);
        h.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));
        test::LogCapture log;

        h.agent().startMonitoring(account.id);
        ASSERT_TRUE(h.sleeper().waitForSleeps(1)) << log.joined();
        ASSERT_EQ(h.logEntries().size(), 1u);
        const ProcessingLogEntry failed = h.logEntries().front();
        ASSERT_TRUE(failed.errorOccurred);
        ASSERT_TRUE(h.archiveProblemOf(account.id));

        h.sleeper().release();
        if (stillThere) {
            ASSERT_TRUE(test::eventually([&] { return h.shell().archivedCalls() == 1; }, 20s)) << log.joined();
            ASSERT_TRUE(test::eventually([&] { return !h.logEntries().front().errorOccurred; })) << log.joined();
            ASSERT_TRUE(test::eventually([&] { return !h.archiveProblemOf(account.id); })) << log.joined();
        } else {
            ASSERT_TRUE(test::eventually([&] { return log.contains("UID 5 left the inbox while it waited for an archive folder"); }, 20s))
                << log.joined();
        }
        h.agent().stopMonitoring(account.id);
        h.drainEvents();
        ASSERT_TRUE(peer.waitForScripts(2));
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();

        const auto entries = h.logEntries();
        ASSERT_EQ(entries.size(), 1u);  // one message, one entry
        EXPECT_EQ(entries[0].subject, "Weekly deals");
        EXPECT_TRUE(entries[0].decision);
        EXPECT_EQ(entries[0].reasoning, failed.reasoning);
        EXPECT_EQ(entries[0].errorOccurred, !stillThere);
        EXPECT_EQ(h.decisions().callCount(), 1u);
        EXPECT_EQ(h.count<TriageEvent::Decided>(account.id), 1u);
        EXPECT_EQ(h.shell().archivedCalls(), stillThere ? 1 : 0);
        EXPECT_EQ(h.count<TriageEvent::ArchiveFolder>(account.id), stillThere ? 2u : 1u);
        if (stillThere) {
            const auto last = std::find_if(h.history().rbegin(), h.history().rend(),
                                           [](const TriageEvent& e) { return e.is<TriageEvent::ArchiveFolder>(); });
            ASSERT_NE(last, h.history().rend());
            EXPECT_EQ(*last, TriageEvent::archiveFolder(account.id, std::nullopt));
            EXPECT_TRUE(log.contains("Archive folder: INBOX.Archive")) << log.joined();
        }
    }
}

// The first-run window's trial moves each message on a connection of its own, by the same rules:
// a CREATE the server refuses fails the move with the server's words, which the account's status
// then tells; until the server is to be asked again, the next move fails at once with them,
// connecting to nothing; the move after the pause that makes the folder clears it.
TEST(ArchiveFolderLayouts, ADirectArchiveMakesTheFolderOrSaysWhyItCannot) {
    const FolderLayout& courier = kFolderLayouts.front();
    const std::string start = test::kGreeting + layoutLogin(courier, false) + "C: $ NAMESPACE\nS: * NAMESPACE " +
                              *courier.namespaceReply + " NIL NIL\nS: $ OK Namespace completed\n" +
                              layoutLists(courier, false, {}) + test::selectInbox(6, 1) + layoutLists(courier, false, {}) +
                              "C: $ CREATE \"INBOX.Archive\"\n";
    const std::string refused = start + "S: $ NO Invalid mailbox name.\nT: $ LOGOUT\nE\n";
    const std::string made = start + "S: $ OK Create completed\nC: $ SUBSCRIBE \"INBOX.Archive\"\nS: $ OK Subscribe completed\n" +
                             layoutMove("INBOX.Archive") + "T: $ LOGOUT\nE\n";
    test::PeerWorld world({refused, made}, 5);
    auto& [peer, trust, h, account] = world;

    const auto failure = test::failureOf<ArchiveFolderMissing>([&] { h.agent().archiveEmail(account.id, 5); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->localizedDescription(),
              "No archive folder: the server refused to create \"INBOX.Archive\": Invalid mailbox name.");
    EXPECT_EQ(failure->folder(), "INBOX.Archive");
    const std::string said = "The server refused to create \"INBOX.Archive\": Invalid mailbox name.";
    EXPECT_EQ(h.archiveProblemOf(account.id), said);
    EXPECT_EQ(h.shell().archivedCalls(), 0);

    const auto again = test::failureOf<ArchiveFolderMissing>([&] { h.agent().archiveEmail(account.id, 5); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->localizedDescription(), failure->localizedDescription());
    EXPECT_EQ(peer.connectionCount(), 1u);

    h.sleeper().sleep(ArchiveFolderAsks::kFirstPauseSeconds, {});
    h.agent().archiveEmail(account.id, 5);
    EXPECT_EQ(h.archiveProblemOf(account.id), std::nullopt);
    EXPECT_EQ(h.shell().archivedCalls(), 1);
    h.drainEvents();
    EXPECT_EQ(h.history(), (std::vector<TriageEvent>{TriageEvent::archiveFolder(account.id, said),
                                                     TriageEvent::archiveFolder(account.id, std::nullopt)}));
    EXPECT_TRUE(h.logEntries().empty());
    ASSERT_TRUE(peer.waitForScripts(2));
    EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
}

}  // namespace
}  // namespace vt
