/*
 * Maps each settings tab to its number, title, symbol and toolbar identifier. A tab's number is
 * also its index in kAllSettingsTabs, so the enum values and the order of that array must agree.
 */
#include "app/SettingsTab.h"

namespace vt {

int rawValue(SettingsTab tab) { return static_cast<int>(tab); }

std::optional<SettingsTab> settingsTabFromRawValue(int raw) {
    if (raw < 0 || raw >= static_cast<int>(kAllSettingsTabs.size())) return std::nullopt;
    return kAllSettingsTabs[static_cast<std::size_t>(raw)];
}

std::string_view title(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return "General";
    case SettingsTab::filtering: return "Filtering";
    case SettingsTab::accounts: return "Accounts";
    case SettingsTab::model: return "Model";
    case SettingsTab::activity: return "Activity";
    }
    // Reached only by a value that is no enumerator, such as one made by a cast.
    return "General";
}

std::string_view symbolName(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return "gearshape";
    case SettingsTab::filtering: return "line.3.horizontal.decrease.circle";
    case SettingsTab::accounts: return "at";
    case SettingsTab::model: return "cpu";
    case SettingsTab::activity: return "list.bullet.rectangle";
    }
    return "gearshape";
}

// Built from the title, for example "settings.Model", so changing a title changes the identifier
// too.
std::string toolbarItemIdentifier(SettingsTab tab) { return "settings." + std::string(title(tab)); }

}  // namespace vt
