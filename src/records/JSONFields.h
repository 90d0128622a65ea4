#pragma once

#include "platform/Dates.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Strict readers for the members of stored JSON objects. Each throws DecodingError naming the
// member (`path` is the path of the object holding it) when the member is missing where it is
// required or holds a value of another type. "Optional" readers treat a missing member and a
// JSON null alike as absent. Dates are ISO 8601 texts as the stored files write them.
namespace vt::json_fields {

const nlohmann::json& requireObject(const nlohmann::json& value, const std::string& path);
const nlohmann::json& requireArray(const nlohmann::json& value, const std::string& path);

const nlohmann::json& requireMember(const nlohmann::json& object, std::string_view key, const std::string& path);
// nullptr when the member is missing or null.
const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key);

std::string requireString(const nlohmann::json& object, std::string_view key, const std::string& path);
bool requireBool(const nlohmann::json& object, std::string_view key, const std::string& path);
Date requireISO8601Date(const nlohmann::json& object, std::string_view key, const std::string& path);
std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key, const std::string& path);

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key, const std::string& path);
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key, const std::string& path);
std::optional<Date> optionalISO8601Date(const nlohmann::json& object, std::string_view key, const std::string& path);
// A JSON number with an integral value in the signed 64-bit range (87 and 87.0; not 87.5, not "87").
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key, const std::string& path);

std::string memberPath(const std::string& path, std::string_view key);
std::string elementPath(const std::string& path, std::size_t index);

}  // namespace vt::json_fields
