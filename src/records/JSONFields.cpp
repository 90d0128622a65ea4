#include "records/JSONFields.h"

#include "records/DecodingError.h"

#include <cmath>
#include <limits>

namespace vt::json_fields {

std::string memberPath(const std::string& path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out = path;
    out.push_back('.');
    out.append(key);
    return out;
}

std::string elementPath(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const nlohmann::json& requireObject(const nlohmann::json& value, const std::string& path) {
    if (!value.is_object()) throw DecodingError(path, "expected an object");
    return value;
}

const nlohmann::json& requireArray(const nlohmann::json& value, const std::string& path) {
    if (!value.is_array()) throw DecodingError(path, "expected an array");
    return value;
}

const nlohmann::json& requireMember(const nlohmann::json& object, std::string_view key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(path, "missing key \"" + std::string(key) + "\"");
    if (it->is_null()) throw DecodingError(memberPath(path, key), "expected a value, found null");
    return *it;
}

const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {

std::string asString(const nlohmann::json& v, const std::string& path) {
    if (!v.is_string()) throw DecodingError(path, "expected a string");
    return v.get<std::string>();
}

bool asBool(const nlohmann::json& v, const std::string& path) {
    if (!v.is_boolean()) throw DecodingError(path, "expected a boolean");
    return v.get<bool>();
}

Date asDate(const nlohmann::json& v, const std::string& path) {
    if (!v.is_string()) throw DecodingError(path, "expected an ISO 8601 date string");
    auto date = parseISO8601(v.get_ref<const std::string&>());
    if (!date) throw DecodingError(path, "expected an ISO 8601 date string");
    return *date;
}

std::int64_t asInteger(const nlohmann::json& v, const std::string& path) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 is the first double past the signed range.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    throw DecodingError(path, "expected an integer");
}

}  // namespace

std::string requireString(const nlohmann::json& object, std::string_view key, const std::string& path) {
    return asString(requireMember(object, key, path), memberPath(path, key));
}

bool requireBool(const nlohmann::json& object, std::string_view key, const std::string& path) {
    return asBool(requireMember(object, key, path), memberPath(path, key));
}

Date requireISO8601Date(const nlohmann::json& object, std::string_view key, const std::string& path) {
    return asDate(requireMember(object, key, path), memberPath(path, key));
}

std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key, const std::string& path) {
    std::string arrayPath = memberPath(path, key);
    const auto& array = requireArray(requireMember(object, key, path), arrayPath);
    std::vector<std::string> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) out.push_back(asString(array[i], elementPath(arrayPath, i)));
    return out;
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key, const std::string& path) {
    const auto* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asString(*v, memberPath(path, key));
}

std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key, const std::string& path) {
    const auto* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asBool(*v, memberPath(path, key));
}

std::optional<Date> optionalISO8601Date(const nlohmann::json& object, std::string_view key, const std::string& path) {
    const auto* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asDate(*v, memberPath(path, key));
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key, const std::string& path) {
    const auto* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asInteger(*v, memberPath(path, key));
}

}  // namespace vt::json_fields
