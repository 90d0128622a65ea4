#pragma once

#include "platform/Dates.h"

#include <optional>
#include <string>

namespace vt {

// One build the update feed lists, keyed by its build version. Equal when every field is equal.
struct AppcastVersionInfo {
    std::string version;             // the build version (the item's key)
    std::string shortVersionString;  // the version shown to users; the build version when the item gives none
    std::string status = "supported";  // lower-cased; "supported" when the item gives none
    std::optional<std::string> statusReason;
    std::optional<std::string> downloadURL;      // the enclosure's address, as written
    std::optional<std::string> releaseNotesURL;  // the updater's release-notes link, as written
    std::optional<std::string> releaseNotes;     // the item's description text
    std::optional<std::string> minimumSystemVersion;
    std::optional<Date> pubDate;

    bool operator==(const AppcastVersionInfo&) const = default;
};

}  // namespace vt
