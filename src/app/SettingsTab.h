#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The five tabs of the settings window, in toolbar order; the raw values are 0 to 4.
enum class SettingsTab { general = 0, filtering = 1, accounts = 2, model = 3, activity = 4 };

inline constexpr std::array<SettingsTab, 5> kAllSettingsTabs{SettingsTab::general, SettingsTab::filtering,
                                                              SettingsTab::accounts, SettingsTab::model,
                                                              SettingsTab::activity};

int rawValue(SettingsTab tab);
// The tab of a raw value; nullopt for anything but 0 to 4.
std::optional<SettingsTab> settingsTabFromRawValue(int raw);
// "General", "Filtering", "Accounts", "Model", "Activity".
std::string_view title(SettingsTab tab);
// The symbol shown in the toolbar: "gearshape", "line.3.horizontal.decrease.circle", "at", "cpu",
// "list.bullet.rectangle" (the symbol files of the UI carry these names).
std::string_view symbolName(SettingsTab tab);
// "settings." followed by the title.
std::string toolbarItemIdentifier(SettingsTab tab);

}  // namespace vt
