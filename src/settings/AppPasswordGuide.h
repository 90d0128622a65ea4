#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// What a provider wants instead of the account's normal password for IMAP. The raw values are
// the case names.
enum class AppPasswordType { required, recommended, notNeeded, bridge };

std::string_view rawValue(AppPasswordType type);
// nullopt for any text but the four raw values.
std::optional<AppPasswordType> appPasswordTypeFromRawValue(std::string_view raw);

// How to get an app-specific password from one mail provider: shown by the account setup sheet
// and the wizard's account step before the password is asked for. A plain value; the nine
// guides are built once, on first use (thread-safe), and every lookup returns a copy.
struct AppPasswordGuide {
    // The information key holding the address of the product's help page about app-specific
    // passwords, which the fallback guide links to (empty: the guide has no link).
    static constexpr std::string_view kHelpURLInfoKey = "AppPasswordHelpURL";

    std::string providerName;       // also used inside sentences ("For security, Gmail recommends …")
    std::string appPasswordURL;     // the provider's page (https), or empty for a fallback without one
    std::vector<std::string> steps; // display order, without numbers
    AppPasswordType passwordType = AppPasswordType::recommended;
    std::optional<std::string> note;

    // The guide for the domain after the last "@" (the whole text without one).
    static AppPasswordGuide guideForEmail(std::string_view email);
    // The guide for a bare domain, compared lower-cased and whole (only Yahoo's country domains
    // match by their "yahoo." prefix); "your email provider" when no provider matches, the empty
    // domain included. No side effects, never fails.
    static AppPasswordGuide guideForDomain(std::string_view domain);

    bool operator==(const AppPasswordGuide&) const = default;
};

}  // namespace vt
