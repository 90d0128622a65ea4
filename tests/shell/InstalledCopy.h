#pragma once

#include "fixtures/TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vt::test {

// The application as `cmake --install` puts it from this build below a fresh folder of the test's
// (about a second: the build is not touched), and the way to run a command where the build
// folder, the source tree and the llama.cpp build that scripts/setup.sh cached are out of reach.
class InstalledCopy {
public:
    // Installs; throws std::runtime_error with what cmake said when that fails.
    InstalledCopy();

    const std::filesystem::path& prefix() const { return dir_.path(); }
    std::filesystem::path program() const { return prefix() / "bin" / "vellumtide"; }

    // `cmake --install` of this build into `prefix`: its exit code and what it printed.
    static CommandResult install(const std::filesystem::path& prefix);
    // The build folder the copies come from, its sources, and scripts/install.sh of them; the
    // cmake that configured it.
    static std::filesystem::path buildDir();
    static std::filesystem::path sourceDir();
    static std::filesystem::path installScript();
    static std::filesystem::path cmakeCommand();
    // The folders a program run through withoutBuild() finds empty.
    static std::vector<std::filesystem::path> hiddenFolders();
    // `argv` run in a mount namespace of its own with an empty file system mounted over each of
    // hiddenFolders(), as the user who runs the test (an ordinary user's in a user namespace of
    // its own); the process keeps its id (it is `argv` itself once started). It exits with 125
    // when a folder cannot be hidden.
    static std::vector<std::string> withoutBuild(const std::vector<std::string>& argv);

private:
    TempDir dir_{"prefix"};
};

// Runs `argv` to its end (a minute at most); what it printed on both outputs, in order.
CommandResult runWithOutput(const std::vector<std::string>& argv, const Subprocess::Options& options = {});
// The lines of what a command printed.
std::vector<std::string> outputLines(const std::string& text);

}  // namespace vt::test
