#pragma once

#include <string>

namespace vt {

// The name and version line the executable prints, e.g. "Vellumtide 1.0.0 (1)".
std::string applicationVersionLine();

// What `vellumtide --help` prints: the options the executable takes, and what it needs to run.
std::string applicationUsage();

// The application's id on the desktop, in reverse-DNS form ("com.vellumtide.Vellumtide"): the name
// of its installed desktop entry (the id followed by ".desktop"), icon and AppStream metadata, and
// the desktop file name it gives the toolkit, which a Wayland compositor receives as the app id.
std::string desktopId();

}  // namespace vt
