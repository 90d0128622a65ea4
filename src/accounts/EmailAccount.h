#pragma once

#include "accounts/AuthType.h"
#include "accounts/EmailProvider.h"
#include "platform/Dates.h"
#include "platform/Uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// One monitored mailbox. A plain value; two accounts are equal when their ids are equal, whatever
// their other fields hold. Every producer sets all ten fields.
struct EmailAccount {
    UUID id;
    EmailProvider provider = EmailProvider::imap;
    std::string email;       // the key for duplicate detection (exact, case-sensitive)
    std::string imapHost;
    std::uint16_t imapPort = 993;
    bool useSSL = true;      // stored and shown; connections always use implicit TLS
    bool isEnabled = true;   // only enabled accounts are monitored
    std::optional<Date> lastSyncDate;
    std::optional<std::uint32_t> lastProcessedUID;
    AuthType authType = AuthType::password;

    friend bool operator==(const EmailAccount& a, const EmailAccount& b) { return a.id == b.id; }

    // The stored record: keys in declaration order, dates as seconds since 2001, the id in upper
    // case, absent optionals left out (not null).
    nlohmann::ordered_json toJSON() const;
    // Throws DecodingError for a missing required key, a value of the wrong type or out of range,
    // or a provider or auth type outside its listed values. A missing or null "authType" reads as
    // password. Unlisted keys are ignored.
    static EmailAccount fromJSON(const nlohmann::json& value);
};

}  // namespace vt
