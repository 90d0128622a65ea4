#pragma once

#include "platform/Dates.h"
#include "records/JSONReader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Typed reads of one member value of a stored JSON object through a JSONReader. Each throws
// DecodingError naming the member ("entries[3].recipients.bcc": `objectPath` plus `key`) when the
// value has another type. The optional readers take JSON null as absent. Dates are ISO 8601 texts
// as the stored files write them.
namespace vt::json_fields {

std::string memberPath(std::string_view objectPath, std::string_view key);
std::string elementPath(std::string_view arrayPath, std::size_t index);

// Positions the reader inside the object (beginObject), or throws naming `path`.
void beginObject(JSONReader& reader, std::string_view path);
void beginArray(JSONReader& reader, std::string_view path);

std::string readString(JSONReader& reader, std::string_view objectPath, std::string_view key);
bool readBoolean(JSONReader& reader, std::string_view objectPath, std::string_view key);
Date readISO8601Date(JSONReader& reader, std::string_view objectPath, std::string_view key);
std::vector<std::string> readStringArray(JSONReader& reader, std::string_view objectPath, std::string_view key);

std::optional<std::string> readOptionalString(JSONReader& reader, std::string_view objectPath, std::string_view key);
std::optional<bool> readOptionalBoolean(JSONReader& reader, std::string_view objectPath, std::string_view key);
std::optional<Date> readOptionalISO8601Date(JSONReader& reader, std::string_view objectPath, std::string_view key);
// A JSON number with an integral value in the signed 64-bit range (87 and 87.0; not 87.5, not "87").
std::optional<std::int64_t> readOptionalInteger(JSONReader& reader, std::string_view objectPath, std::string_view key);

// Throws "missing key" for the first of `keys` whose bit in `seen` is clear.
void requireKeys(std::uint32_t seen, std::initializer_list<std::string_view> keys, std::string_view objectPath);

}  // namespace vt::json_fields
