#pragma once

#include "records/AnyCodableValue.h"

#include <optional>
#include <string>

namespace vt {

// The description of one known user. Absent members are left out of the JSON object.
struct IdentifyPayload {
    std::string profileId;
    std::optional<std::string> firstName;
    std::optional<std::string> lastName;
    std::optional<std::string> email;
    std::optional<AnyCodableValue::Map> properties;

    bool operator==(const IdentifyPayload&) const = default;
};

}  // namespace vt
