/*
 * Builds two facts about a Linux machine from text files: a one-line system version and the size
 * of its memory. Both paths read through readQuietly, which turns an unreadable file into an empty
 * optional, so each step can fall back to the next source instead of failing. The version path
 * picks keys out of os-release text and joins them with the kernel release from uname. The memory
 * path first counts online memory blocks and turns to the kernel's own total only when that count
 * yields nothing. Nothing is cached, so each call reads the files again.
 */
#include "platform/SystemInfo.h"

#include "platform/FileIO.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

namespace vt {

namespace {

// Drops '\r' at the end only, which covers lines ending in CR LF. The result is a view into the
// caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A value as os-release(5) writes it: bare, or in double or single quotes with \-escapes.
std::string unquote(std::string_view v) {
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The backslash is skipped and the character after it is kept as it is, so \" gives a
        // quote. A backslash at the very end has nothing to escape and stays.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// Goes through all lines without stopping at a match, so a later assignment of the same key
// replaces an earlier one.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // The '=' must follow the key directly, so a longer key that merely starts with it does
        // not match. The size test comes first because it keeps line[key.size()] in range.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            found = unquote(trim(line.substr(key.size() + 1)));
    }
    // The text is shown and sent as one line: control characters have no place in it.
    if (found) {
        // Without the cast, bytes of multi-byte UTF-8 characters could be negative as char and
        // would be blanked too.
        for (char& c : *found)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        // A blank value counts as absent, so the caller's default applies.
        if (trim(*found).empty()) found.reset();
    }
    return found;
}

std::optional<std::string> readQuietly(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// Accepts the text only when digits fill it completely apart from outer spaces and trailing
// newlines. With base 16, "0x10" is refused, because from_chars takes no prefix and stops at the
// 'x'.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The memory blocks the kernel has online, times their size (in hexadecimal in block_size_bytes).
std::optional<std::uint64_t> onlineMemoryBlockBytes(const std::filesystem::path& memory) {
    // For example "8000000" is 134217728 bytes, or 128 MiB.
    const auto blockSize = parseNumber(readQuietly(memory / "block_size_bytes").value_or(""), 16);
    if (!blockSize || *blockSize == 0) return std::nullopt;
    std::uint64_t online = 0;
    std::error_code ec;
    // A directory that cannot be opened sets ec, so the loop body never runs and the count stays
    // 0.
    for (std::filesystem::directory_iterator it(memory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only "memory" followed by a decimal number is a block; the directory has other entries,
        // such as block_size_bytes.
        if (!name.starts_with("memory") || !parseNumber(std::string_view(name).substr(6), 10)) continue;
        // Blocks that cannot be taken offline may have no "online" file; their state says it.
        if (auto flag = readQuietly(it->path() / "online")) {
            if (parseNumber(*flag, 10) == 1u) ++online;
        } else if (readQuietly(it->path() / "state").value_or("").starts_with("online")) {
            ++online;
        }
    }
    if (online == 0) return std::nullopt;
    // 64 online blocks of 128 MiB give 8 GiB.
    return online * *blockSize;
}

// MemTotal of /proc/meminfo, in bytes.
std::optional<std::uint64_t> kernelMemoryTotal(const std::filesystem::path& meminfo) {
    const std::string text = readQuietly(meminfo).value_or("");
    constexpr std::string_view key = "MemTotal:";
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the text's end; start then moves past the size and
        // the loop stops.
        const std::size_t eol = std::min(text.find('\n', start), text.size());
        std::string_view line(text.data() + start, eol - start);
        start = eol + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        if (line.ends_with(" kB")) line.remove_suffix(3);
        if (auto kib = parseNumber(line, 10)) return *kib * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t installedMemoryBytes(const std::filesystem::path& root) {
    if (auto bytes = onlineMemoryBlockBytes(root / "sys/devices/system/memory")) return *bytes;
    constexpr std::uint64_t kGiB = 1ull << 30;
    // Adding one byte less than a GiB before dividing rounds up: 16384000 kB is 15.625 GiB and
    // becomes 16, while an exact multiple stays unchanged.
    if (auto total = kernelMemoryTotal(root / "proc/meminfo"); total && *total > 0)
        return (*total + kGiB - 1) / kGiB * kGiB;
    return 0;
}

std::string formatOperatingSystemVersion(std::string_view osRelease, std::string_view kernelRelease) {
    std::string name = osReleaseValue(osRelease, "PRETTY_NAME").value_or("Linux");
    // The version word comes second, as readers of this text (the analytics User-Agent) expect;
    // it must not hold a space.
    std::string version = osReleaseValue(osRelease, "VERSION_ID").value_or("");
    if (version.empty() || version.find(' ') != std::string::npos) version = std::string(kernelRelease);
    if (version.empty()) version = "unknown";
    std::string details = name;
    if (!kernelRelease.empty()) details += ", Linux " + std::string(kernelRelease);
    return "Version " + version + " (" + details + ")";
}

std::string operatingSystemVersionString() {
    std::string osRelease;
    // The first file that can be read wins, even when it lacks the keys; the two are not merged.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = readQuietly(path)) {
            osRelease = std::move(*text);
            break;
        }
    }
    utsname u{};
    std::string kernel = ::uname(&u) == 0 ? u.release : "";
    return formatOperatingSystemVersion(osRelease, kernel);
}

}  // namespace vt
