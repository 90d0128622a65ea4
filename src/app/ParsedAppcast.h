#pragma once

#include "app/AppcastVersionInfo.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace vt {

// What the update feed says: every build it lists, keyed by build version, and the build version
// to offer as the newest (the highest build marked "supported", else the highest of all; none
// when the feed lists no build).
struct ParsedAppcast {
    std::map<std::string, AppcastVersionInfo> versions;
    std::optional<std::string> latestVersion;

    bool operator==(const ParsedAppcast&) const = default;
};

// The cached form: {"versions": {<build>: {"version", "shortVersionString", "status", and the
// optional keys only when they have a value; "pubDate" as seconds since 2001-01-01 UTC}},
// "latestVersion" only when present}.
nlohmann::json toJSON(const ParsedAppcast& appcast);
nlohmann::json toJSON(const AppcastVersionInfo& info);
// Throws DecodingError when a required key is missing or a value has the wrong type.
ParsedAppcast parsedAppcastFromJSON(const nlohmann::json& json);
AppcastVersionInfo appcastVersionInfoFromJSON(const nlohmann::json& json);

}  // namespace vt
