#include "platform/SystemInfo.h"

#include "platform/FileIO.h"

#include <sys/utsname.h>

#include <optional>

namespace vt {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A value as os-release(5) writes it: bare, or in double or single quotes with \-escapes.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            found = unquote(trim(line.substr(key.size() + 1)));
    }
    // The text is shown and sent as one line: control characters have no place in it.
    if (found) {
        for (char& c : *found)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        if (trim(*found).empty()) found.reset();
    }
    return found;
}

}  // namespace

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
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            if (auto text = readFile(path)) {
                osRelease = std::move(*text);
                break;
            }
        } catch (const FileError&) {
        }
    }
    utsname u{};
    std::string kernel = ::uname(&u) == 0 ? u.release : "";
    return formatOperatingSystemVersion(osRelease, kernel);
}

}  // namespace vt
