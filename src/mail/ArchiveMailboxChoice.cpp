/*
 * Picks the mailbox to archive into from the server's capabilities, namespaces and mailbox lists,
 * or names one to create. found() goes from the server's own marks to matches by name and returns
 * the mailbox's full name even when a shortened form matched. toCreate() places a new mailbox in
 * the first personal namespace, else below INBOX when the user's folders live there, else at the
 * top level. It does not look for an existing mailbox, so found() has to be asked first.
 */
#include "mail/ArchiveMailboxChoice.h"

#include "mail/ImapValue.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vt {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string> firstWithAttribute(const std::vector<MailboxEntry>& list, std::string_view attribute) {
    for (const auto& m : list)
        if (m.hasAttribute(attribute)) return m.name;
    return std::nullopt;
}

// The whole name must match, so "Archive 2023" is not taken for the archive.
bool isArchiveName(std::string_view name) {
    const std::string lower = asciiLowercased(name);
    return lower == "archive" || lower == "archives" || lower == "all mail" || lower == "[gmail]/all mail";
}

// The words of a lower-cased mailbox name: runs of letters and digits (every byte of a non-ASCII
// character counts as a letter), split at spaces, punctuation and brackets.
std::vector<std::string> nameWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (unsigned char c : text) {
        // Bytes from 0x80 up are kept together so that no UTF-8 character is split. The loop
        // variable is unsigned because std::isalnum is undefined for negative values.
        if (c >= 0x80 || std::isalnum(c)) {
            current += static_cast<char>(c);
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool holdsPhrase(const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
    // std::search finds an empty phrase at the start of any range, which would make it match every
    // name that has words.
    if (phrase.empty() || phrase.size() > words.size()) return false;
    return std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end();
}

// The name below the provider's own folder ("All Mail" of "[Gmail]/All Mail"); nullopt for a
// mailbox elsewhere. Only there do the words name the provider's all-mail folder in its user's
// language: anywhere else they may be a folder of the user's own.
std::optional<std::string_view> belowProviderFolder(std::string_view name, const std::optional<std::string>& delimiter) {
    if (!delimiter || delimiter->empty()) return std::nullopt;
    const auto at = name.find(*delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string top = text::lowercased(name.substr(0, at));
    if (top != "[gmail]" && top != "[google mail]") return std::nullopt;
    // "[Gmail]/All Mail" leaves "All Mail", while "[Gmail]/Work/Alle" is refused below because it
    // lies a level deeper.
    std::string_view rest = name.substr(at + delimiter->size());
    if (rest.empty() || rest.find(*delimiter) != std::string_view::npos) return std::nullopt;
    return rest;
}

bool isProviderAllMail(std::string_view name, const std::optional<std::string>& delimiter) {
    static const std::array<std::vector<std::string>, 4> kPhrases = {
        std::vector<std::string>{"all", "mail"}, {"todos"}, {"alle"}, {"tous"}};
    auto level = belowProviderFolder(name, delimiter);
    if (!level) return false;
    const auto words = nameWords(text::lowercased(*level));
    // Whole words are compared, so "Alle Nachrichten" matches by "alle" but "Aller" does not.
    return std::any_of(kPhrases.begin(), kPhrases.end(), [&](const auto& phrase) { return holdsPhrase(words, phrase); });
}

}  // namespace

ArchiveMailboxChoice::ArchiveMailboxChoice(std::vector<std::string> capabilities,
                                           std::vector<MailNamespace> personalNamespaces,
                                           std::vector<MailboxEntry> specialUse, std::vector<MailboxEntry> mailboxes)
    : capabilities_(std::move(capabilities)), personalNamespaces_(std::move(personalNamespaces)),
      specialUse_(std::move(specialUse)), mailboxes_(std::move(mailboxes)) {}

// A server that offers NAMESPACE but lists no personal one is handled by the INBOX rules, like a
// server without the capability.
bool ArchiveMailboxChoice::hasNamespaces() const {
    const bool offered = std::any_of(capabilities_.begin(), capabilities_.end(),
                                     [](const std::string& c) { return equalsIgnoringCase(c, "NAMESPACE"); });
    return offered && !personalNamespaces_.empty();
}

// The shortened name, when there is one, comes before the full name. With the namespace prefix
// "INBOX.", "INBOX.Archive" gives "Archive" and then "INBOX.Archive".
std::vector<std::string> ArchiveMailboxChoice::readableNames(const MailboxEntry& entry) const {
    std::vector<std::string> names;
    if (hasNamespaces()) {
        const MailNamespace* longest = nullptr;
        // The longest prefix wins: with "INBOX." and "INBOX.Team.", the name "INBOX.Team.Archive"
        // is read as "Archive", not "Team.Archive".
        for (const auto& ns : personalNamespaces_)
            if (!ns.prefix.empty() && startsWithIgnoringCase(entry.name, ns.prefix) &&
                (!longest || ns.prefix.size() > longest->prefix.size()))
                longest = &ns;
        if (longest && entry.name.size() > longest->prefix.size()) names.push_back(entry.name.substr(longest->prefix.size()));
    } else if (entry.hierarchyDelimiter && !entry.hierarchyDelimiter->empty()) {
        const std::string& delimiter = *entry.hierarchyDelimiter;
        const std::string inbox = "INBOX" + delimiter;
        if (startsWithIgnoringCase(entry.name, inbox)) {
            std::string level = entry.name.substr(inbox.size());
            // Just one level below INBOX is shortened, so "INBOX.Work.Archive" is not mistaken for
            // the main archive.
            if (!level.empty() && level.find(delimiter) == std::string::npos) names.push_back(std::move(level));
        }
    }
    names.push_back(entry.name);
    return names;
}

std::optional<std::string> ArchiveMailboxChoice::found() const {
    const std::array<const std::vector<MailboxEntry>*, 2> lists = {&specialUse_, &mailboxes_};
    // Each pass covers both lists before the next begins, so an \Archive mark in the general list
    // beats a mere name match in the special-use list.
    for (const auto* list : lists)
        if (auto name = firstWithAttribute(*list, "\\Archive")) return name;
    for (const auto* list : lists)
        for (const auto& m : *list)
            for (const auto& name : readableNames(m))
                if (isArchiveName(name)) return m.name;
    // This comes after the names so that a real archive folder is preferred to a mailbox that
    // holds all mail.
    for (const auto* list : lists)
        if (auto name = firstWithAttribute(*list, "\\All")) return name;
    for (const auto& m : mailboxes_)
        for (const auto& name : readableNames(m))
            if (isProviderAllMail(name, m.hierarchyDelimiter)) return m.name;
    return std::nullopt;
}

// One counted mailbox outside INBOX, or with another delimiter, is enough for nullopt, as is
// having none to count. "INBOX.Sent" and "INBOX.Trash" give "."; adding "Work" gives nullopt.
std::optional<std::string> ArchiveMailboxChoice::delimiterBelowInbox() const {
    std::optional<std::string> below;
    for (const auto& m : mailboxes_) {
        // INBOX itself is everywhere; a folder that holds nothing (a shared namespace's root, a
        // parent that is not there) says nothing of where the user's own folders go.
        if (equalsIgnoringCase(m.name, "INBOX") || m.hasAttribute("\\Noselect") || m.hasAttribute("\\NonExistent"))
            continue;
        if (!m.hierarchyDelimiter || m.hierarchyDelimiter->empty()) return std::nullopt;
        const std::string parent = "INBOX" + *m.hierarchyDelimiter;
        if (m.name.size() <= parent.size() || !startsWithIgnoringCase(m.name, parent)) return std::nullopt;
        if (below && *below != *m.hierarchyDelimiter) return std::nullopt;
        below = *m.hierarchyDelimiter;
    }
    return below;
}

std::string ArchiveMailboxChoice::toCreate() const {
    if (!hasNamespaces()) {
        if (auto delimiter = delimiterBelowInbox()) return "INBOX" + *delimiter + std::string(kCreatedName);
        return std::string(kCreatedName);
    }
    // hasNamespaces() has ensured that there is a first entry. A prefix "INBOX" with delimiter "."
    // becomes "INBOX." below; an empty prefix gets no delimiter, since the name would otherwise
    // begin with one.
    const MailNamespace& personal = personalNamespaces_.front();
    std::string name = personal.prefix;
    // A prefix normally ends in its delimiter ("INBOX."); one that does not still names a parent.
    if (!name.empty() && personal.delimiter && !personal.delimiter->empty() && !name.ends_with(*personal.delimiter))
        name += *personal.delimiter;
    return name + std::string(kCreatedName);
}

}  // namespace vt
