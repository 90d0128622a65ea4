/*
 * Installs the build with CMake into a fresh folder and composes command lines that run a program
 * with the build's own folders covered. The constructor first refuses a prefix inside one of those
 * folders, then installs. withoutBuild() starts nothing itself: it returns an argv that the caller
 * runs. Both rely on hiddenFolders(), so the check and the mounts cover the same list.
 */
#include "shell/InstalledCopy.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace vt::test {

namespace fs = std::filesystem;

CommandResult runWithOutput(const std::vector<std::string>& argv, const Subprocess::Options& options) {
    // The shell takes the word after its script as $0, so the last "sh" fills that place and argv
    // begins at $1. Because of exec the command replaces the shell, and its exit code is the one
    // returned.
    std::vector<std::string> both = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    both.insert(both.end(), argv.begin(), argv.end());
    return runCommand(both, options);
}

std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

InstalledCopy::InstalledCopy() {
    for (const fs::path& hidden : hiddenFolders()) {
        // The comparison works on the text of the paths: /a/b/c against /a/b gives "c", which is
        // inside, and against /a/x gives "../b/c", which is outside.
        const fs::path inside = prefix().lexically_relative(hidden);
        if (!inside.empty() && *inside.begin() != "..")
            throw std::runtime_error("the test's folders lie in " + hidden.string() + ", which the installed program must not see");
    }
    const CommandResult installed = install(prefix());
    if (installed.exitCode != 0)
        throw std::runtime_error("cmake --install failed (" + std::to_string(installed.exitCode) + "):\n" + installed.output);
}

CommandResult InstalledCopy::install(const fs::path& prefix) {
    return runWithOutput({VT_CMAKE_COMMAND, "--install", VT_BUILD_DIR, "--prefix", prefix.string()});
}

fs::path InstalledCopy::buildDir() { return VT_BUILD_DIR; }

fs::path InstalledCopy::sourceDir() { return VT_SOURCE_DIR; }

fs::path InstalledCopy::installScript() { return sourceDir() / "scripts" / "install.sh"; }

fs::path InstalledCopy::cmakeCommand() { return VT_CMAKE_COMMAND; }

std::vector<fs::path> InstalledCopy::hiddenFolders() { return {VT_SOURCE_DIR, VT_BUILD_DIR, VT_LLAMA_ROOT}; }

std::vector<std::string> InstalledCopy::withoutBuild(const std::vector<std::string>& argv) {
    // A folder below one hidden before it is gone already.
    std::vector<std::string> out = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "while [ \"$1\" != -- ]; do"
        "  if [ -d \"$1\" ]; then mount -t tmpfs -o size=1m,mode=0755 vt-hidden \"$1\" || exit 125; fi; shift; "
        "done; shift; exec \"$@\"",
        "sh"};
    // The script shifts through the folders until it meets "--", drops that too, and what is left
    // in "$@" is the command.
    for (const fs::path& folder : hiddenFolders()) out.push_back(folder.string());
    out.push_back("--");
    if (::geteuid() != 0) {
        // An ordinary user mounts in a user namespace of its own, as its root there; the program
        // then runs as the user again (in a namespace within it), which is who the session's
        // buses and files expect.
        out.insert(out.begin() + 1, "--map-root-user");
        for (const std::string& part : {std::string("unshare"), "--map-user=" + std::to_string(::geteuid()),
                                        "--map-group=" + std::to_string(::getegid())})
            out.push_back(part);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace vt::test
