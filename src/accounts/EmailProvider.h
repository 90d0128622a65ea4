#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vt {

// Which preset family an account came from. The raw values are the stored JSON strings.
enum class EmailProvider { gmail, outlook, imap };

inline constexpr std::array<EmailProvider, 3> kAllEmailProviders{EmailProvider::gmail, EmailProvider::outlook,
                                                                 EmailProvider::imap};

std::string_view rawValue(EmailProvider provider);
std::optional<EmailProvider> emailProviderFromRawValue(std::string_view raw);

}  // namespace vt
