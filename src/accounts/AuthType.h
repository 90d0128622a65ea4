#pragma once

#include <optional>
#include <string_view>

namespace vt {

// Which kind of credentials an account logs in with. The raw values are the stored JSON strings.
enum class AuthType { password, oauth2 };

std::string_view rawValue(AuthType type);
std::optional<AuthType> authTypeFromRawValue(std::string_view raw);

}  // namespace vt
