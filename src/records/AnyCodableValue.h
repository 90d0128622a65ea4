#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vt {

// One dynamically typed analytics property value: text, signed 64-bit integer, double, boolean,
// list or map of values. Kinds the service has no form for (unsigned integers, single-precision
// numbers) are kept as the text of their value, as the service expects.
class AnyCodableValue {
public:
    using List = std::vector<AnyCodableValue>;
    using Map = std::map<std::string, AnyCodableValue>;
    using Storage = std::variant<std::string, std::int64_t, double, bool, List, Map>;

    AnyCodableValue(std::string v) : value_(std::move(v)) {}
    AnyCodableValue(std::string_view v) : value_(std::string(v)) {}
    AnyCodableValue(const char* v) : value_(std::string(v)) {}
    AnyCodableValue(bool v) : value_(v) {}
    AnyCodableValue(double v) : value_(v) {}
    AnyCodableValue(float v);
    template <std::signed_integral T>
        requires(!std::is_same_v<T, char> && !std::is_same_v<T, signed char>)
    AnyCodableValue(T v) : value_(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
        requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, unsigned char>)
    AnyCodableValue(T v) : value_(std::to_string(v)) {}
    AnyCodableValue(List v) : value_(std::move(v)) {}
    AnyCodableValue(Map v) : value_(std::move(v)) {}

    const Storage& value() const { return value_; }

    // The JSON form: string, integer, number, true/false, array, object. Throws vt::Error for a
    // double that is not finite, which JSON cannot hold.
    nlohmann::json toJSON() const;

    bool operator==(const AnyCodableValue&) const = default;

private:
    Storage value_;
};

// A property map as JSON (an object, empty when the map is).
nlohmann::json toJSON(const AnyCodableValue::Map& map);

}  // namespace vt
