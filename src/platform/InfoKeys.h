#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The application's information keys (version, build number, client identifiers, service
// addresses). Values are compiled in from the CMake cache variables VELLUMTIDE_INFO_<key>
// (declared with vt_info_key in CMake); a JSON object in the file named by the environment
// variable VELLUMTIDE_INFO_FILE overrides them key by key (string values; numbers and booleans
// are taken as their JSON text). The file is read again whenever the variable or the file's
// modification time changes. An unknown key gives "".
std::string infoValue(std::string_view key);

// The key as the information dictionary holds it, telling "absent" apart from "empty": the
// override file's value when the file has the key (nullopt when that value is not a string),
// else the compiled-in value when the key is compiled in, else nullopt.
std::optional<std::string> infoString(std::string_view key);

}  // namespace vt
