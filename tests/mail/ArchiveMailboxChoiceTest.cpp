// The rules that pick the archive mailbox, alone: the server's namespaces, its LIST replies and
// its capabilities in; the mailbox to use, or the one to make, out.
#include "mail/ArchiveMailboxChoice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

MailboxEntry listed(std::string name, std::string delimiter = "/", std::vector<std::string> attributes = {}) {
    return MailboxEntry{std::move(name), std::move(attributes), std::move(delimiter)};
}

const std::vector<std::string> kWithNamespace = {"IMAP4REV1", "NAMESPACE", "IDLE"};
const std::vector<std::string> kWithNamespaceAndSpecialUse = {"IMAP4REV1", "NAMESPACE", "SPECIAL-USE"};
const std::vector<std::string> kPlain = {"IMAP4REV1", "IDLE"};

// Courier's and many hosting providers' layout, Dovecot's "INBOX/" variant, the usual one, and a
// server that tells none.
const std::vector<MailNamespace> kDotted = {{"INBOX.", "."}};
const std::vector<MailNamespace> kSlashed = {{"INBOX/", "/"}};
const std::vector<MailNamespace> kTop = {{"", "/"}};

TEST(ArchiveMailboxChoice, EachRuleFindsItsFolderUnderEveryNamespaceLayout) {
    struct ChoiceCase {
        const char* name;
        std::vector<std::string> capabilities;
        std::vector<MailNamespace> namespaces;
        std::vector<MailboxEntry> specialUse;
        std::vector<MailboxEntry> mailboxes;
        std::optional<std::string> found;
        std::string toCreate;
    };
    const std::vector<ChoiceCase> cases = {
        // \Archive first, from the special-use list, whatever the names.
        {"special-use \\Archive below INBOX.", kWithNamespaceAndSpecialUse, kDotted,
         {listed("INBOX.Old", ".", {"\\Archive"})},
         {listed("INBOX", "."), listed("INBOX.Archive", "."), listed("INBOX.Old", ".", {"\\Archive"})}, "INBOX.Old",
         "INBOX.Archive"},
        {"\\Archive in a plain LIST", kPlain, {}, {}, {listed("INBOX"), listed("Archive"), listed("Kept", "/", {"\\Archive"})},
         "Kept", "Archive"},
        // The names, with the personal prefix taken off.
        {"INBOX.Archive under INBOX.", kWithNamespace, kDotted, {}, {listed("INBOX", "."), listed("INBOX.Archive", ".")},
         "INBOX.Archive", "INBOX.Archive"},
        {"INBOX.archives under INBOX.", kWithNamespace, kDotted, {}, {listed("INBOX", "."), listed("INBOX.archives", ".")},
         "INBOX.archives", "INBOX.Archive"},
        {"INBOX.All Mail under INBOX.", kWithNamespace, kDotted, {}, {listed("INBOX", "."), listed("INBOX.All Mail", ".")},
         "INBOX.All Mail", "INBOX.Archive"},
        {"INBOX/Archives under INBOX/", kWithNamespace, kSlashed, {}, {listed("INBOX"), listed("INBOX/Archives")},
         "INBOX/Archives", "INBOX/Archive"},
        {"Archive under the empty prefix", kWithNamespace, kTop, {}, {listed("INBOX"), listed("Notes"), listed("Archive")},
         "Archive", "Archive"},
        {"a prefix told in another case", kWithNamespace, {{"inbox.", "."}}, {}, {listed("INBOX.Archive", ".")},
         "INBOX.Archive", "inbox.Archive"},
        // The longest prefix that fits is taken off.
        {"two personal namespaces", kWithNamespace, {{"", "/"}, {"INBOX.", "."}}, {},
         {listed("INBOX", "."), listed("INBOX.Archive", ".")}, "INBOX.Archive", "Archive"},
        // Without NAMESPACE, a name one level below INBOX is read by that level as well.
        {"INBOX.Archive without NAMESPACE", kPlain, {}, {}, {listed("INBOX", "."), listed("INBOX.Archive", ".")},
         "INBOX.Archive", "INBOX.Archive"},
        {"INBOX/Archives without NAMESPACE", kPlain, {}, {}, {listed("INBOX"), listed("INBOX/Archives")}, "INBOX/Archives",
         "INBOX/Archive"},
        {"Archive without NAMESPACE", kPlain, {}, {}, {listed("INBOX"), listed("Archive")}, "Archive", "Archive"},
        // A user's own folders that merely end in "Archive" stay theirs.
        {"a project's archive below INBOX.", kWithNamespace, kDotted, {},
         {listed("INBOX", "."), listed("INBOX.Projects.Archive", ".")}, std::nullopt, "INBOX.Archive"},
        {"a project's archive without NAMESPACE", kPlain, {}, {},
         {listed("INBOX", "."), listed("INBOX.Projects.Archive", "."), listed("Projects/Archive")}, std::nullopt, "Archive"},
        {"INBOX/Archive under the empty prefix", kWithNamespace, kTop, {}, {listed("INBOX"), listed("INBOX/Archive")},
         std::nullopt, "Archive"},
        // Namespaces told by a server that does not offer NAMESPACE are not its own: the listing
        // tells where the user's folders lie.
        {"namespaces without the capability", kPlain, kDotted, {}, {listed("INBOX", "."), listed("INBOX.Notes", ".")},
         std::nullopt, "INBOX.Archive"},
        {"namespaces without the capability, the folders at the top", kPlain, kDotted, {},
         {listed("INBOX", "."), listed("Notes", ".")}, std::nullopt, "Archive"},
        // The names before \All, \All before the provider's own words.
        {"Archive beats \\All", kWithNamespaceAndSpecialUse, kTop, {listed("Everything", "/", {"\\All"})},
         {listed("INBOX"), listed("Everything", "/", {"\\All"}), listed("Archive")}, "Archive", "Archive"},
        {"\\All alone", kWithNamespaceAndSpecialUse, kTop, {listed("Everything", "/", {"\\All"})},
         {listed("INBOX"), listed("Everything", "/", {"\\All"})}, "Everything", "Archive"},
        {"[Gmail]/All Mail by name", kWithNamespace, kTop, {}, {listed("INBOX"), listed("[Gmail]/All Mail")},
         "[Gmail]/All Mail", "Archive"},
        {"the provider's words below the prefix", kWithNamespace, kDotted, {},
         {listed("INBOX", "."), listed("INBOX.[Gmail].Alle Nachrichten", ".")}, "INBOX.[Gmail].Alle Nachrichten",
         "INBOX.Archive"},
        // Nothing archive-like: "Archive" in the first personal namespace.
        {"nothing below INBOX.", kWithNamespace, kDotted, {}, {listed("INBOX", "."), listed("INBOX.Sent", ".")}, std::nullopt,
         "INBOX.Archive"},
        {"nothing below INBOX/", kWithNamespaceAndSpecialUse, kSlashed, {listed("INBOX/Sent", "/", {"\\Sent"})},
         {listed("INBOX"), listed("INBOX/Sent", "/", {"\\Sent"})}, std::nullopt, "INBOX/Archive"},
        {"a prefix without its delimiter", kWithNamespace, {{"Mail", "/"}}, {}, {listed("INBOX")}, std::nullopt,
         "Mail/Archive"},
        {"nothing at all", kPlain, {}, {}, {}, std::nullopt, "Archive"},
        // Without NAMESPACE, where the listed folders show the user's folders lie: below INBOX
        // when every one but INBOX is there by its delimiter, else at the top.
        {"every folder below INBOX. without NAMESPACE", kPlain, {}, {},
         {listed("INBOX", "."), listed("INBOX.Sent", ".", {"\\Sent"}), listed("INBOX.Notes", ".")}, std::nullopt,
         "INBOX.Archive"},
        {"every folder below INBOX/ without NAMESPACE", kPlain, {}, {},
         {listed("INBOX"), listed("INBOX/Sent"), listed("INBOX/Projects/2024")}, std::nullopt, "INBOX/Archive"},
        {"below INBOX listed in another case", kPlain, {}, {}, {listed("inbox", "."), listed("Inbox.Sent", ".")},
         std::nullopt, "INBOX.Archive"},
        {"every folder at the top without NAMESPACE", kPlain, {}, {}, {listed("INBOX"), listed("Sent"), listed("Notes")},
         std::nullopt, "Archive"},
        {"below INBOX and at the top", kPlain, {}, {}, {listed("INBOX", "."), listed("INBOX.Sent", "."), listed("Notes", ".")},
         std::nullopt, "Archive"},
        {"only INBOX", kPlain, {}, {}, {listed("INBOX", ".")}, std::nullopt, "Archive"},
        {"a folder named INBOX and its delimiter alone", kPlain, {}, {}, {listed("INBOX", "."), listed("INBOX.", ".")},
         std::nullopt, "Archive"},
        {"a folder without a delimiter", kPlain, {}, {},
         {listed("INBOX", "."), listed("INBOX.Sent", "."), MailboxEntry{"INBOX.Notes", {}, std::nullopt}}, std::nullopt,
         "Archive"},
        {"below INBOX by two delimiters", kPlain, {}, {}, {listed("INBOX", "."), listed("INBOX.Sent", "."), listed("INBOX/Notes")},
         std::nullopt, "Archive"},
        // Folders that hold no messages of the user's are no evidence: a shared namespace's root
        // at the top (\Noselect), a parent that is not there (\NonExistent).
        {"a \\Noselect root at the top", kPlain, {}, {},
         {listed("INBOX", "."), listed("shared", ".", {"\\Noselect", "\\HasChildren"}), listed("INBOX.Sent", ".")},
         std::nullopt, "INBOX.Archive"},
        {"a \\NonExistent folder at the top", kPlain, {}, {},
         {listed("INBOX"), listed("Old", "/", {"\\NonExistent"}), listed("INBOX/Sent")}, std::nullopt, "INBOX/Archive"},
        {"only a \\Noselect folder below INBOX", kPlain, {}, {},
         {listed("INBOX", "."), listed("INBOX.Folders", ".", {"\\Noselect"})}, std::nullopt, "Archive"},
        // Usable personal namespaces decide, whatever the listing.
        {"the namespace at the top, every folder below INBOX.", kWithNamespace, kTop, {},
         {listed("INBOX", "."), listed("INBOX.Sent", ".")}, std::nullopt, "Archive"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ArchiveMailboxChoice choice(c.capabilities, c.namespaces, c.specialUse, c.mailboxes);
        EXPECT_EQ(choice.found(), c.found);
        EXPECT_EQ(choice.toCreate(), c.toCreate);
    }
}

TEST(ArchiveMailboxChoice, TheProvidersWordsCountAsWholeWordsBelowItsFolderOnly) {
    struct FallbackCase {
        std::vector<MailboxEntry> mailboxes;
        std::optional<std::string> expected;
    };
    const std::vector<FallbackCase> cases = {
        {{listed("INBOX"), listed("[Gmail]/Gallery"), listed("[Gmail]/Tousled"), listed("[Gmail]/Totodos")}, std::nullopt},
        {{listed("INBOX"), listed("[Gmail]/Gallery"), listed("[Gmail]/Todos")}, "[Gmail]/Todos"},
        {{listed("INBOX"), listed("[Gmail]/Alle Nachrichten")}, "[Gmail]/Alle Nachrichten"},
        {{listed("INBOX"), listed("[Google Mail]/Tous les messages")}, "[Google Mail]/Tous les messages"},
        {{listed("INBOX"), listed("[GMAIL]/ALL MAIL")}, "[GMAIL]/ALL MAIL"},
        {{listed("[Gmail]/Mail all"), listed("[Gmail]/Small Mail")}, std::nullopt},
        // A user's own folders, whatever their words (an "All Mail" at the top is the name rule's).
        {{listed("Todos"), listed("Alle Rechnungen"), listed("Tous les devis")}, std::nullopt},
        {{listed("INBOX.Alle", "."), listed("Projects/Todos")}, std::nullopt},
        {{listed("[Gmail]/Alle/Projekte"), MailboxEntry{"Alle", {}, std::nullopt}, MailboxEntry{"[Gmail]", {}, std::nullopt}},
         std::nullopt},
        {{listed("[Gmail].Alle Nachrichten", ".")}, "[Gmail].Alle Nachrichten"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string names;
        for (const auto& m : c.mailboxes) names += m.name + "; ";
        EXPECT_EQ(ArchiveMailboxChoice(kPlain, {}, {}, c.mailboxes).found(), c.expected) << names;
    }
}

}  // namespace
}  // namespace vt
