#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace vt {

// Where the system keeps its files. Every function reads the environment at each call (tests
// point HOME and the XDG variables at folders of their own); unset or empty XDG variables take
// their standard defaults below HOME.

// $XDG_CONFIG_HOME/vellumtide: the defaults files. Created (0700) on demand.
std::filesystem::path configDirectory();

// The shared container, $XDG_DATA_HOME/vellumtide, mode 0700: the processing log, models/ and the
// evaluation files. nullopt when it cannot be created or made private (callers then fall back to
// applicationSupportDirectory()).
std::optional<std::filesystem::path> sharedContainerDirectory();

// $XDG_DATA_HOME/Vellumtide, mode 0700: where the processing log goes when the container is
// unavailable. nullopt when it cannot be created either.
std::optional<std::filesystem::path> applicationSupportDirectory();

// $XDG_CONFIG_HOME/autostart: the launch-at-login desktop file lives here.
std::filesystem::path autostartDirectory();

// $XDG_RUNTIME_DIR, or a private folder below /tmp named after the user when it is unset.
std::filesystem::path runtimeDirectory();

// Creates `dir` and its parents as needed and makes `dir` itself 0700. Returns false when that
// fails, with the reason in `error` when one is given.
bool ensurePrivateDirectory(const std::filesystem::path& dir, std::error_code* error = nullptr);

}  // namespace vt
