#pragma once

#include "accounts/EmailProvider.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// The IMAP server suggested for an e-mail address.
struct IMAPSettings {
    EmailProvider provider = EmailProvider::imap;
    std::string host;
    std::uint16_t port = 993;
    bool isKnownProvider = false;  // the domain is one of the presets (else host is "imap." + domain)
    bool operator==(const IMAPSettings&) const = default;
};

// The domain is the text after the last "@" (the whole text without one), lower-cased, compared
// whole with the presets: Google's consumer domains, then Microsoft's, then the host table of
// further providers; anything else gives "imap." + domain, port 993. No side effects, no failure.
IMAPSettings detectIMAPSettings(std::string_view email);

}  // namespace vt
