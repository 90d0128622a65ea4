// What the scripts of scripts/ do to a machine and a checkout, run for real on a checkout of the
// test's own whose project is a few lines (configured and built in a second): the packages that
// running, installing and testing install (apt-get a stand-in that notes them, on a machine that
// has none yet), the llama.cpp cache key in terminals of any width, an install with sudo that
// builds as the user who ran it; and the version a build folder carries after the project's
// version changed, on a small project that uses the build's own CMake modules.
#include "fixtures/TestSupport.h"
#include "shell/InstalledCopy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vt {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The packages of a list of scripts/ (its first column), and the commands its lines name (the
// second: the package is wanted only where the command is not on the PATH).
struct PackageList {
    std::set<std::string> packages;
    std::set<std::string> commands;
};
PackageList packageList(const std::string& name) {
    PackageList list;
    for (const std::string& line : test::outputLines(test::readTextFile(test::InstalledCopy::sourceDir() / "scripts" / name))) {
        const std::vector<std::string> columns = words(line);
        if (columns.empty() || columns[0].starts_with("#")) continue;
        list.packages.insert(columns[0]);
        if (columns.size() > 1) list.commands.insert(columns[1]);
    }
    return list;
}

constexpr const char* kProject = R"(cmake_minimum_required(VERSION 3.25)
project(Checkout LANGUAGES NONE)
# What the scripts build, test, install and run: one program, a shell script the build copies.
set(program "${CMAKE_BINARY_DIR}/src/shell/vellumtide")
add_custom_command(OUTPUT "${program}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/src/shell"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/program" "${program}")
add_custom_target(vellumtide ALL DEPENDS "${program}")
# What the scripts tell the application's project, of no use here.
set(unused "${VELLUMTIDE_BUILD_TESTS}${VELLUMTIDE_BUILD_BENCH}${VELLUMTIDE_LLAMA_PREFIX}${VELLUMTIDE_WERROR}")
set(unused "${VELLUMTIDE_TEST_MODEL_CACHE}${VELLUMTIDE_SANITIZE}")
add_custom_target(benchmarks)
enable_testing()
add_test(NAME builds COMMAND "${CMAKE_COMMAND}" -E true)
install(PROGRAMS "${program}" DESTINATION bin)
)";

// A checkout of the test's own: this checkout's scripts beside the small project above, with the
// llama.cpp build the set-up makes already in its cache (the stamp of a finished build), and
// stand-ins for the package tools: apt-get notes what it is asked in apt.log, dpkg-query knows no
// package (a fresh machine), sudo runs its command.
class ScriptCheckout {
public:
    // `cacheHome` is the home of the user whose llama.cpp cache is filled (ours by default).
    explicit ScriptCheckout(const fs::path& cacheHome = {}) {
        fs::create_directories(path());
        fs::copy(test::InstalledCopy::sourceDir() / "scripts", path() / "scripts", fs::copy_options::recursive);
        test::writeTextFile(path() / "CMakeLists.txt", kProject);
        test::writeTextFile(path() / "program", "#!/bin/sh\nexit 0\n");
        fs::permissions(path() / "program", fs::perms(0755));
        fs::create_directories(tools());
        writeTool("apt-get", "printf '%s\\n' \"$*\" >>'" + (dir_ / "apt.log").string() + "'\n");
        writeTool("dpkg-query", "exit 0\n");
        writeTool("sudo", "exec \"$@\"\n");
        cache_ = (cacheHome.empty() ? dir_ / "home" : cacheHome) / ".cache" / "vellumtide";
    }

    const fs::path& path() const { return checkout_; }
    fs::path script(const std::string& name) const { return path() / "scripts" / name; }
    fs::path tools() const { return dir_ / "tools"; }
    const fs::path& cache() const { return cache_; }

    // The environment of a run: the stand-ins first on the PATH, the cache below `cache()`, a
    // processor key of the test's (no compiler asked).
    test::Subprocess::Options options(const std::string& path = std::getenv("PATH")) const {
        test::Subprocess::Options o;
        o.env["PATH"] = tools().string() + ":" + path;
        o.env["VT_CPU_KEY"] = "test";
        o.env["XDG_CACHE_HOME"] = cache_.parent_path().string();
        o.unsetEnv = {"VELLUMTIDE_CACHE_DIR", "SUDO_USER", "SUDO_UID", "SUDO_GID", "COLUMNS"};
        return o;
    }

    // Where the set-up keeps the llama.cpp build for the key "test", marked as built.
    void fillLlamaCache() const {
        const test::CommandResult prefix = test::runWithOutput(
            {"bash", "-c", ". \"$1/common.sh\" && vt_llama_prefix && echo \"$VT_LLAMA_BUILD_ID\"", "bash",
             (path() / "scripts").string()},
            options());
        ASSERT_EQ(prefix.exitCode, 0) << prefix.output;
        const std::vector<std::string> out = test::outputLines(prefix.output);
        ASSERT_EQ(out.size(), 2u) << prefix.output;
        fs::create_directories(out[0]);
        test::writeTextFile(fs::path(out[0]) / (".built-" + out[1]), "");
    }

    // The packages apt-get was asked to install since the last call.
    std::set<std::string> installedPackages() {
        const fs::path log = dir_ / "apt.log";
        std::set<std::string> found;
        if (!fs::exists(log)) return found;
        for (const std::string& line : test::outputLines(test::readTextFile(log))) {
            const std::vector<std::string> asked = words(line);
            const auto start = std::find(asked.begin(), asked.end(), "--no-install-recommends");
            if (!asked.empty() && asked[0] == "install" && start != asked.end()) found.insert(start + 1, asked.end());
        }
        fs::remove(log);
        return found;
    }

    const fs::path& dir() const { return dir_.path(); }

private:
    void writeTool(const std::string& name, const std::string& body) const {
        test::writeTextFile(tools() / name, "#!/bin/sh\n" + body);
        fs::permissions(tools() / name, fs::perms(0755));
    }

    test::TempDir dir_{"checkout"};
    fs::path checkout_ = dir_ / "vellumtide";
    fs::path cache_;
};

// A PATH of what a fresh Debian machine has: every program of /usr/bin except `absent` (the
// commands whose packages the lists install only where they are missing), linked below `dir`.
std::string freshPath(const fs::path& dir, const std::set<std::string>& absent) {
    const fs::path bin = dir / "usr-bin";
    fs::create_directories(bin);
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
        const std::string name = entry.path().filename().string();
        if (!absent.count(name)) fs::create_symlink(entry.path(), bin / name);
    }
    return bin.string();
}

// The files of an installed package (none when it is not installed).
std::vector<std::string> packageFiles(const std::string& package) {
    return test::outputLines(test::runCommand({"sh", "-c", "dpkg-query -L \"$1\" 2>/dev/null", "sh", package}).output);
}

// Running and installing the application install what building and running it need and nothing
// else: no IMAP server, no test tool, and none of them brings a service to start. The tests'
// script installs both lists.
TEST(SetUp, RunningAndInstallingInstallNoServerAndNoTestToolWhileTheTestsGetBothLists) {
    ScriptCheckout checkout;
    checkout.fillLlamaCache();
    const PackageList build = packageList("debian-packages.txt");
    const PackageList tests = packageList("debian-test-packages.txt");
    std::set<std::string> absent = build.commands;
    absent.insert(tests.commands.begin(), tests.commands.end());
    const test::Subprocess::Options fresh = checkout.options(freshPath(checkout.dir(), absent));

    const test::CommandResult ran = test::runWithOutput({checkout.script("run.sh").string()}, fresh);
    ASSERT_EQ(ran.exitCode, 0) << ran.output;
    const std::set<std::string> running = checkout.installedPackages();
    const test::CommandResult installed =
        test::runWithOutput({checkout.script("install.sh").string(), (checkout.dir() / "prefix").string()}, fresh);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_EQ(checkout.installedPackages(), running);
    EXPECT_EQ(running, build.packages);

    for (const char* server : {"dovecot-core", "dovecot-imapd", "gnome-keyring", "dbus"})
        EXPECT_FALSE(running.count(server)) << server;
    for (const char* tool : {"xvfb", "weston", "clang", "libgtest-dev", "googletest", "libbenchmark-dev", "imagemagick",
                             "xdotool", "trayer", "x11-utils", "libcpp-httplib-dev", "qml6-module-qttest"})
        EXPECT_FALSE(running.count(tool)) << tool;
    std::set<std::string> both;
    std::set_intersection(build.packages.begin(), build.packages.end(), tests.packages.begin(), tests.packages.end(),
                          std::inserter(both, both.begin()));
    EXPECT_TRUE(both.empty()) << *both.begin();
    // Nothing they install starts a service: no unit of systemd's (the system's or a user's), no
    // init script, nothing started at every login.
    for (const std::string& package : running) {
        for (const std::string& file : packageFiles(package)) {
            const bool service = file.find("/systemd/system/") != std::string::npos ||
                                 file.find("/systemd/user/") != std::string::npos || file.starts_with("/etc/init.d/") ||
                                 file.starts_with("/etc/xdg/autostart/");
            EXPECT_FALSE(service) << package << ": " << file;
        }
    }

    test::Subprocess::Options testing = fresh;
    testing.env["VT_TEST_STAGES"] = "normal";
    const test::CommandResult tested = test::runWithOutput({checkout.script("test.sh").string()}, testing);
    ASSERT_EQ(tested.exitCode, 0) << tested.output;
    std::set<std::string> all = build.packages;
    all.insert(tests.packages.begin(), tests.packages.end());
    EXPECT_EQ(checkout.installedPackages(), all);
}

// The compiler words what -march=native builds for in as many columns as the terminal has: the
// key of the llama.cpp build it names must not change with them.
TEST(SetUp, TheLlamaCacheKeyIsTheSameInTerminalsOfAnyWidth) {
    std::set<std::string> keys;
    for (const char* columns : {"80", "200", "40"}) {
        test::Subprocess::Options options;
        options.env["COLUMNS"] = columns;
        options.unsetEnv = {"VT_CPU_KEY"};
        const test::CommandResult key = test::runCommand(
            {"bash", "-c", ". \"$1/common.sh\" && vt_cpu_key", "bash", (test::InstalledCopy::sourceDir() / "scripts").string()},
            options);
        ASSERT_EQ(key.exitCode, 0) << key.output;
        EXPECT_EQ(key.output.size(), 13u) << key.output;
        keys.insert(key.output);
    }
    EXPECT_EQ(keys.size(), 1u);
}

// An ordinary user of the machine made for one test, with a home of its own below `dir`; removed
// again (with its group) when the test ends.
class ThrowawayUser {
public:
    explicit ThrowawayUser(const fs::path& dir) : home_(dir / "user-home") {
        name_ = "vt-" + std::to_string(::getpid());
        const test::CommandResult made = test::runWithOutput(
            {"useradd", "--no-create-home", "--home-dir", home_.string(), "--shell", "/bin/sh", "--user-group", name_});
        if (made.exitCode != 0) throw std::runtime_error("useradd failed: " + made.output);
        fs::create_directories(home_);
        const test::CommandResult ids = test::runCommand({"sh", "-c", "id -u \"$1\"; id -g \"$1\"", "sh", name_});
        const std::vector<std::string> numbers = test::outputLines(ids.output);
        uid_ = static_cast<uid_t>(std::stoul(numbers.at(0)));
        gid_ = static_cast<gid_t>(std::stoul(numbers.at(1)));
        own(home_);
    }
    ~ThrowawayUser() { test::runCommand({"userdel", name_}); }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::string& name() const { return name_; }
    const fs::path& home() const { return home_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Gives `path` and everything below it to the user.
    void own(const fs::path& path) const {
        test::runCommand({"chown", "-R", std::to_string(uid_) + ":" + std::to_string(gid_), path.string()});
    }
    // `argv` run as the user, in a shell of theirs with `options`' environment.
    test::CommandResult run(const std::vector<std::string>& argv, const test::Subprocess::Options& options) const {
        std::vector<std::string> as = {"runuser", "-u", name_, "--"};
        as.insert(as.end(), argv.begin(), argv.end());
        return test::runWithOutput(as, options);
    }

private:
    fs::path home_;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// What below `root` the user `uid` does not own.
std::vector<std::string> notOwnedBy(const fs::path& root, uid_t uid) {
    std::vector<std::string> found;
    struct stat info {};
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (::lstat(entry.path().c_str(), &info) == 0 && info.st_uid != uid) found.push_back(entry.path().string());
    return found;
}

// `sudo scripts/install.sh PREFIX` in a user's own checkout builds as that user, with their
// llama.cpp cache, and only installs as root: nothing in the checkout is left that they cannot
// change, and their next build of their own works. A build folder another user made is named,
// with what to do about it.
TEST(SetUp, UnderSudoTheBuildIsTheInvokingUsersAndTheirNextBuildWorks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes a user of the machine";
    test::TempDir dir("sudo");
    const ThrowawayUser user(dir.path());
    ScriptCheckout checkout(user.home());
    user.own(checkout.dir());
    test::Subprocess::Options asUser = checkout.options();
    asUser.env["HOME"] = user.home().string();
    asUser.env.erase("XDG_CACHE_HOME");
    asUser.unsetEnv.push_back("XDG_CACHE_HOME");
    {
        const test::CommandResult filled = user.run(
            {"bash", "-c", ". \"$1/common.sh\" && p=$(vt_llama_prefix) && mkdir -p \"$p\" && touch \"$p/.built-$VT_LLAMA_BUILD_ID\"",
             "bash", (checkout.path() / "scripts").string()},
            asUser);
        ASSERT_EQ(filled.exitCode, 0) << filled.output;
    }

    // What sudo hands the script: root, with the invoking user named, and root's own home.
    test::Subprocess::Options sudo = checkout.options();
    sudo.env["SUDO_USER"] = user.name();
    sudo.env["SUDO_UID"] = std::to_string(user.uid());
    sudo.env["SUDO_GID"] = std::to_string(user.gid());
    sudo.env["HOME"] = (dir / "root-home").string();
    sudo.env.erase("XDG_CACHE_HOME");
    sudo.unsetEnv = {"XDG_CACHE_HOME", "VELLUMTIDE_CACHE_DIR", "COLUMNS"};
    const fs::path prefix = dir / "usr-local";
    const test::CommandResult installed = test::runWithOutput({checkout.script("install.sh").string(), prefix.string()}, sudo);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_NE(installed.output.find("building as " + user.name() + ", who ran this with sudo"), std::string::npos)
        << installed.output;
    // The packages are root's to install (those of the list whose command this machine lacks).
    const std::set<std::string> packages = checkout.installedPackages(), listed = packageList("debian-packages.txt").packages;
    EXPECT_TRUE(packages.count("cmake"));
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), packages.begin(), packages.end()));
    EXPECT_TRUE(fs::exists(prefix / "bin" / "vellumtide"));
    EXPECT_EQ(notOwnedBy(checkout.path(), user.uid()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "root-home" / ".cache")) << "the build used root's llama.cpp cache";

    // Their next build of their own, into their home.
    const fs::path own = user.home() / ".local";
    const test::CommandResult again = user.run({checkout.script("install.sh").string(), own.string()}, asUser);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(fs::exists(own / "bin" / "vellumtide"));

    // A build folder with a file of root's in it: the user's build says what to do and stops.
    const fs::path build = checkout.path() / "build" / "release";
    test::writeTextFile(build / "left-by-root", "");
    const test::CommandResult refused = user.run({checkout.script("install.sh").string(), own.string()}, asUser);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("install.sh: " + build.string() + " holds files of root, left by a build run as root: "
                                  "remove the folder (sudo rm -rf '" + build.string() + "') and run this again"),
              std::string::npos)
        << refused.output;
}

// A small project that carries the version as the application does (the build's own CMake
// modules, its compiled information keys and the version line of --version, its AppStream
// template): the version in its project() line and the date of its release beside it, and the
// program that prints the version line (the keys read from the compiled table alone, as the
// program does without an override file).
void writeVersionProject(const fs::path& dir, const std::string& version, const std::string& date) {
    const std::string src = test::InstalledCopy::sourceDir().string();
    test::writeTextFile(dir / "CMakeLists.txt",
                        "cmake_minimum_required(VERSION 3.25)\n"
                        "project(VersionProbe VERSION " + version + " LANGUAGES CXX)\n"
                        "set(VELLUMTIDE_RELEASE_DATE \"" + date + "\")\n"
                        "set(CMAKE_CXX_STANDARD 20)\n"
                        "list(APPEND CMAKE_MODULE_PATH \"" + src + "/cmake\")\n"
                        "include(VellumtideHelpers)\n"
                        "include(VellumtideVersion)\n"
                        "vt_info_key(CFBundleVersion \"1\")\n"
                        "add_executable(probe probe.cpp \"" + src + "/src/app/ApplicationInfo.cpp\")\n"
                        "target_include_directories(probe PRIVATE \"" + src + "/src\")\n"
                        "target_compile_definitions(probe PRIVATE VT_DESKTOP_ID=\"com.vellumtide.Vellumtide\")\n"
                        "vt_generate_info_keys(probe)\n"
                        "set(VT_DESKTOP_ID com.vellumtide.Vellumtide)\n"
                        "vt_configure_metainfo(\"" + src + "/src/shell/desktop/vellumtide.metainfo.xml.in\" "
                            "\"${CMAKE_BINARY_DIR}/metainfo.xml\")\n");
    if (!fs::exists(dir / "probe.cpp"))
        test::writeTextFile(dir / "probe.cpp", R"(#include "app/ApplicationInfo.h"
#include "platform/InfoKeys.h"
#include <cstdio>
#include <utility>
namespace vt::detail {
extern const std::pair<const char*, const char*> kCompiledInfoKeys[];
extern const std::size_t kCompiledInfoKeyCount;
}
std::string vt::infoValue(std::string_view key) {
    for (std::size_t i = 0; i < detail::kCompiledInfoKeyCount; ++i)
        if (key == detail::kCompiledInfoKeys[i].first) return detail::kCompiledInfoKeys[i].second;
    return "";
}
int main() { std::puts(vt::applicationVersionLine().c_str()); }
)");
}

// The version a build folder configured before carries after the project's version changed (a
// `git pull`) and ninja built again: the new one, in the version line and in the AppStream
// release; a version given on the command line is kept until it is taken back; and a folder
// configured by the earlier build, which filled the version in once, follows the project too.
TEST(SetUp, AVersionChangedInTheProjectReachesAConfiguredBuildFolderUnlessOneWasGiven) {
    test::TempDir dir("version");
    const fs::path source = dir / "source";
    const fs::path build = dir / "build";
    fs::create_directories(source);
    const std::string cmake = test::InstalledCopy::cmakeCommand().string();
    auto configure = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {cmake, "-S", source.string(), "-B", build.string(), "-G", "Ninja"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const test::CommandResult configured = test::runWithOutput(argv);
        ASSERT_EQ(configured.exitCode, 0) << configured.output;
    };
    // The version line and the release entry after a build.
    auto built = [&]() -> std::pair<std::string, std::string> {
        const test::CommandResult ninja = test::runWithOutput({"ninja", "-C", build.string()});
        if (ninja.exitCode != 0) return {"build failed: " + ninja.output, ""};
        const std::string line = test::runWithOutput({(build / "probe").string()}).output;
        const std::string metainfo = test::readTextFile(build / "metainfo.xml");
        const auto release = metainfo.find("<release ");
        return {line, release == std::string::npos ? "" : metainfo.substr(release, metainfo.find('>', release) - release + 1)};
    };
    using Built = std::pair<std::string, std::string>;
    auto release = [](const std::string& version, const std::string& date) {
        return "<release version=\"" + version + "\" date=\"" + date + "\"/>";
    };

    writeVersionProject(source, "1.4.0", "2031-02-03");
    configure({});
    EXPECT_EQ(built(), Built("Vellumtide 1.4.0 (1)\n", release("1.4.0", "2031-02-03")));
    writeVersionProject(source, "1.5.0", "2031-03-04");
    EXPECT_EQ(built(), Built("Vellumtide 1.5.0 (1)\n", release("1.5.0", "2031-03-04")));

    // Given on the command line: kept across a change of the project's; given empty: the project's.
    configure({"-DVELLUMTIDE_INFO_CFBundleShortVersionString=1.5.0-mine"});
    EXPECT_EQ(built(), Built("Vellumtide 1.5.0-mine (1)\n", release("1.5.0-mine", "2031-03-04")));
    writeVersionProject(source, "1.6.0", "2031-04-05");
    EXPECT_EQ(built(), Built("Vellumtide 1.5.0-mine (1)\n", release("1.5.0-mine", "2031-04-05")));
    configure({"-DVELLUMTIDE_INFO_CFBundleShortVersionString="});
    EXPECT_EQ(built(), Built("Vellumtide 1.6.0 (1)\n", release("1.6.0", "2031-04-05")));

    // A folder the earlier build configured: the version it filled in then, and no note of it.
    configure({"-DVELLUMTIDE_INFO_CFBundleShortVersionString=1.0.0", "-UVT_VERSION_FROM_PROJECT"});
    EXPECT_EQ(built(), Built("Vellumtide 1.6.0 (1)\n", release("1.6.0", "2031-04-05")));
}

}  // namespace
}  // namespace vt
