#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vt {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // A service started without HOME still has a home in the user database.
    std::string buffer(16384, '\0');
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::string userName() {
    std::string buffer(16384, '\0');
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name)
        return result->pw_name;
    return std::to_string(::geteuid());
}

// The XDG base-directory rule: a variable that is unset, empty or relative is ignored.
fs::path xdgDirectory(const char* variable, const char* fallbackBelowHome) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return homeDirectory() / fallbackBelowHome;
}

fs::path configHome() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }
fs::path dataHome() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> privateDirectory(fs::path dir) {
    if (ensurePrivateDirectory(dir)) return dir;
    return std::nullopt;
}

}  // namespace

bool ensurePrivateDirectory(const fs::path& dir, std::error_code* error) {
    auto fail = [error](std::error_code ec) {
        if (error) *error = ec;
        return false;
    };
    std::error_code created;
    fs::create_directories(dir, created);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(created ? created : std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory));
    // A folder someone else owns cannot be made ours, and chmod would not make it private.
    if (st.st_uid != ::geteuid()) return fail(std::make_error_code(std::errc::operation_not_permitted));
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(std::error_code(errno, std::generic_category()));
    return true;
}

fs::path configDirectory() {
    fs::path dir = configHome() / "vellumtide";
    ensurePrivateDirectory(dir);
    return dir;
}

std::optional<fs::path> sharedContainerDirectory() { return privateDirectory(dataHome() / "vellumtide"); }

std::optional<fs::path> applicationSupportDirectory() { return privateDirectory(dataHome() / "Vellumtide"); }

fs::path autostartDirectory() { return configHome() / "autostart"; }

fs::path runtimeDirectory() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value == '/') return value;
    // Without a runtime folder, a folder of our own below the temporary folder stands in. Anyone
    // can create names there, so it is used only when it is a real folder that we own; otherwise
    // the cache folder (below HOME, private to us) is used instead.
    const char* tmp = std::getenv("TMPDIR");
    fs::path candidate = fs::path(tmp && *tmp == '/' ? tmp : "/tmp") / ("vellumtide-" + userName());
    if (::mkdir(candidate.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            ((st.st_mode & 07777) == 0700 || ::chmod(candidate.c_str(), 0700) == 0))
            return candidate;
    }
    fs::path fallback = xdgDirectory("XDG_CACHE_HOME", ".cache") / "vellumtide-runtime";
    ensurePrivateDirectory(fallback);
    return fallback;
}

}  // namespace vt
