#include "platform/LoginItem.h"

#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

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

// A key's line in the [Desktop Entry] group (localised variants are keys of their own): where it
// starts in the file, its value, and the end it has ("\r\n", "\n", or none for a last line
// without one). The last one counts.
struct EntryLine {
    std::size_t offset = 0;
    std::string value;
    std::string end;
};

std::optional<EntryLine> entryLine(std::string_view file, std::string_view wanted) {
    bool inEntry = false;
    std::optional<EntryLine> found;
    for (std::size_t offset = 0; offset < file.size();) {
        const std::size_t newline = file.find('\n', offset);
        const std::size_t next = newline == std::string_view::npos ? file.size() : newline + 1;
        std::string_view line = file.substr(offset, next - offset);
        std::string end;
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
            end = "\n";
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
            end.insert(0, "\r");
        }
        const std::size_t start = offset;
        offset = next;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        if (key != wanted) continue;
        std::string_view value = line.substr(equals + 1);
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        found = EntryLine{start, std::string(value), std::move(end)};
    }
    return found;
}

std::optional<std::string> entryValue(std::string_view file, std::string_view wanted) {
    auto line = entryLine(file, wanted);
    if (!line) return std::nullopt;
    return std::move(line->value);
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

bool LoginItem::addTryExecToOlderEntry() const {
    if (!isEnabled()) return false;
    std::optional<std::string> file;
    try {
        file = readFile(desktopFile_);
    } catch (const FileError&) {
        return false;
    }
    if (!file || entryLine(*file, "TryExec")) return false;
    const std::optional<EntryLine> exec = entryLine(*file, "Exec");
    if (!exec) return false;
    // isEnabled() has found that Exec starts our executable; TryExec names what it starts.
    const std::string program = execProgram(exec->value);
    if (program.empty() || hasControlCharacter(program))
        throw Error("Vellumtide's program file cannot be named in a login item.", "LoginItemError.unusableExecutablePath");
    // The new line ends as the Exec line does; where that is a last line without an end, as the
    // file's lines end.
    std::string end = exec->end;
    if (end.empty()) end = file->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string updated = *file;
    updated.insert(exec->offset, "TryExec=" + escapeValue(program) + end);

    // The file the user keeps is written, in its place and with its mode: through a link, the
    // link stays.
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(desktopFile_, ec);
    if (ec) throw FileError(desktopFile_, "look at", ec.value());
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) throw FileError(target, "look at", errno);
    removeAbandonedTemporaryFiles(target);
    writeFileAtomically(target, updated, info.st_mode & 07777);
    return true;
}

void LoginItem::unregisterItem() const {
    std::error_code ec;
    std::filesystem::remove(desktopFile_, ec);
    if (ec) throw FileError(desktopFile_, "remove", ec.value());
}

}  // namespace vt
