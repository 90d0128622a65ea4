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
//
// The entry is also the user's file: they may add arguments after the program, translations or
// keys of their desktop. Only registering (the user switching it on) writes it whole.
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
    // Gives an entry an older version wrote the TryExec line the session needs to skip it once the
    // program is gone: when the entry is on (isEnabled(), so its Exec starts our executable) and
    // its [Desktop Entry] group has no TryExec, a line naming the program its Exec starts goes in
    // just before that Exec line. Every other byte stays (the user's arguments after the program,
    // translations, keys and comments), and the file keeps its mode; through a symbolic link the
    // file it names is written and the link stays. An entry with TryExec, whatever it names, is
    // the user's as it is, and one that is off is not touched either. Returns whether it wrote;
    // throws FileError when the entry cannot be written, Error when the program cannot be named.
    bool addTryExecToOlderEntry() const;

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
