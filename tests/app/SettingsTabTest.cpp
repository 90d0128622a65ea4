/*
 * Checks the settings tabs against a table of their order, raw values, titles, symbols and toolbar
 * identifiers, and the way back from raw value to tab. A tab that is added, moved or renamed needs
 * its row changed too.
 */
#include "app/SettingsTab.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(SettingsTab, CasesInToolbarOrderWithTheirTextsAndSymbols) {
    struct Row {
        SettingsTab tab;
        int raw;
        const char* title;
        const char* symbol;
    };
    const Row rows[] = {
        {SettingsTab::general, 0, "General", "gearshape"},
        {SettingsTab::filtering, 1, "Filtering", "line.3.horizontal.decrease.circle"},
        {SettingsTab::accounts, 2, "Accounts", "at"},
        {SettingsTab::model, 3, "Model", "cpu"},
        {SettingsTab::activity, 4, "Activity", "list.bullet.rectangle"},
    };
    // Stops the test on a mismatch, because the loop indexes both lists by the row count.
    ASSERT_EQ(std::size(rows), kAllSettingsTabs.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(kAllSettingsTabs[i], row.tab);
        EXPECT_EQ(rawValue(row.tab), row.raw);
        EXPECT_EQ(settingsTabFromRawValue(row.raw), row.tab);
        EXPECT_EQ(title(row.tab), row.title);
        EXPECT_EQ(symbolName(row.tab), row.symbol);
        EXPECT_EQ(toolbarItemIdentifier(row.tab), std::string("settings.") + row.title);
    }
    // The numbers just outside 0 to 4 give no tab.
    EXPECT_EQ(settingsTabFromRawValue(-1), std::nullopt);
    EXPECT_EQ(settingsTabFromRawValue(5), std::nullopt);
}

}  // namespace
}  // namespace vt
