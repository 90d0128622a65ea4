#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vt {

// The application's own login item: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart/vellumtide.desktop) that starts our executable when the user logs
// in. Its status is read from the file each time: enabled only when the file is there, names our
// executable in its Exec line, that program file is there, and the entry is neither hidden nor
// disabled. An entry naming a program that is gone (a build folder cleaned, an installation
// removed) is therefore off, and registering writes it anew. Writes are atomic. Not shared
// between threads.
class LoginItem {
public:
    static constexpr std::string_view kFileName = "vellumtide.desktop";

    // The item of the running program: the autostart file for the executable file this process
    // runs (symbolic links resolved; an installed program's is PREFIX/bin/vellumtide). When that
    // file has been replaced since (an install over the running copy), its path names the
    // replacement.
    static LoginItem mainApp();
    LoginItem(std::filesystem::path desktopFile, std::string executable);

    const std::filesystem::path& desktopFile() const { return desktopFile_; }
    const std::string& executable() const { return executable_; }

    bool isEnabled() const;
    // Writes the entry (the folder is made when missing). Throws FileError when it cannot be
    // written, Error when the executable's path cannot stand in a desktop entry (a control
    // character in it) or no program file is there any more (an entry would start nothing).
    void registerItem() const;
    // Removes the entry; nothing when there is none. Throws FileError when it cannot be removed.
    void unregisterItem() const;
    // Writes the entry again when it is on (isEnabled()) but lacks a key of desktopEntry() or has
    // another value for one: an entry an older version wrote (one without TryExec, which the
    // session needs to skip it once the program is gone). Keys of its own it has besides are no
    // reason. Returns whether it wrote; throws as registerItem().
    bool renewOutdatedEntry() const;

    // The desktop file as registerItem() writes it: its TryExec and its Exec name the executable.
    std::string desktopEntry() const;
    // An Exec argument quoted and escaped as desktop entries require: in double quotes, with
    // ", `, $ and \ escaped, then the value's own escaping of \ and % doubled.
    static std::string quotedExecArgument(std::string_view argument);
    // The program an Exec value starts (its first argument, unquoted); empty when unreadable.
    static std::string execProgram(std::string_view execValue);

private:
    std::filesystem::path desktopFile_;
    std::string executable_;
};

}  // namespace vt
