#pragma once

#include "mail/ImapValue.h"
#include "mail/UidRange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

// An unsolicited notice the server sent while a mailbox was watched.
struct ServerEvent {
    enum class Kind {
        exists,      // number = the mailbox's message count
        expunge,     // number = the sequence number removed
        vanished,    // uids = the UIDs removed (QRESYNC)
        recent,      // number = the count of \Recent messages
        flags,       // list = the mailbox's flags
        fetch,       // number = sequence number; attributes
        fetchUID,    // number = UID; attributes (the sequence number is `sequenceNumber`)
        alert,       // text
        capability,  // list
        bye,         // text = the reason, when the server gave one
    };

    Kind kind = Kind::exists;
    std::uint32_t number = 0;
    std::uint32_t sequenceNumber = 0;
    std::vector<UidRange> uids;
    std::vector<std::string> list;
    std::vector<std::pair<std::string, ImapValue>> attributes;  // FETCH items: name upper-cased, value
    std::optional<std::string> text;
};

}  // namespace vt
