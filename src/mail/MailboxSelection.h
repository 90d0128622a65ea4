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
    // [UIDNEXT n]; where SELECT leaves it out, the STATUS UIDNEXT of the mailbox; where that is
    // refused too, one above the highest UID present (uidNextGuessed).
    std::uint32_t uidNext = 0;
    // uidNext was worked out from the messages present, not told by the server: it falls back
    // whenever the newest messages leave (1 for an empty mailbox), so it says nothing of a
    // renumbering, and UIDs below it may have been handed out already.
    bool uidNextGuessed = false;
    bool isReadOnly = false;                      // [READ-ONLY]
    std::vector<std::string> availableFlags;      // FLAGS (...)
    std::vector<std::string> permanentFlags;      // [PERMANENTFLAGS (...)]
};

}  // namespace vt
