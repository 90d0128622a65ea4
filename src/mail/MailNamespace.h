#pragma once

#include <optional>
#include <string>

namespace vt {

// One namespace of a NAMESPACE reply (RFC 2342): the prefix its mailbox names begin with
// ("INBOX." on a server that keeps every folder below the inbox, "" on most others), in UTF-8
// as the mailbox names are, and its hierarchy delimiter (none for a flat namespace).
struct MailNamespace {
    std::string prefix;
    std::optional<std::string> delimiter;
    bool operator==(const MailNamespace&) const = default;
};

}  // namespace vt
