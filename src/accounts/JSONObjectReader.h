#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Reads the fields of one JSON object the way the stored records are decoded: a required key
// must be present and not null, an optional key may be absent or null, and a value of the wrong
// type (or out of range) fails. Keys that are not asked for are ignored. Every failure is a
// DecodingError naming the key.
class JSONObjectReader {
public:
    // Throws DecodingError::dataCorrupted when `value` is not an object.
    explicit JSONObjectReader(const nlohmann::json& value);

    // Parses `bytes` as one JSON object. Throws DecodingError::dataCorrupted when they are not.
    static nlohmann::json parseObject(std::string_view bytes);

    std::string requiredString(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    bool requiredBool(const std::string& key) const;
    // An integer in [0, max]; a floating-point number counts when it is integral.
    std::uint64_t requiredUnsigned(const std::string& key, std::uint64_t max) const;
    std::optional<std::uint64_t> optionalUnsigned(const std::string& key, std::uint64_t max) const;
    std::int64_t requiredInteger(const std::string& key) const;
    std::optional<double> optionalNumber(const std::string& key) const;

private:
    const nlohmann::json* find(const std::string& key) const;  // nullptr for absent or null
    const nlohmann::json& object_;
};

}  // namespace vt
