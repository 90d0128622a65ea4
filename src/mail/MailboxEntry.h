#pragma once

#include "mail/ImapValue.h"

#include <optional>
#include <string>
#include <vector>

namespace vt {

// One mailbox of a LIST reply. `name` is in UTF-8 (decoded from modified UTF-7; the name as
// the server sent it when it does not decode). `attributes` hold the flags as sent, special-use
// ones (RFC 6154: \Archive, \All, \Sent, ...) included.
struct MailboxEntry {
    std::string name;
    std::vector<std::string> attributes;
    std::optional<std::string> hierarchyDelimiter;

    // Case-insensitive, as IMAP compares flags: hasAttribute("\\archive") for "\Archive".
    bool hasAttribute(std::string_view attribute) const {
        for (const auto& a : attributes)
            if (equalsIgnoringCase(a, attribute)) return true;
        return false;
    }
    bool operator==(const MailboxEntry&) const = default;
};

}  // namespace vt
