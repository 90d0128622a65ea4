#pragma once

#include "records/AnyCodableValue.h"

#include <optional>
#include <string>

namespace vt {

// One analytics event. Absent members are left out of the JSON object (never null); a present
// but empty property map is written as an empty object.
struct TrackPayload {
    std::string name;
    std::optional<AnyCodableValue::Map> properties;
    std::optional<std::string> profileId;

    bool operator==(const TrackPayload&) const = default;
};

}  // namespace vt
