#include "platform/LoginItem.h"

#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>

namespace vt {

namespace {

bool hasControlCharacter(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Values of the string type as the desktop entry format escapes them: \s \n \t \r \\. A path
// needs its backslashes escaped alone (one with control characters is refused before).
std::string escapeValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group, without their localised variants.
std::optional<std::string> entryValue(std::string_view file, std::string_view wanted) {
    std::istringstream lines{std::string(file)};
    std::string line;
    bool inEntry = false;
    std::optional<std::string> found;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key != wanted) continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(' '));
        found = std::move(value);  // the last one counts
    }
    return found;
}

// The running program's file. Once that file was replaced (an install over a running copy removes
// the old one first) or removed, the kernel names it with " (deleted)" appended: the program
// at the path is then the replacement, or nothing.
std::string executablePath() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
        struct stat running {}, named {};
        const bool sameFile = ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
                              running.st_dev == named.st_dev && running.st_ino == named.st_ino;
        if (!sameFile) path.resize(path.size() - kDeleted.size());
    }
    return path;
}

bool isLoginItemProgram(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

LoginItem LoginItem::mainApp() { return LoginItem(autostartDirectory() / std::string(kFileName), executablePath()); }

LoginItem::LoginItem(std::filesystem::path desktopFile, std::string executable)
    : desktopFile_(std::move(desktopFile)), executable_(std::move(executable)) {}

std::string LoginItem::quotedExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Then the escaping every string value has, and Exec's own for field codes.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

std::string LoginItem::execProgram(std::string_view execValue) {
    const std::string value = unescapeValue(execValue);
    std::string program;
    std::size_t i = 0;
    if (!value.empty() && value[0] == '"') {
        for (i = 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            program += value[i];
        }
        if (i >= value.size()) return {};  // no closing quote
    } else {
        for (; i < value.size() && value[i] != ' ' && value[i] != '\t'; ++i) program += value[i];
    }
    std::string decoded;
    for (std::size_t j = 0; j < program.size(); ++j) {
        decoded += program[j];
        if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
    }
    return decoded;
}

std::string LoginItem::desktopEntry() const {
    // TryExec names the same program: once it is gone (uninstalled, a build folder cleaned), the
    // session's autostart skips the entry quietly instead of failing to start it at every login.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vellumtide\n"
           "Comment=Keeps your inboxes free of noise\n"
           "TryExec=" + escapeValue(executable_) + "\n"
           "Exec=" + quotedExecArgument(executable_) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::isEnabled() const {
    std::optional<std::string> file;
    try {
        file = readFile(desktopFile_);
    } catch (const FileError&) {
        return false;
    }
    if (!file || executable_.empty()) return false;
    const auto exec = entryValue(*file, "Exec");
    if (!exec || execProgram(*exec) != executable_ || !isLoginItemProgram(executable_)) return false;
    if (entryValue(*file, "Hidden") == "true") return false;
    if (entryValue(*file, "X-GNOME-Autostart-enabled") == "false") return false;
    return true;
}

void LoginItem::registerItem() const {
    if (executable_.empty() || hasControlCharacter(executable_))
        throw Error("Vellumtide's program file cannot be named in a login item.",
                    "LoginItemError.unusableExecutablePath");
    if (!isLoginItemProgram(executable_))
        throw Error("Vellumtide's program file is no longer where it was started from.",
                    "LoginItemError.missingExecutable");
    std::error_code ec;
    std::filesystem::create_directories(desktopFile_.parent_path(), ec);
    if (ec) throw FileError(desktopFile_.parent_path(), "create the folder", ec.value());
    // The only write of the entry: what a killed earlier one left goes first.
    removeAbandonedTemporaryFiles(desktopFile_);
    writeFileAtomically(desktopFile_, desktopEntry(), 0644);
}

bool LoginItem::renewOutdatedEntry() const {
    if (!isEnabled()) return false;
    std::optional<std::string> file;
    try {
        file = readFile(desktopFile_);
    } catch (const FileError&) {
        return false;
    }
    if (!file) return false;
    const std::string current = desktopEntry();
    std::istringstream lines(current);
    bool outdated = false;
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (entryValue(*file, line.substr(0, equals)) != line.substr(equals + 1)) outdated = true;
    }
    if (!outdated) return false;
    registerItem();
    return true;
}

void LoginItem::unregisterItem() const {
    std::error_code ec;
    std::filesystem::remove(desktopFile_, ec);
    if (ec) throw FileError(desktopFile_, "remove", ec.value());
}

}  // namespace vt
