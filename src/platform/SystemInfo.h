#pragma once

#include <string>

namespace vt {

// A human-readable operating-system version, e.g. "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)":
// PRETTY_NAME of /etc/os-release and the kernel release.
std::string operatingSystemVersionString();

}  // namespace vt
