#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vt {

// A human-readable operating-system version in the form "Version <version> (<details>)", e.g.
// "Version 12 (Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64)": VERSION_ID of
// /etc/os-release (else /usr/lib/os-release; the kernel release when it names none), then
// PRETTY_NAME ("Linux" when none) and the kernel release.
std::string operatingSystemVersionString();

// The same text from the contents of an os-release file and a kernel release (values quoted and
// escaped as os-release(5) allows).
std::string formatOperatingSystemVersion(std::string_view osRelease, std::string_view kernelRelease);

// The memory installed in the machine, in bytes, as Linux knows it below `root`: the online
// memory blocks of sys/devices/system/memory times their block size; without them, MemTotal of
// proc/meminfo rounded up to whole GiB (the kernel keeps part of the installed memory for itself,
// so its total falls short of it); 0 when neither can be read.
std::uint64_t installedMemoryBytes(const std::filesystem::path& root = "/");

}  // namespace vt
