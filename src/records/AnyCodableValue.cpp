/*
 * Turns property values into JSON by visiting the variant; lists and maps recurse, so a nested
 * value passes the same checks as a top-level one.
 */
#include "records/AnyCodableValue.h"

#include "platform/Error.h"

#include <charconv>
#include <cmath>

namespace vt {

// to_chars gives the shortest text that reads back as the same float, so 0.1f is kept as "0.1". It
// writes no terminator, hence the end pointer bounds the string.
AnyCodableValue::AnyCodableValue(float v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    value_ = std::string(buf, res.ptr);
}

nlohmann::json AnyCodableValue::toJSON() const {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                // One NaN or infinity anywhere inside a list or map makes the whole conversion
                // throw.
                if (!std::isfinite(v))
                    throw Error("The analytics event could not be serialised: a number is not finite.",
                                "EncodingError.invalidValue(" + std::to_string(v) + ")");
                return v;
            } else if constexpr (std::is_same_v<T, AnyCodableValue::List>) {
                auto array = nlohmann::json::array();
                for (const auto& item : v) array.push_back(item.toJSON());
                return array;
            } else if constexpr (std::is_same_v<T, AnyCodableValue::Map>) {
                // Qualified because the member toJSON hides the namespace function here.
                return vt::toJSON(v);
            } else {
                return v;
            }
        },
        value_);
}

nlohmann::json toJSON(const AnyCodableValue::Map& map) {
    // Starting from an explicit object makes an empty map {} and not null.
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : map) object[key] = value.toJSON();
    return object;
}

}  // namespace vt
