// The tray menu as data: order, texts, counts and warning sections for a table of states and
// processing-log fixtures.
#include "app/MenubarMenu.h"
#include "records/ProcessingLogEntry.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vt {
namespace {

// Checks the tray menu as plain data, with no window and no controller. A log fixture is condensed
// by summarizeArchived, buildMenu joins the summary with a state, and layout turns the result into
// text that is compared line by line with the expected menu. The moment is passed in and fixed, so
// ages can be tested to the second. What the text form leaves out, such as commands, shortcuts and
// accessible names, has a test of its own, and so has the shortening of subjects.
const Date kNow = Date::fromTimeIntervalSince1970(1'800'000'000);

// The age is subtracted from the fixed moment, so 86400 means exactly one day ago and a negative
// age puts the entry in the future.
ProcessingLogEntry entry(std::string subject, bool archived, double ageSeconds) {
    return ProcessingLogEntry::make(UUID::random(), kNow.addingTimeInterval(-ageSeconds), std::nullopt,
                                    "sender@example.com", {}, std::move(subject), "body", archived, "reason", false,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// An archive decision whose move failed, as the log stores it.
ProcessingLogEntry failedMove(std::string subject, double ageSeconds) {
    // The entry still says it was archived, because that was the decision. The error flag alone
    // tells it from a successful move, so counting by the decision would include it.
    ProcessingLogEntry e = entry(std::move(subject), true, ageSeconds);
    e.errorOccurred = true;
    e.errorMessage = "Move failed: [TRYCREATE] Mailbox doesn't exist: Archive";
    return e;
}

// One line per entry: "---" for a separator, else the text with markers: [off] disabled,
// [hidden], [small] a detail line, and the tag when it has one.
std::string layout(const std::vector<MenuEntry>& menu) {
    std::ostringstream out;
    for (const MenuEntry& e : menu) {
        // A separator ends here, so its other fields are not compared. The remaining markers
        // appear just when a field differs from an ordinary entry: enabled, visible, not a detail
        // line, and tag 0.
        if (e.separator) {
            out << "---\n";
            continue;
        }
        out << e.text;
        if (!e.enabled) out << " [off]";
        if (!e.visible) out << " [hidden]";
        if (e.detail) out << " [small]";
        if (e.tag) out << " #" << e.tag;
        out << "\n";
    }
    return out.str();
}

// The part that ends nearly all expected menus. Feedback is disabled in it because a default state
// has no form to open; the row with a form spells out its own ending.
const std::string kCommands =
    "View Full Log #996\n"
    "---\n"
    "Edit Prompt\n"
    "Settings\n"
    "Give Feedback / Report Bug\u2026 [off]\n"
    "---\n"
    "Quit Vellumtide\n";

struct MenuCase {
    std::string name;
    MenubarState state;
    std::optional<std::vector<ProcessingLogEntry>> log;  // nullopt: not read yet
    std::string expected;
};

TEST(MenubarMenu, OrderTextsAndCountsForEachState) {
    const UUID google = UUID::random(), password = UUID::random();
    MenubarState everything;
    everything.isUpdateAvailable = true;
    everything.latestVersion = "2.1.0";
    everything.isModelMissing = true;
    // The share is cut down and not rounded: 0.999 gives "99%", so the menu does not claim 100%
    // for a download that is still running.
    everything.modelDownloadProgress = 0.999;
    everything.hasNoAccounts = true;
    // The order matters, because the last entry picks the remedy. Here it is the Google account,
    // giving "Sign In Again"; passwordSignIn holds the same two the other way round and gets "Open
    // Account Settings".
    everything.signInRequired = {{password, false}, {google, true}};
    MenubarState passwordSignIn;
    passwordSignIn.signInRequired = {{google, true}, {password, false}};
    MenubarState updateWithoutVersion;
    updateWithoutVersion.isUpdateAvailable = true;
    MenubarState failedModel;
    // Missing with no progress set: the detail line then says that processing is paused, in the
    // place where a percentage would stand.
    failedModel.isModelMissing = true;
    MenubarState feedbackForm;
    feedbackForm.canSendFeedback = true;
    MenubarState unusableModel;
    unusableModel.isModelMissing = true;
    // Both flags are needed for this state. The second one changes the title and adds the item
    // that downloads the model again.
    unusableModel.modelCouldNotLoad = true;
    // Two accounts whose servers refused to make their archive folders, one of them in the
    // same words as a third's.
    const std::string courier = "The server refused to create \"INBOX.Archive\": Invalid mailbox name.";
    MenubarState noArchiveFolder;
    // Three accounts give two detail lines: the third repeats the first one's words, and equal
    // messages are shown once, at the place of the first.
    noArchiveFolder.archiveFolderMissing = {{google, courier},
                                            {password, "The server refused to create \"Archive\": [NOPERM] Permission denied"},
                                            {UUID::random(), courier}};
    // With both needs present, the sign-in section comes before the archive folder section, and
    // each keeps its own settings item.
    MenubarState noArchiveFolderAndSignIn = noArchiveFolder;
    noArchiveFolderAndSignIn.signInRequired = {{password, false}};
    const std::string noArchiveFolderSection =
        "\u26A0\uFE0F No Archive Folder [off]\n"
        "   The server refused to create \"INBOX.Archive\": Invalid mailbox name. [off] [small]\n"
        "   The server refused to create \"Archive\": [NOPERM] Permission denied [off] [small]\n"
        "Open Account Settings\u2026\n---\n";

    std::vector<ProcessingLogEntry> sixArchived;
    // Ages run from 0 to 300 seconds in steps of 60, so the list is newest first. The fixtures put
    // their entries in the order in which the menu is expected to list them.
    for (int i = 0; i < 6; ++i) sixArchived.push_back(entry("Archived " + std::to_string(i), true, 60.0 * i));
    const std::string fiftyOne(51, 'x');

    // A log not yet read and an empty log are different: the first shows "Loading" for count and
    // list, the second a count of 0, a hidden list heading and a placeholder. The day's limit is
    // inclusive: an age of 86400 seconds counts and 86401 does not. An entry from the future is
    // left out of the count but still listed, and a failed move is left out of both.
    const std::vector<MenuCase> cases = {
        {"before the first read", {}, std::nullopt,
         "Loading\u2026 [off] #998\n---\nLast 5 archived emails [off] #997\nLoading\u2026 [off] #999\n" + kCommands},
        {"no entries", {}, std::vector<ProcessingLogEntry>{},
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"one archived, one kept", {}, std::vector<ProcessingLogEntry>{entry("Kept", false, 10), entry("Sale", true, 20)},
         "1 email archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] #997\n  Sale [off]\n" +
             kCommands},
        {"failed moves are not archived",
         {},
         std::vector<ProcessingLogEntry>{failedMove("Failed move", 5), entry("Sale", true, 10), failedMove("Another", 20)},
         "1 email archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] #997\n  Sale [off]\n" +
             kCommands},
        {"only failed moves", {}, std::vector<ProcessingLogEntry>{failedMove("Failed move", 5), failedMove("Another", 20)},
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"the count keeps to 24 hours, the list does not",
         {},
         std::vector<ProcessingLogEntry>{entry("Exactly a day", true, 86400), entry("A day and a second", true, 86401)},
         "1 email archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] #997\n"
         "  Exactly a day [off]\n  A day and a second [off]\n" + kCommands},
        {"entries stamped after now are not of the last 24 hours, and are still listed",
         {},
         std::vector<ProcessingLogEntry>{entry("Three days ahead", true, -3 * 86400.0), entry("A second ahead", true, -1),
                                         entry("Just now", true, 0)},
         "1 email archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] #997\n"
         "  Three days ahead [off]\n  A second ahead [off]\n  Just now [off]\n" + kCommands},
        {"five newest of six, and a long subject", {},
         [&] {
             // Both insertions go to the front, so the 50-character subject ends up first and the
             // 51-character one second. That makes 8 archived entries, of which the list shows
             // five: these two and Archived 0 to 2. The first subject stays whole, the second is
             // cut to 50 characters and gets dots.
             auto log = sixArchived;
             log.insert(log.begin(), entry(fiftyOne, true, 1));
             log.insert(log.begin(), entry(std::string(50, 'y'), true, 0));
             return log;
         }(),
         "8 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] #997\n  " +
             std::string(50, 'y') + " [off]\n  " + std::string(50, 'x') +
             "... [off]\n  Archived 0 [off]\n  Archived 1 [off]\n  Archived 2 [off]\n" + kCommands},
        {"every warning and the update", everything, std::vector<ProcessingLogEntry>{},
         "Update to version 2.1.0 available\n---\n"
         "\u26A0\uFE0F AI Model Not Ready [off]\n   Downloading\u2026 99% [off] [small]\n---\n"
         "\u26A0\uFE0F No Email Account Connected [off]\n   Connect an account to start filtering [off] [small]\n"
         "Add Account\u2026\n---\n"
         "\u26A0\uFE0F Account Sign-In Required [off]\n   Email monitoring is paused [off] [small]\nSign In Again\u2026\n---\n"
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"a password account failed last", passwordSignIn, std::vector<ProcessingLogEntry>{},
         "\u26A0\uFE0F Account Sign-In Required [off]\n   Email monitoring is paused [off] [small]\n"
         "Open Account Settings\u2026\n---\n"
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"an update without a version has no item", updateWithoutVersion, std::vector<ProcessingLogEntry>{},
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"a model that is not downloading", failedModel, std::vector<ProcessingLogEntry>{},
         "\u26A0\uFE0F AI Model Not Ready [off]\n   Email processing is paused [off] [small]\n---\n"
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"a model file that could not be loaded", unusableModel, std::vector<ProcessingLogEntry>{},
         "\u26A0\uFE0F AI Model Could Not Be Loaded [off]\n   Email processing is paused [off] [small]\n"
         "Download Model Again\n---\n"
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"no archive folder", noArchiveFolder, std::vector<ProcessingLogEntry>{failedMove("Failed move", 5)},
         noArchiveFolderSection +
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"no archive folder after a sign-in need", noArchiveFolderAndSignIn, std::vector<ProcessingLogEntry>{},
         "\u26A0\uFE0F Account Sign-In Required [off]\n   Email monitoring is paused [off] [small]\n"
         "Open Account Settings\u2026\n---\n" + noArchiveFolderSection +
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\n" + kCommands},
        {"a feedback form to open", feedbackForm, std::vector<ProcessingLogEntry>{},
         "0 emails archived in the last 24 hours [off] #998\n---\nLast 5 archived emails [off] [hidden] #997\n"
         "No emails archived yet [off]\nView Full Log #996\n---\nEdit Prompt\nSettings\n"
         "Give Feedback / Report Bug\u2026\n---\nQuit Vellumtide\n"},
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ArchivedSummary> summary;
        // Without a log the summary stays empty, and buildMenu shows its loading texts for that.
        if (c.log) summary = summarizeArchived(*c.log, kNow);
        EXPECT_EQ(layout(buildMenu(c.state, summary)), c.expected);
    }
}

TEST(MenubarMenu, ItemsCarryTheirCommandsShortcutAndAccessibleNames) {
    MenubarState state;
    state.isUpdateAvailable = true;
    state.latestVersion = "3.0";
    state.hasNoAccounts = true;
    auto menu = buildMenu(state, summarizeArchived({entry("A & B", true, 5)}, kNow));
    // The lambda holds the menu by reference, so after the menu is rebuilt below it searches the
    // new one. A missing text is reported as a failure and gives a default entry, which lets the
    // remaining checks run on.
    auto find = [&](const std::string& text) {
        for (const MenuEntry& e : menu)
            if (e.text == text) return e;
        ADD_FAILURE() << "no entry " << text;
        return MenuEntry{};
    };
    EXPECT_EQ(find("Update to version 3.0 available").command, MenuCommand::checkForUpdates);
    EXPECT_EQ(find("Update to version 3.0 available").shortcut, "Ctrl+U");
    EXPECT_EQ(find("Update to version 3.0 available").symbol, "arrow.down.circle");
    EXPECT_EQ(find("Add Account\u2026").command, MenuCommand::openAccountSettings);
    // The menu is built from a snapshot of the state, so changing the flags has no effect until
    // buildMenu is called again.
    state.isModelMissing = state.modelCouldNotLoad = true;
    menu = buildMenu(state, summarizeArchived({entry("A & B", true, 5)}, kNow));
    EXPECT_EQ(find("Download Model Again").command, MenuCommand::downloadModel);
    EXPECT_EQ(find("View Full Log").command, MenuCommand::openProcessingLog);
    EXPECT_EQ(find("Edit Prompt").command, MenuCommand::openPromptSettings);
    EXPECT_EQ(find("Settings").command, MenuCommand::openSettings);
    EXPECT_EQ(find("Give Feedback / Report Bug\u2026").command, MenuCommand::sendFeedback);
    EXPECT_EQ(find("Quit Vellumtide").command, MenuCommand::quit);
    // The spoken name drops the indentation and adds what happened to the message. The ampersand
    // stays single in this data, although Qt menus read one as a shortcut mark.
    EXPECT_EQ(find("  A & B").accessibilityLabel, "A & B, Archived");
    // Archived subjects are there to be read; choosing one triggers nothing.
    EXPECT_EQ(find("  A & B").command, MenuCommand::none);
    // Only the update item has a key equivalent.
    int shortcuts = 0;
    for (const MenuEntry& e : menu) shortcuts += e.shortcut.empty() ? 0 : 1;
    EXPECT_EQ(shortcuts, 1);
}

TEST(MenubarMenu, SubjectsAreCutByCharactersNotBytes) {
    // 51 user-perceived characters, each "e" with a combining acute accent (three bytes).
    std::string accented;
    // That makes 153 bytes and 102 code points for 51 characters. A cut at 50 bytes would fall
    // inside an accent and leave broken UTF-8, and a cut at 50 code points would keep just 25
    // characters.
    for (int i = 0; i < 51; ++i) accented += "e\u0301";
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "e\u0301";
    EXPECT_EQ(menuSubject(accented), fifty + "...");
    // Exactly 50 characters is still within the limit, so nothing is cut and no dots are added.
    EXPECT_EQ(menuSubject(fifty), fifty);
    EXPECT_EQ(archivedCountText(1), "1 email archived in the last 24 hours");
    // Zero takes the plural, so the singular wording is for exactly 1.
    EXPECT_EQ(archivedCountText(0), "0 emails archived in the last 24 hours");
}

}  // namespace
}  // namespace vt
