#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vt {

// The application's own login item: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart/vellumtide.desktop) that starts our executable when the user logs
// in. Its status is read from the file each time: enabled only when the file is there, names our
// executable in its Exec line and is neither hidden nor disabled. Writes are atomic. Not shared
// between threads.
class LoginItem {
public:
    static constexpr std::string_view kFileName = "vellumtide.desktop";

    // The item of the running program: the autostart file for the executable this process runs.
    static LoginItem mainApp();
    LoginItem(std::filesystem::path desktopFile, std::string executable);

    const std::filesystem::path& desktopFile() const { return desktopFile_; }
    const std::string& executable() const { return executable_; }

    bool isEnabled() const;
    // Writes the entry (the folder is made when missing). Throws FileError when it cannot be
    // written, Error when the executable's path cannot stand in a desktop entry (a control
    // character in it).
    void registerItem() const;
    // Removes the entry; nothing when there is none. Throws FileError when it cannot be removed.
    void unregisterItem() const;

    // The desktop file as registerItem() writes it.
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
