/*
 * Checks where configuration, data, autostart and runtime files go, and that the private folders
 * get mode 0700. The tests work in temporary folders, reached through environment variables or
 * passed as paths. A data folder that cannot be made gives an empty optional, whereas the runtime
 * folder moves on to another place.
 */
#include "platform/Paths.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace vt {
namespace {

namespace fs = std::filesystem;

// Reads the entry itself with lstat, so a link would show its own mode and not its target's. The
// mask keeps the set-id and sticky bits too, so comparing with 0700 also fails if one of those is
// set.
unsigned permissionBitsOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Paths, FoldersFollowXdgVariablesAndFallBackBelowHome) {
    test::TempDir root("paths");
    test::ScopedEnv home("HOME", (root / "home").string());
    struct Case {
        std::optional<std::string> configHome, dataHome;
        // The container and support paths differ only in the case of one letter, which makes them
        // two folders on a case-sensitive file system.
        fs::path config, container, support, autostart;
    };
    const Case cases[] = {
        {(root / "cfg").string(), (root / "data").string(), root / "cfg/vellumtide", root / "data/vellumtide",
         root / "data/Vellumtide", root / "cfg/autostart"},
        {std::nullopt, std::nullopt, root / "home/.config/vellumtide", root / "home/.local/share/vellumtide",
         root / "home/.local/share/Vellumtide", root / "home/.config/autostart"},
        // Empty and relative values are not folders to use (XDG base-directory rules).
        {"", "relative/data", root / "home/.config/vellumtide", root / "home/.local/share/vellumtide",
         root / "home/.local/share/Vellumtide", root / "home/.config/autostart"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
        test::ScopedEnv data("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(configDirectory(), c.config);
        // The test makes none of these folders itself, so finding one here shows that the lookup
        // created it.
        EXPECT_EQ(permissionBitsOf(c.config), 0700u);
        EXPECT_EQ(sharedContainerDirectory(), c.container);
        EXPECT_EQ(permissionBitsOf(c.container), 0700u);
        EXPECT_EQ(applicationSupportDirectory(), c.support);
        EXPECT_EQ(permissionBitsOf(c.support), 0700u);
        EXPECT_EQ(autostartDirectory(), c.autostart);
    }
}

TEST(Paths, EnsurePrivateDirectoryCreatesAndTightens) {
    test::TempDir root("private");
    fs::path nested = root / "a/b/c";
    ASSERT_TRUE(ensurePrivateDirectory(nested));
    EXPECT_EQ(permissionBitsOf(nested), 0700u);

    fs::path open = root / "open";
    fs::create_directory(open);
    // Set explicitly, because the mode that create_directory leaves depends on the umask.
    fs::permissions(open, fs::perms(0755));
    ASSERT_TRUE(ensurePrivateDirectory(open));
    EXPECT_EQ(permissionBitsOf(open), 0700u);

    test::writeTextFile(root / "file", "x");
    // A plain file in the way must fail both as the folder itself and as a parent of it.
    EXPECT_FALSE(ensurePrivateDirectory(root / "file"));
    EXPECT_FALSE(ensurePrivateDirectory(root / "file/below"));
}

TEST(Paths, ContainerUnavailableWhenDataHomeIsNotAFolder) {
    test::TempDir root("nocontainer");
    test::writeTextFile(root / "data", "not a folder");
    test::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
    EXPECT_EQ(sharedContainerDirectory(), std::nullopt);
    EXPECT_EQ(applicationSupportDirectory(), std::nullopt);
}

TEST(Paths, RuntimeDirectoryFallsBackToAPrivateFolderOfOurOwn) {
    test::TempDir root("runtime");
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "run").string());
        EXPECT_EQ(runtimeDirectory(), root / "run");
    }
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv tmp("TMPDIR", (root / "tmp").string());
    test::ScopedEnv cache("XDG_CACHE_HOME", (root / "cache").string());
    fs::create_directory(root / "tmp");

    fs::path dir = runtimeDirectory();
    EXPECT_EQ(dir.parent_path(), root / "tmp");
    // With a start of 0, rfind can match only at the front, so this tests the prefix and leaves
    // the rest of the name open.
    EXPECT_EQ(dir.filename().string().rfind("vellumtide-", 0), 0u) << dir;
    EXPECT_EQ(permissionBitsOf(dir), 0700u);
    // The second call finds the folder it made before and must accept it.
    EXPECT_EQ(runtimeDirectory(), dir);

    // Someone else put a link under our name: it is not used.
    fs::remove(dir);
    fs::create_directory(root / "elsewhere");
    // The link leads to a real folder, so a check that followed links would accept it. The lookup
    // has to look at the entry itself and turn to the cache folder.
    fs::create_directory_symlink(root / "elsewhere", dir);
    fs::path fallback = runtimeDirectory();
    EXPECT_EQ(fallback, root / "cache/vellumtide-runtime");
    EXPECT_EQ(permissionBitsOf(fallback), 0700u);
}

}  // namespace
}  // namespace vt
