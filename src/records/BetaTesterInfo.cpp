#include "records/BetaTesterInfo.h"

#include "records/DecodingError.h"
#include "records/JSONFields.h"

namespace vt {

nlohmann::json BetaTesterInfo::toJSON() const {
    return nlohmann::json{{"name", name}, {"email", email}, {"enrolledAt", enrolledAt.timeIntervalSinceReferenceDate}};
}

BetaTesterInfo BetaTesterInfo::fromJSON(const nlohmann::json& json) {
    using namespace json_fields;
    const auto& obj = requireObject(json, "");
    BetaTesterInfo info;
    info.name = requireString(obj, "name", "");
    info.email = requireString(obj, "email", "");
    const auto& at = requireMember(obj, "enrolledAt", "");
    if (!at.is_number()) throw DecodingError("enrolledAt", "expected a number");
    info.enrolledAt = Date::fromTimeIntervalSinceReferenceDate(at.get<double>());
    return info;
}

}  // namespace vt
