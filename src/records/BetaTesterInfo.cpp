/*
 * Converts an enrolment to and from its stored JSON object, refusing a document of the wrong shape
 * before any value is taken from it.
 */
#include "records/BetaTesterInfo.h"

#include "records/DecodingError.h"

namespace vt {

nlohmann::json BetaTesterInfo::toJSON() const {
    return nlohmann::json{{"name", name}, {"email", email}, {"enrolledAt", storableDate(enrolledAt).timeIntervalSinceReferenceDate}};
}

BetaTesterInfo BetaTesterInfo::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw DecodingError("", "expected an object");
    // Returns a reference into `json`, so nothing is copied until the types have been checked.
    auto member = [&](const char* key) -> const nlohmann::json& {
        auto it = json.find(key);
        if (it == json.end()) throw DecodingError("", std::string("missing key \"") + key + "\"");
        return *it;
    };
    // All three lookups come before the type checks, so a missing key is reported ahead of a wrong
    // type.
    const auto& name = member("name");
    const auto& email = member("email");
    const auto& at = member("enrolledAt");
    if (!name.is_string()) throw DecodingError("name", "expected a string");
    if (!email.is_string()) throw DecodingError("email", "expected a string");
    // Integers pass too: 700000000 reads the same as 700000000.0.
    if (!at.is_number()) throw DecodingError("enrolledAt", "expected a number");
    return {name.get<std::string>(), email.get<std::string>(), Date::fromTimeIntervalSinceReferenceDate(at.get<double>())};
}

}  // namespace vt
