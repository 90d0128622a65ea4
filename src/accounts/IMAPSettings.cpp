/*
 * Guesses the IMAP server for an e-mail address from its domain alone, by lookup in constant
 * tables. The Google and Microsoft lists are tried first, then the host table with its port
 * exceptions; a domain in none of them gets a host name built from it. The last field of the
 * result is true for a table hit and false for a built name.
 */
#include "accounts/IMAPSettings.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vt {

namespace {

constexpr std::array<std::string_view, 2> kGoogleDomains{"gmail.com", "googlemail.com"};
constexpr std::string_view kGoogleHost = "imap.gmail.com";

constexpr std::array<std::string_view, 9> kMicrosoftDomains{
    "outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.de",
    "hotmail.de",  "hotmail.co.uk", "hotmail.fr", "live.de",
};
constexpr std::string_view kMicrosoftHost = "outlook.office365.com";

// Further providers: domain to IMAP host.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kHostTable{{
    {"yahoo.com", "imap.mail.yahoo.com"},
    {"yahoo.de", "imap.mail.yahoo.com"},
    {"yahoo.co.uk", "imap.mail.yahoo.com"},
    {"yahoo.fr", "imap.mail.yahoo.com"},
    {"aol.com", "imap.aol.com"},
    {"icloud.com", "imap.mail.me.com"},
    {"me.com", "imap.mail.me.com"},
    {"mac.com", "imap.mail.me.com"},
    {"fastmail.com", "imap.fastmail.com"},
    {"zoho.com", "imap.zoho.com"},
    // Proton Mail is read through the user's locally running bridge.
    {"proton.me", "127.0.0.1"},
    {"protonmail.com", "127.0.0.1"},
    {"gmx.com", "imap.gmx.com"},
    {"gmx.de", "imap.gmx.net"},
    {"gmx.net", "imap.gmx.net"},
    {"web.de", "imap.web.de"},
    {"t-online.de", "secureimap.t-online.de"},
    {"freenet.de", "mx.freenet.de"},
    {"1und1.de", "imap.1und1.de"},
    {"online.de", "imap.1und1.de"},
    {"posteo.de", "posteo.de"},
    {"mailbox.org", "imap.mailbox.org"},
}};

// The bridge's local IMAP port; every other domain uses 993.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 2> kPortTable{{
    {"proton.me", 1143},
    {"protonmail.com", 1143},
}};

// Compares whole strings, so a subdomain such as "mail.gmail.com" is not taken for Google.
template <class Range>
bool contains(const Range& range, std::string_view domain) {
    return std::find(range.begin(), range.end(), domain) != range.end();
}

}  // namespace

IMAPSettings detectIMAPSettings(std::string_view email) {
    // Input without an '@' counts as a domain itself. Lower-casing is needed because the tables
    // hold lower-case names and are compared exactly.
    auto at = email.rfind('@');
    std::string domain = text::lowercased(at == std::string_view::npos ? email : email.substr(at + 1));

    if (contains(kGoogleDomains, domain)) return {EmailProvider::gmail, std::string(kGoogleHost), 993, true};
    if (contains(kMicrosoftDomains, domain)) return {EmailProvider::outlook, std::string(kMicrosoftHost), 993, true};
    for (auto& [d, host] : kHostTable) {
        if (d != domain) continue;
        std::uint16_t port = 993;
        // Consulted only after a host table hit, so a domain listed in the port table alone would
        // still get 993; "proton.me" is in both and gets 1143.
        for (auto& [pd, p] : kPortTable)
            if (pd == domain) port = p;
        return {EmailProvider::imap, std::string(host), port, true};
    }
    return {EmailProvider::imap, "imap." + domain, 993, false};
}

}  // namespace vt
