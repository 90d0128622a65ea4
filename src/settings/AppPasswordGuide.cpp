/*
 * Turns an e-mail address or a bare domain into instructions for getting the password that IMAP
 * access needs. An address is cut down to its domain, the domain is lower-cased and tested against
 * the providers' domains in a fixed order, and the first match picks a guide from one shared,
 * constant set. A domain that matches nothing gets a general guide, whose link is read from the
 * program's information values. The password kinds are also converted to and from text here.
 */
#include "settings/AppPasswordGuide.h"

#include "platform/InfoKeys.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>

namespace vt {

namespace {

// The providers' public mail domains. Microsoft's are the ones the server presets know.
constexpr std::array<std::string_view, 2> kGoogleDomains{"gmail.com", "googlemail.com"};
// Compared whole, so a country domain that is not listed, such as "hotmail.it", gets the fallback
// guide and not Outlook's.
constexpr std::array<std::string_view, 9> kMicrosoftDomains{
    "outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.de",
    "hotmail.de",  "hotmail.co.uk", "hotmail.fr", "live.de",
};
constexpr std::array<std::string_view, 3> kAppleDomains{"icloud.com", "me.com", "mac.com"};
// The dot belongs to the match: "yahoo.co.uk" passes, while "yahoomail.com" and "mail.yahoo.com"
// do not.
constexpr std::string_view kYahooPrefix = "yahoo.";
constexpr std::string_view kAolDomain = "aol.com";
constexpr std::string_view kFastmailDomain = "fastmail.com";
constexpr std::string_view kPosteoDomain = "posteo.de";
constexpr std::array<std::string_view, 2> kProtonDomains{"proton.me", "protonmail.com"};
// A provider known by its domain alone: the domain is its name too.
constexpr std::string_view kMailboxOrgDomain = "mailbox.org";

// Used for both the link and the first step of the iCloud guide, so that the two name the same
// site.
constexpr std::string_view kAppleAccountSite = "account.apple.com";

// An exact, case-sensitive comparison: the caller must have lower-cased the domain. N is deduced,
// so lists of different lengths share this one search.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& domains, std::string_view domain) {
    return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

struct Guides {
    AppPasswordGuide gmail, outlook, icloud, yahoo, fastmail, posteo, proton, mailboxOrg;
};

// Callers share the one set by reference. It is const once the initializer has run, so later reads
// need no lock.
const Guides& builtInGuides() {
    static const Guides guides = [] {
        // Each guide is filled by position: name, link, steps, password type, note. A field
        // inserted in the struct before the last one shifts the values that follow it in all the
        // initializers below.
        Guides g;
        g.gmail = {"Gmail",
                   "https://myaccount.google.com/apppasswords",
                   {"Sign in to your Google Account", "Select \"Vellumtide\" as the app name and click \"Create\"",
                    "Copy the 16-character password Google generates"},
                   AppPasswordType::required,
                   std::nullopt};
        g.outlook = {"Outlook",
                     "https://account.live.com/proofs/Manage/additional",
                     {"Sign in to your Microsoft account",
                      "Go to Security \u2192 Advanced security options \u2192 App passwords",
                      "Create a new app password and copy it"},
                     AppPasswordType::required,
                     std::nullopt};
        g.icloud = {"iCloud",
                    "https://" + std::string(kAppleAccountSite) + "/",
                    {"Sign in to " + std::string(kAppleAccountSite),
                     "Go to Sign-In & Security \u2192 App-Specific Passwords",
                     "Click \"+\" to generate a password and copy it"},
                    AppPasswordType::required,
                    std::nullopt};
        g.yahoo = {"Yahoo",
                   "https://login.yahoo.com/myaccount/security/app-password",
                   {"Sign in to your Yahoo account", "Go to Account Security \u2192 Generate app password",
                    "Select \"Other App\", name it \"Vellumtide\", and copy the password"},
                   AppPasswordType::required,
                   std::nullopt};
        g.fastmail = {"Fastmail",
                      "https://app.fastmail.com/settings/security/devicekeys",
                      {"Sign in to Fastmail", "Go to Settings \u2192 Privacy & Security \u2192 App Passwords",
                       "Create a new app password for \"Vellumtide\" and copy it"},
                      AppPasswordType::required,
                      std::nullopt};
        // The one guide that asks for no separate password; its steps say so in place of giving
        // instructions.
        g.posteo = {"Posteo",
                    "https://posteo.de/en/help",
                    {"Use your regular Posteo password", "No app-specific password is needed"},
                    AppPasswordType::notNeeded,
                    std::nullopt};
        // The password comes from the Bridge program on the user's computer, not from the linked
        // page, hence a type of its own and the only note in the set.
        g.proton = {"Proton Mail",
                    "https://proton.me/mail/bridge",
                    {"Install and set up Proton Mail Bridge on your computer",
                     "Open Bridge and copy the IMAP password it generates", "Use that password to connect in Vellumtide"},
                    AppPasswordType::bridge,
                    "Proton Mail requires the Bridge app for IMAP access."};
        g.mailboxOrg = {std::string(kMailboxOrgDomain),
                        "https://login.mailbox.org/",
                        {"Sign in to " + std::string(kMailboxOrgDomain), "Go to Settings \u2192 Security \u2192 App Passwords",
                         "Create a new app password and copy it"},
                        AppPasswordType::recommended,
                        std::nullopt};
        return g;
    }();
    return guides;
}

// Built on each call: its link is a setting that may change while the program runs.
AppPasswordGuide fallbackGuide() {
    // A phrase instead of a proper name, because the view puts it inside sentences.
    return {"your email provider",
            infoValue(AppPasswordGuide::kHelpURLInfoKey),
            {"Sign in to your email provider's website", "Find the security or app password settings",
             "Create an app-specific password for \"Vellumtide\" and copy it"},
            AppPasswordType::recommended,
            std::nullopt};
}

}  // namespace

std::string_view rawValue(AppPasswordType type) {
    switch (type) {
        case AppPasswordType::required: return "required";
        case AppPasswordType::recommended: return "recommended";
        case AppPasswordType::notNeeded: return "notNeeded";
        case AppPasswordType::bridge: return "bridge";
    }
    // Reached only when the value is none of the enumerators, for example after a cast from an
    // integer.
    return "recommended";
}

std::optional<AppPasswordType> appPasswordTypeFromRawValue(std::string_view raw) {
    // Searches through rawValue(), so the spellings exist in one place. A new enumerator must be
    // added to this list too, or its text is not recognised. Case counts: "Required" gives
    // nullopt.
    for (auto type : {AppPasswordType::required, AppPasswordType::recommended, AppPasswordType::notNeeded,
                      AppPasswordType::bridge})
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

AppPasswordGuide AppPasswordGuide::guideForEmail(std::string_view email) {
    auto at = email.rfind('@');
    return guideForDomain(at == std::string_view::npos ? email : email.substr(at + 1));
}

AppPasswordGuide AppPasswordGuide::guideForDomain(std::string_view domain) {
    // Lower-cased once for all the comparisons below, so "GMail.com" finds the Gmail guide.
    const std::string d = text::lowercased(domain);
    const Guides& g = builtInGuides();
    if (oneOf(kGoogleDomains, d)) return g.gmail;
    if (oneOf(kMicrosoftDomains, d)) return g.outlook;
    if (oneOf(kAppleDomains, d)) return g.icloud;
    if (d.starts_with(kYahooPrefix) || d == kAolDomain) return g.yahoo;
    if (d == kFastmailDomain) return g.fastmail;
    if (d == kPosteoDomain) return g.posteo;
    if (oneOf(kProtonDomains, d)) return g.proton;
    if (d == kMailboxOrgDomain) return g.mailboxOrg;
    return fallbackGuide();
}

}  // namespace vt
