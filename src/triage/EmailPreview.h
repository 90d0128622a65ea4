#pragma once

#include "platform/Dates.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// One fetched inbox message prepared for display and for a trial decision. A plain value; its
// identity is its UID in INBOX, so lists of previews can be keyed by id().
struct EmailPreview {
    std::uint32_t uid = 0;
    std::string sender{};
    std::string subject{};
    std::optional<Date> date{};
    // A short one-line excerpt of the body for list rows.
    std::string snippet{};
    // The full extracted body text, the text a decision maker is shown.
    std::string parsedBody{};
    // The line of header signals; absent when no signal was found.
    std::optional<std::string> rawSignals{};
    // INBOX's UIDVALIDITY when the preview was fetched: `uid` names this message only under it.
    std::uint32_t uidValidity = 0;

    std::uint32_t id() const { return uid; }

    bool operator==(const EmailPreview&) const = default;
};

}  // namespace vt
