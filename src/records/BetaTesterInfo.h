#pragma once

#include "platform/Dates.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vt {

// One beta-programme enrolment: the name and e-mail exactly as entered (untrimmed) and when.
// Stored as {"name", "email", "enrolledAt"} with `enrolledAt` as seconds since 2001-01-01 UTC,
// fractions kept.
struct BetaTesterInfo {
    std::string name;
    std::string email;
    Date enrolledAt;

    bool operator==(const BetaTesterInfo&) const = default;

    nlohmann::json toJSON() const;
    // All three keys are required; throws DecodingError otherwise.
    static BetaTesterInfo fromJSON(const nlohmann::json& json);
};

}  // namespace vt
