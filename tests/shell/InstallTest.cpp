// The application installed below a prefix as a desktop application: its desktop entry,
// AppStream metadata and icons as the desktop's own tools check them, the program and its
// libraries found in the prefix or the system while the build is out of reach, and
// scripts/install.sh --uninstall taking away exactly what the installs put there, after the user
// forgot everything too.
#include "app/ApplicationInfo.h"
#include "platform/InfoKeys.h"
#include "platform/LoginItem.h"
#include "shell/ApplicationIconCheck.h"
#include "shell/InstalledCopy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QImage>
#include <QString>
#include <QSvgRenderer>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vt {
namespace {

namespace fs = std::filesystem;

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktopEntryKeys(const fs::path& file) {
    std::map<std::string, std::string> keys;
    bool inEntry = false;
    for (const std::string& line : test::outputLines(test::readTextFile(file))) {
        if (line.starts_with("[")) inEntry = line == "[Desktop Entry]";
        const auto equals = line.find('=');
        if (inEntry && equals != std::string::npos && !line.starts_with("#"))
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

TEST(Installation, TheDesktopEntryMetadataAndIconsPassTheirValidatorsAndCarryTheApplicationsId) {
    // A prefix whose name a desktop entry must quote and escape.
    test::TempDir dir("install");
    const fs::path prefix = dir / "Apps \"beta\" $HOME `x` 100%";
    const test::CommandResult installed = test::InstalledCopy::install(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const std::string id = desktopId();
    EXPECT_EQ(id, "com.vellumtide.Vellumtide");

    const fs::path entry = prefix / "share" / "applications" / (id + ".desktop");
    const test::CommandResult entryChecked = test::runWithOutput({"desktop-file-validate", entry.string()});
    EXPECT_EQ(entryChecked.exitCode, 0) << entryChecked.output;
    EXPECT_EQ(entryChecked.output, "");
    std::map<std::string, std::string> keys = desktopEntryKeys(entry);
    EXPECT_EQ(LoginItem::execProgram(keys["Exec"]), (prefix / "bin" / "vellumtide").string()) << keys["Exec"];
    const std::map<std::string, std::string> expected = {
        {"Type", "Application"},
        {"Name", "Vellumtide"},
        {"GenericName", "Mail Filter"},
        {"Comment", "Keeps your inboxes free of noise"},
        {"Icon", id},
        {"Categories", "Network;Email;"},
        // The program may start with no window at all (it lives in the tray): a launcher that
        // waited for one would show it starting until it gave up.
        {"StartupNotify", "false"},
        // What the toolkit names its windows' class on X11, by which a panel finds the entry.
        {"StartupWMClass", "Vellumtide"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(keys[key], value) << key;

    const fs::path metainfo = prefix / "share" / "metainfo" / (id + ".metainfo.xml");
    const test::CommandResult metainfoChecked =
        test::runWithOutput({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(metainfoChecked.exitCode, 0) << metainfoChecked.output;
    // What a software centre shows: the developer, and the release of the version this build
    // carries. The one remark left of the pedantic check is the capital of the id, which every
    // installed file is named by.
    const std::string metadata = test::readTextFile(metainfo);
    const std::string version = infoValue("CFBundleShortVersionString");
    for (const std::string& part : {"<id>" + id + "</id>", "<launchable type=\"desktop-id\">" + id + ".desktop</launchable>",
                                    std::string("<summary>"), std::string("<description>"),
                                    std::string("<metadata_license>"), std::string("<project_license>"),
                                    std::string("<developer_name>The Vellumtide developers</developer_name>"),
                                    "<release version=\"" + version + "\" date=\""})
        EXPECT_NE(metadata.find(part), std::string::npos) << part;
    const test::CommandResult pedantic =
        test::runWithOutput({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
    EXPECT_EQ(pedantic.exitCode, 0) << pedantic.output;
    std::vector<std::string> remarks;
    for (const std::string& line : test::outputLines(pedantic.output))
        if (line.size() > 2 && line[1] == ':' && std::string("EWIP").find(line[0]) != std::string::npos)
            remarks.push_back(line);
    EXPECT_EQ(remarks, std::vector<std::string>{"P: " + id + ":3: cid-contains-uppercase-letter " + id})
        << pedantic.output;

    // The login entry "Launch Vellumtide at login" writes for the installed program passes the
    // same check, and names the program for the session to try before it starts anything.
    const LoginItem login(dir / "autostart" / std::string(LoginItem::kFileName), (prefix / "bin" / "vellumtide").string());
    login.registerItem();
    const test::CommandResult loginChecked = test::runWithOutput({"desktop-file-validate", login.desktopFile().string()});
    EXPECT_EQ(loginChecked.exitCode, 0) << loginChecked.output;
    EXPECT_EQ(loginChecked.output, "");
    std::map<std::string, std::string> loginKeys = desktopEntryKeys(login.desktopFile());
    EXPECT_EQ(loginKeys["TryExec"], login.executable());
    EXPECT_EQ(LoginItem::execProgram(loginKeys["Exec"]), login.executable());

    // The icon: the tile of the wizard's picture, its accent blue below the envelope and nothing
    // in the corners, at every size.
    const fs::path icons = prefix / "share" / "icons" / "hicolor";
    const QString svg = QString::fromStdString((icons / "scalable" / "apps" / (id + ".svg")).string());
    EXPECT_TRUE(QSvgRenderer(svg).isValid()) << svg.toStdString();
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const QImage png(QString::fromStdString((icons / folder / "apps" / (id + ".png")).string()));
        EXPECT_EQ(png.width(), size);
        EXPECT_TRUE(test::isApplicationIcon(png));
    }
}

// Whether `path`, as ldd prints it, lies inside `prefix`.
bool isInside(const fs::path& path, const fs::path& prefix) {
    const fs::path relative = path.lexically_normal().lexically_relative(prefix.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

TEST(Installation, TheInstalledProgramFindsEveryLibraryInThePrefixOrTheSystemWithTheBuildOutOfReach) {
    test::InstalledCopy copy;
    const fs::path libraries = copy.prefix() / "lib" / "vellumtide";

    // Run paths: the program looks in the prefix's private folder, the libraries beside themselves.
    auto runpaths = [](const fs::path& file) {
        std::vector<std::string> found;
        for (const std::string& line : test::outputLines(test::runWithOutput({"readelf", "-d", file.string()}).output))
            if (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos)
                found.push_back(line.substr(line.find('[')));
        return found;
    };
    EXPECT_EQ(runpaths(copy.program()), std::vector<std::string>{"[$ORIGIN/../lib/vellumtide]"});
    std::vector<fs::path> checked = {copy.program()};
    for (const auto& file : fs::directory_iterator(libraries)) {
        // The libraries, not the install's record beside them.
        if (file.is_symlink() || file.path().extension() == ".txt") continue;
        checked.push_back(file.path());
        const std::vector<std::string> own = runpaths(file.path());
        EXPECT_TRUE(own.empty() || own == std::vector<std::string>{"[$ORIGIN]"}) << file.path() << ": " << own.front();
    }

    std::set<std::string> fromThePrefix;
    for (const fs::path& file : checked) {
        SCOPED_TRACE(file.string());
        const test::CommandResult ldd = test::runWithOutput(test::InstalledCopy::withoutBuild({"ldd", file.string()}));
        ASSERT_EQ(ldd.exitCode, 0) << ldd.output;
        for (const std::string& line : test::outputLines(ldd.output)) {
            EXPECT_EQ(line.find("not found"), std::string::npos) << line;
            const auto arrow = line.find("=> /");
            if (arrow == std::string::npos) continue;
            const fs::path resolved = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
            if (isInside(resolved, copy.prefix())) {
                fromThePrefix.insert(resolved.filename().string());
                continue;
            }
            const std::string where = resolved.string();
            EXPECT_TRUE(where.starts_with("/lib/") || where.starts_with("/usr/lib/") || where.starts_with("/lib64/"))
                << line;
        }
    }
    EXPECT_EQ(fromThePrefix,
              (std::set<std::string>{"libllama.so.0", "libggml.so.0", "libggml-base.so.0", "libggml-cpu.so.0"}));

    const test::CommandResult version =
        test::runWithOutput(test::InstalledCopy::withoutBuild({copy.program().string(), "--version"}));
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_EQ(version.output.rfind("Vellumtide ", 0), 0u) << version.output;
}

// Every folder, file and link below `root`, with each file's content and each link's target.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = item.path().lexically_relative(root).string();
        if (item.is_symlink())
            found[name] = "link to " + fs::read_symlink(item.path()).string();
        else if (item.is_directory())
            found[name] = "folder";
        else
            found[name] = "file of " + std::to_string(item.file_size()) + " bytes: " + test::readTextFile(item.path()).substr(0, 64);
    }
    return found;
}

void writeFileAt(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    test::writeTextFile(file, text);
}

TEST(Installation, UninstallTakesAwayExactlyWhatTheInstallsPutThereAndTheFoldersTheyMade) {
    test::TempDir dir("uninstall");
    const fs::path prefix = dir / "local";
    // A prefix in use: programs, an empty folder of launcher entries, another application's icon.
    writeFileAt(prefix / "bin" / "another-program", "#!/bin/sh\n");
    fs::create_directories(prefix / "share" / "applications");
    fs::create_directories(prefix / "lib");
    writeFileAt(prefix / "share" / "icons" / "hicolor" / "48x48" / "apps" / "another.png", "not ours");
    const fs::path outside = dir / "outside-the-prefix";
    test::writeTextFile(outside, "never ours");
    const std::map<std::string, std::string> before = listing(prefix);

    test::Subprocess::Options build;
    build.env["VT_BUILD_DIR"] = test::InstalledCopy::buildDir().string();
    const std::string script = test::InstalledCopy::installScript().string();
    // Installed twice, as an upgrade does it.
    for (int round = 0; round < 2; ++round) {
        const test::CommandResult installed = test::runWithOutput({script, prefix.string()}, build);
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
    }
    const std::string id = desktopId();
    for (const fs::path& file : {fs::path("bin/vellumtide"), fs::path("lib/vellumtide/libllama.so.0"),
                                 fs::path("share/applications") / (id + ".desktop"),
                                 fs::path("share/icons/hicolor/scalable/apps") / (id + ".svg"),
                                 fs::path("share/metainfo") / (id + ".metainfo.xml"),
                                 fs::path("lib/vellumtide/install_manifest.txt")})
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    // Since then, the user put a file of their own in a folder the install made; and the record
    // names paths outside the prefix, which are never removed.
    test::writeTextFile(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "mine.svg", "the user's");
    const fs::path manifest = prefix / "lib" / "vellumtide" / "install_manifest.txt";
    test::writeTextFile(manifest, test::readTextFile(manifest) + "../outside-the-prefix\n" + outside.string() + "\n");

    // The login entry that starts another copy of the program stays.
    const fs::path config = dir / "config";
    const LoginItem other(config / "autostart" / std::string(LoginItem::kFileName), (prefix / "bin" / "another-program").string());
    fs::permissions(prefix / "bin" / "another-program", fs::perms(0755));
    other.registerItem();
    build.env["XDG_CONFIG_HOME"] = config.string();
    build.env["XDG_DATA_HOME"] = (dir / "data").string();
    // The program has run: its settings and data are there.
    fs::create_directories(config / "vellumtide");
    fs::create_directories(dir / "data" / "vellumtide");

    const test::CommandResult removed = test::runWithOutput({script, "--uninstall", prefix.string()}, build);
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_EQ(test::readTextFile(other.desktopFile()), other.desktopEntry());
    EXPECT_EQ(removed.output.find("login entry"), std::string::npos) << removed.output;
    // Where the user's own stays, named.
    EXPECT_NE(removed.output.find("[setup] kept your accounts, rules and settings in " + (config / "vellumtide").string() +
                                  ", the processing log and the downloaded model in " + (dir / "data" / "vellumtide").string() +
                                  ", and the passwords in your keyring: remove them yourself if you no longer want them"),
              std::string::npos)
        << removed.output;
    std::map<std::string, std::string> expected = before;
    for (const char* folder : {"share/icons/hicolor/scalable", "share/icons/hicolor/scalable/apps"}) expected[folder] = "folder";
    expected["share/icons/hicolor/scalable/apps/mine.svg"] = "file of 10 bytes: the user's";
    EXPECT_EQ(listing(prefix), expected);
    EXPECT_EQ(test::readTextFile(outside), "never ours");

    // Once more: there is nothing left to remove, and it says so.
    const test::CommandResult again = test::runWithOutput({script, "--uninstall", prefix.string()}, build);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.output.find("nothing of Vellumtide is installed in " + prefix.string()), std::string::npos)
        << again.output;

    // Installed again (below a name the entry must quote and escape), and switched on to start
    // at login: its login entry goes with it (the session would try to start it at every login),
    // and it says so.
    const fs::path quoted = dir / "Apps \"beta\" $HOME `x` 100%";
    const test::CommandResult reinstalled = test::runWithOutput({script, quoted.string()}, build);
    ASSERT_EQ(reinstalled.exitCode, 0) << reinstalled.output;
    const LoginItem login(other.desktopFile(), (quoted / "bin" / "vellumtide").string());
    login.registerItem();
    const test::CommandResult removedWithEntry = test::runWithOutput({script, "--uninstall", quoted.string()}, build);
    ASSERT_EQ(removedWithEntry.exitCode, 0) << removedWithEntry.output;
    EXPECT_FALSE(fs::exists(login.desktopFile()));
    EXPECT_NE(removedWithEntry.output.find("[setup] removed the login entry " + login.desktopFile().string() +
                                           ", which started " + login.executable()),
              std::string::npos)
        << removedWithEntry.output;
}

// An install into a home's ~/.local, whose share/vellumtide is the program's data folder, run for
// a while, and then forgotten as the README says (the data and settings folders removed) and
// uninstalled. Once with this version's record, once with a record where earlier versions kept
// it (in that data folder), and once upgraded from such an install.
TEST(Installation, AnInstallIntoTheHomeIsRemovedWholeAlsoAfterItsDataAndSettingsWereForgotten) {
    test::TempDir dir("forget");
    const fs::path home = dir / "home";
    const fs::path prefix = home / ".local";
    const fs::path config = home / ".config";
    const fs::path data = prefix / "share";
    // A home as a desktop session leaves it.
    fs::create_directories(data);
    fs::create_directories(config);
    const std::map<std::string, std::string> before = listing(home);

    test::Subprocess::Options user;
    user.env["VT_BUILD_DIR"] = test::InstalledCopy::buildDir().string();
    user.env["HOME"] = home.string();
    user.env["XDG_CONFIG_HOME"] = config.string();
    user.env["XDG_DATA_HOME"] = data.string();
    const std::string script = test::InstalledCopy::installScript().string();
    const LoginItem login(config / "autostart" / std::string(LoginItem::kFileName), (prefix / "bin" / "vellumtide").string());
    // What the installed program leaves in the home once it has run and was set to start at login.
    auto used = [&] {
        writeFileAt(data / "vellumtide" / "processing_log.json", "[]");
        writeFileAt(data / "vellumtide" / "models" / "model.gguf", "GGUF");
        writeFileAt(config / "vellumtide" / "defaults.json", "{}");
        login.registerItem();
    };
    auto install = [&] {
        const test::CommandResult installed = test::runWithOutput({script, prefix.string()}, user);
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
        EXPECT_TRUE(fs::exists(prefix / "lib" / "vellumtide" / "install_manifest.txt"));
        EXPECT_FALSE(fs::exists(data / "vellumtide" / "install_manifest.txt"));
    };
    // An install of an earlier version: the same files, its record in the data folder.
    auto asEarlierVersion = [&] {
        for (const char* name : {"install_manifest.txt", "install_folders.txt"})
            fs::rename(prefix / "lib" / "vellumtide" / name, data / "vellumtide" / name);
    };
    std::map<std::string, std::string> after = before;
    after[".config/autostart"] = "folder";  // the session's folder of login entries, not ours

    struct Round {
        const char* name;
        std::function<void()> prepare;
        std::vector<fs::path> forgotten;  // the folders the user removed before the uninstall
        std::string kept;
    };
    const Round rounds[] = {
        {"this version's record, everything forgotten", [&] { install(); used(); },
         {data / "vellumtide", config / "vellumtide"},
         "[setup] left your keyring as it was: remove the passwords of Vellumtide there yourself if any are left"},
        {"an earlier version's record, nothing forgotten",
         [&] {
             install();
             used();
             asEarlierVersion();
         },
         {},
         "[setup] kept your accounts, rules and settings in " + (config / "vellumtide").string() +
             ", the processing log and the downloaded model in " + (data / "vellumtide").string() +
             ", and the passwords in your keyring: remove them yourself if you no longer want them"},
        {"upgraded from an earlier version, the settings forgotten",
         [&] {
             install();
             used();
             asEarlierVersion();
             install();
         },
         {config / "vellumtide"},
         "[setup] kept the processing log and the downloaded model in " + (data / "vellumtide").string() +
             ", and the passwords in your keyring: remove them yourself if you no longer want them"},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        round.prepare();
        if (HasFatalFailure()) return;
        for (const fs::path& folder : round.forgotten) fs::remove_all(folder);
        // What stays is the user's own, all of it, and nothing the installs put there.
        std::map<std::string, std::string> expected = after;
        for (const auto& [name, what] : listing(home))
            if (name.starts_with(".local/share/vellumtide") || name.starts_with(".config/vellumtide")) expected[name] = what;
        for (const char* record : {".local/share/vellumtide/install_manifest.txt", ".local/share/vellumtide/install_folders.txt"})
            expected.erase(record);
        const test::CommandResult removed = test::runWithOutput({script, "--uninstall", prefix.string()}, user);
        ASSERT_EQ(removed.exitCode, 0) << removed.output;
        EXPECT_NE(removed.output.find("[setup] removed the login entry " + login.desktopFile().string()), std::string::npos)
            << removed.output;
        EXPECT_NE(removed.output.find(round.kept), std::string::npos) << removed.output;
        EXPECT_EQ(listing(home), expected);
        fs::remove_all(data / "vellumtide");
        fs::remove_all(config / "vellumtide");
    }

    // Installed into the home, uninstalled from another prefix: it says where the install is, and
    // what removes it.
    install();
    const test::CommandResult elsewhere = test::runWithOutput({script, "--uninstall", (dir / "elsewhere").string()}, user);
    EXPECT_EQ(elsewhere.exitCode, 1);
    const std::string command = ::geteuid() == 0 ? "scripts/install.sh --uninstall " + prefix.string() : "scripts/install.sh --uninstall";
    EXPECT_NE(elsewhere.output.find("install.sh: nothing of Vellumtide is installed in " + (dir / "elsewhere").string() +
                                    " (no lib/vellumtide/install_manifest.txt)\ninstall.sh: Vellumtide is installed in " +
                                    prefix.string() + ": " + command + " removes it\n"),
              std::string::npos)
        << elsewhere.output;
}

}  // namespace
}  // namespace vt
