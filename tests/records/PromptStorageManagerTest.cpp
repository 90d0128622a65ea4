/*
 * Checks the preference store in three layers: the validation rule on its own, the built-in
 * default text, and saving, loading and migrating through real Defaults objects. The fixture pairs
 * a file-backed suite in a temporary folder with the process-wide standard defaults, and each
 * store is built on one of the two. Constructing a store on the suite runs the one-time copy from
 * the standard defaults, so a migration test has to fill both before that point. Loading validates
 * the stored text again, which is why some tests write bad text straight into the suite.
 */
#include "records/PromptStorageManager.h"
#include "records/ValidationError.h"

#include "platform/Text.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

constexpr std::string_view kKey = PromptStorageManager::kUserPreferencesKey;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// A suite of its own for each test; the standard defaults are the process's and are cleared.
class PromptStorageManagerTest : public ::testing::Test {
protected:
    test::TempDir dir{"defaults"};
    // Declared after dir because members initialise in declaration order and the path is built
    // from it.
    Defaults& suite = Defaults::forFile(dir / "suite.json");
    Defaults& standard = Defaults::standard();

    // Clears only the text, not the migration flag. A text left here by one test would be copied
    // into the next test's fresh suite as soon as a store is built.
    void SetUp() override { standard.remove(kKey); }
    void TearDown() override { standard.remove(kKey); }
};

TEST(PromptStorageValidation, Table) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        std::optional<std::string> message;
    };
    const std::string tooLong = "Preferences exceed maximum length of 4000 characters";
    // Length is counted in user-perceived characters. One family emoji is three 4-byte code points
    // and two 3-byte joiners, so 4000 of them take 72000 bytes and still pass, while 4001
    // precomposed accents take only 8002 bytes and fail. Whitespace alone counts as text.
    const Case cases[] = {
        {"empty", "", false, "Preferences cannot be empty"},
        {"three spaces", "   ", true, std::nullopt},
        {"a line feed", "\n", true, std::nullopt},
        {"4000 letters", repeat("a", 4000), true, std::nullopt},
        {"4001 letters", repeat("a", 4001), false, tooLong},
        // More than 4000 bytes, 4000 user-perceived characters.
        {"4000 decomposed accents", repeat("e\u0301", 4000), true, std::nullopt},
        {"4000 family emoji", repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 4000), true, std::nullopt},
        {"4000 CR LF pairs", repeat("\r\n", 4000), true, std::nullopt},
        {"4001 precomposed accents", repeat("\u00e9", 4001), false, tooLong},
    };
    for (const auto& c : cases) {
        auto result = PromptStorageManager::validate(c.text);
        EXPECT_EQ(result.isValid, c.valid) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
    }
}

TEST(PromptStorageDefaults, DefaultRulesAre700CharactersOn16Lines) {
    const std::string& d = PromptStorageManager::defaultPreferences;
    EXPECT_EQ(text::characterCount(d), 700u);
    // Fifteen line feeds separate sixteen lines because the text does not end in one.
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 15);
    EXPECT_TRUE(d.starts_with("These are the user preferences"));
    EXPECT_TRUE(d.ends_with("- Security alerts, verification codes, and one-time passwords"));
    EXPECT_NE(d.find("archive.\n\nArchive these types of emails:\n"), std::string::npos);
    EXPECT_NE(d.find("notifications)\n\nKeep these types"), std::string::npos);
}

TEST_F(PromptStorageManagerTest, SavesValidTextsUnchangedAndRefusesInvalidOnes) {
    PromptStorageManager store(&suite, std::string(kKey));
    test::LogCapture log;
    store.savePreferences("   ");
    EXPECT_EQ(store.loadPreferences(), "   ");
    EXPECT_TRUE(log.contains("[Vellumtide] Saved user preferences (length=3)"));
    EXPECT_TRUE(log.contains("[Vellumtide] Loaded user preferences (length=3)"));

    std::string limit = repeat("\u00e9", 4000);
    store.savePreferences(limit);
    // Caught by hand, not with EXPECT_THROW, so that the message can be compared too.
    try {
        store.savePreferences(limit + "x");
        FAIL() << "saved 4001 characters";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.localizedDescription(), "Preferences exceed maximum length of 4000 characters");
    }
    EXPECT_THROW(store.savePreferences(""), ValidationError);
    EXPECT_TRUE(log.contains("[Vellumtide] ERROR: Failed to save preferences - Preferences cannot be empty"));
    // Both refused saves left the earlier text in place.
    EXPECT_EQ(suite.stringValue(kKey), limit);

    // Another store sees the last save at once.
    EXPECT_EQ(PromptStorageManager(&suite, std::string(kKey)).loadPreferences(), limit);
}

TEST_F(PromptStorageManagerTest, MissingEmptyOrInvalidTextsLoadAsTheDefaultRules) {
    PromptStorageManager store(&suite, std::string(kKey));
    test::LogCapture log;
    EXPECT_EQ(store.loadPreferences(), PromptStorageManager::defaultPreferences);
    EXPECT_TRUE(log.contains("[Vellumtide] No saved preferences found, using defaults (length=700)"));

    // Written past the store, since savePreferences would throw on an empty text.
    suite.setString(kKey, "");
    EXPECT_EQ(store.loadPreferences(), PromptStorageManager::defaultPreferences);

    std::string huge = repeat("x", 5000);
    suite.setString(kKey, huge);
    EXPECT_EQ(store.loadPreferences(), PromptStorageManager::defaultPreferences);
    EXPECT_TRUE(log.contains("[Vellumtide] Saved preferences invalid (Preferences exceed maximum length of 4000 characters), using defaults"));
    EXPECT_EQ(suite.stringValue(kKey), huge);  // left as stored

    suite.remove(kKey);  // the rules editor's reset
    EXPECT_EQ(store.loadPreferences(), PromptStorageManager::defaultPreferences);
}

TEST_F(PromptStorageManagerTest, MigratesATextFromTheStandardDefaultsOnce) {
    // Must come before the constructor, which does the copying.
    standard.setString(kKey, "old rules");
    test::LogCapture log;
    PromptStorageManager first(&suite, std::string(kKey));
    EXPECT_EQ(suite.stringValue(kKey), "old rules");
    EXPECT_EQ(suite.boolValue(PromptStorageManager::kDidMigrateKey), true);
    EXPECT_EQ(standard.stringValue(kKey), "old rules");  // left in place
    EXPECT_TRUE(log.contains("[Vellumtide] Migrated preferences from standard UserDefaults to App Group (length=9)"));

    // Removed from the suite and changed in the standard defaults: never copied again.
    suite.remove(kKey);
    standard.setString(kKey, "newer rules");
    // The flag set in the suite by the first store stops this one from copying, even though the
    // suite has no text now.
    PromptStorageManager second(&suite, std::string(kKey));
    EXPECT_FALSE(suite.contains(kKey));
    EXPECT_EQ(second.loadPreferences(), PromptStorageManager::defaultPreferences);
}

TEST_F(PromptStorageManagerTest, MigrationKeepsATextAlreadyInTheSuite) {
    standard.setString(kKey, "old rules");
    suite.setString(kKey, "");  // an empty text counts as present
    PromptStorageManager store(&suite, std::string(kKey));
    EXPECT_EQ(suite.stringValue(kKey), "");
    EXPECT_EQ(suite.boolValue(PromptStorageManager::kDidMigrateKey), true);
}

TEST_F(PromptStorageManagerTest, MigrationWithNothingToCopyStillSetsTheFlag) {
    PromptStorageManager store(&suite, std::string(kKey));
    EXPECT_FALSE(suite.contains(kKey));
    // The flag records that the migration ran, not that it found a text.
    EXPECT_EQ(suite.boolValue(PromptStorageManager::kDidMigrateKey), true);
}

TEST_F(PromptStorageManagerTest, TheStandardDefaultsThemselvesAreNeverMigrated) {
    // SetUp leaves this key alone, so a leftover flag would make the check below fail.
    standard.remove(PromptStorageManager::kDidMigrateKey);
    PromptStorageManager store(&standard, std::string(kKey));
    EXPECT_FALSE(standard.contains(PromptStorageManager::kDidMigrateKey));
}

}  // namespace
}  // namespace vt
