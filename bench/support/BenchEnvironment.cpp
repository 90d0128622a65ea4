/*
 * Moves the process into a throwaway folder tree: the folders are made first, then the environment
 * is pointed at them, so the call has to come before anything reads those variables.
 */
#include "BenchEnvironment.h"

#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace vt::bench {

std::filesystem::path prepareBenchEnvironment() {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-bench-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, hence the mutable string.
    if (!::mkdtemp(pattern.data())) std::exit(2);
    fs::path root = pattern;
    fs::permissions(root, fs::perms(0755));
    for (const char* sub : {"home", "home/.config", "home/.local/share", "runtime"}) fs::create_directories(root / sub);
    // The XDG rules want the runtime folder closed to everyone but its owner.
    fs::permissions(root / "runtime", fs::perms(0700));
    ::setenv("VELLUMTIDE_TEST_ROOT", root.c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("VELLUMTIDE_INFO_FILE");
    return root;
}

}  // namespace vt::bench
