/*
 * Maps providers to stored strings and back; reading searches through rawValue(), so both
 * directions share one set of names.
 */
#include "accounts/EmailProvider.h"

namespace vt {

std::string_view rawValue(EmailProvider provider) {
    switch (provider) {
        case EmailProvider::gmail: return "gmail";
        case EmailProvider::outlook: return "outlook";
        case EmailProvider::imap: return "imap";
    }
    // Reached only by a value outside the enumerators.
    return "imap";
}

std::optional<EmailProvider> emailProviderFromRawValue(std::string_view raw) {
    for (auto provider : kAllEmailProviders)
        if (rawValue(provider) == raw) return provider;
    return std::nullopt;
}

}  // namespace vt
