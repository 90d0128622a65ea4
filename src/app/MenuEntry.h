#pragma once

#include <string>

namespace vt {

// One entry of the tray menu, as the menu controller decides it and the Qt glue draws it. Plain
// data, no Qt (and light enough for headers that moc reads).

// What an entry does when clicked.
enum class MenuCommand {
    none,
    checkForUpdates,      // "Update to version … available"
    openProcessingLog,    // "View Full Log": the Activity tab
    openPromptSettings,   // "Edit Prompt": the Filtering tab
    openSettings,         // "Settings": the General tab
    openAccountSettings,  // "Add Account…" (and a password account's sign-in remedy): the Accounts tab
    sendFeedback,         // "Give Feedback / Report Bug…"
    quit,                 // "Quit Vellumtide"
    reauthorize,          // "Sign In Again…"
    downloadModel,        // "Download Model Again": the model file in place could not be loaded
};

struct MenuEntry {
    bool separator = false;
    std::string text;  // as shown (the glue escapes "&" for the toolkit)
    bool enabled = false;
    bool visible = true;
    int tag = 0;
    MenuCommand command = MenuCommand::none;
    bool detail = false;             // the small second line of a warning section
    std::string symbol;              // a symbol drawn beside the text ("" for none)
    std::string shortcut;            // a key sequence in portable form, "Ctrl+U"
    std::string accessibilityLabel;  // "" when it is the text

    bool operator==(const MenuEntry&) const = default;
};

// Tags that tie the count line and the recent list to the read of the log that fills them.
inline constexpr int kCountLineTag = 998;
inline constexpr int kRecentHeadingTag = 997;
inline constexpr int kRecentPlaceholderTag = 999;
inline constexpr int kViewFullLogTag = 996;

}  // namespace vt
