#pragma once

#include "platform/Dates.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// One leaf of a message's BODYSTRUCTURE.
struct MessagePart {
    std::string section;                            // "1", "2.1"; "1" for a single-part message
    std::string type;                               // lower-cased: "text"
    std::string subtype;                            // lower-cased: "plain"
    std::map<std::string, std::string> parameters;  // keys lower-cased: {"charset": "utf-8"}
    std::optional<std::string> contentId;
    std::optional<std::string> description;
    std::string encoding;                           // lower-cased: "7bit", "base64", ...
    std::uint32_t size = 0;                         // octets, as encoded
    std::optional<std::string> disposition;         // lower-cased: "attachment", "inline"
    std::map<std::string, std::string> dispositionParameters;  // keys lower-cased
    bool operator==(const MessagePart&) const = default;
};

// The summary of one message from a UID range fetch (ENVELOPE, FLAGS, INTERNALDATE, RFC822.SIZE,
// BODYSTRUCTURE, UID). Texts are UTF-8 with RFC 2047 encoded words decoded. An address reads
// "Display Name <local@domain>", or "local@domain" when it has no name.
struct MessageSummary {
    std::uint32_t sequenceNumber = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> subject;
    std::optional<std::string> from;      // the first From address
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::optional<Date> date;             // the envelope's Date
    std::optional<Date> internalDate;
    std::optional<std::uint32_t> size;   // RFC822.SIZE: the message's octets, as the server counts them
    std::optional<std::string> messageId; // as sent, angle brackets included
    std::vector<std::string> flags;
    std::vector<MessagePart> parts;
    std::optional<std::map<std::string, std::string>> additionalFields;  // not fetched by this library

    // Whether the message carries the flag ("\Deleted"); flags compare without regard to ASCII case.
    bool hasFlag(std::string_view flag) const {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        for (const auto& f : flags) {
            if (f.size() != flag.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < f.size(); ++i) same = lower(f[i]) == lower(flag[i]);
            if (same) return true;
        }
        return false;
    }
};

}  // namespace vt
