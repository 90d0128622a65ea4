#pragma once

#include <string>
#include <string_view>

namespace vt {

// A human-readable operating-system version, e.g. "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)":
// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release; "Linux" when neither names one) and
// the kernel release.
std::string operatingSystemVersionString();

// The same text from the contents of an os-release file and a kernel release (values quoted and
// escaped as os-release(5) allows).
std::string formatOperatingSystemVersion(std::string_view osRelease, std::string_view kernelRelease);

}  // namespace vt
