#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt {

// What SELECT reported about the mailbox it opened.
struct MailboxSelection {
    std::uint32_t messageCount = 0;               // EXISTS
    std::uint32_t recentCount = 0;                // RECENT
    std::optional<std::uint32_t> firstUnseen;     // [UNSEEN n], the sequence number
    std::uint32_t uidValidity = 0;                // [UIDVALIDITY n]
    std::uint32_t uidNext = 0;                    // [UIDNEXT n], or one above the highest UID when a server omits it
    bool isReadOnly = false;                      // [READ-ONLY]
    std::vector<std::string> availableFlags;      // FLAGS (...)
    std::vector<std::string> permanentFlags;      // [PERMANENTFLAGS (...)]
};

}  // namespace vt
