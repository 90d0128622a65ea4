#pragma once

#include "mail/MailNamespace.h"
#include "mail/MailboxEntry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Which mailbox takes the archived messages, from what the server told a session: its
// capabilities, its personal namespaces (the NAMESPACE reply, asked only where the server has the
// capability) and its two LIST replies (the special-use one, empty without SPECIAL-USE, and the
// full one). A plain value without I/O; the session asks it, and does what it says.
//
// A mailbox is found, first match wins, by:
//   1. the \Archive attribute (the special-use list first, then the full list);
//   2. its name, ignoring ASCII case: "archive", "archives", "all mail", "[gmail]/all mail";
//   3. the \All attribute (a virtual view of every mailbox, which a real "Archive" beats);
//   4. the provider's all-mail folder in its user's language: a mailbox directly below "[Gmail]"
//      or "[Google Mail]" whose name there holds "all mail", "todos", "alle" or "tous" as whole
//      words ("[Gmail]/Alle Nachrichten"; never "[Gmail]/Gallery", nor a user's own "Todos").
// Rules 2 and 4 read each name with the personal namespace's prefix taken off ("INBOX.Archive"
// under the prefix "INBOX." reads as "Archive"; the longest prefix that fits is taken off). On a
// server without NAMESPACE, a name one level below INBOX (by its LIST delimiter) is also read by
// that level alone ("INBOX.Archive", "INBOX/Archives").
//
// None found: the mailbox to make is "Archive" in the first personal namespace ("INBOX.Archive"
// where that is "INBOX." with "."). Without NAMESPACE (or with it but no personal namespace
// told), the full LIST reply shows where the user's folders lie: when every listed folder but
// INBOX lies below INBOX by its own delimiter, all by the same one ("INBOX.Sent" with ".",
// "INBOX/Sent" with "/"; INBOX in any case), it is "INBOX" + that delimiter + "Archive".
// Folders marked \Noselect or \NonExistent are left out of that count: they hold no messages
// (a shared namespace's root listed at the top, such as "shared"; a parent that is not there),
// and the user's folders below them are listed themselves. Otherwise it is "Archive" at the
// top: folders at the top, a mix, a folder without a delimiter, two delimiters, or no evidence
// at all (nothing listed but INBOX and such empty folders).
class ArchiveMailboxChoice {
public:
    static constexpr std::string_view kCreatedName = "Archive";

    ArchiveMailboxChoice(std::vector<std::string> capabilities, std::vector<MailNamespace> personalNamespaces,
                         std::vector<MailboxEntry> specialUse, std::vector<MailboxEntry> mailboxes);

    // The full name of the mailbox found (as listed, decoded), or nullopt.
    std::optional<std::string> found() const;
    // The full name of the mailbox to create when none is found.
    std::string toCreate() const;

private:
    // Whether the personal namespaces are known (the server has NAMESPACE and named one).
    bool hasNamespaces() const;
    // Without usable namespaces: the delimiter by which every listed folder that holds messages,
    // INBOX aside, lies below INBOX; nullopt when one does not, or when there is none.
    std::optional<std::string> delimiterBelowInbox() const;
    // The names rules 2 and 4 read for `entry`, its own name last.
    std::vector<std::string> readableNames(const MailboxEntry& entry) const;

    std::vector<std::string> capabilities_;
    std::vector<MailNamespace> personalNamespaces_;
    std::vector<MailboxEntry> specialUse_;
    std::vector<MailboxEntry> mailboxes_;
};

}  // namespace vt
