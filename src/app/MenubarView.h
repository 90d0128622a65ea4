#pragma once

#include "app/MenuEntry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// What the tray icon draws: the envelope and at most one marker (the warning dot before the
// update badge before the count badge).
struct MenubarIconState {
    bool showWarning = false;
    bool showUpdateBadge = false;
    bool showBadge = false;  // the count badge may show (the counter's isEnabled)
    std::int64_t badgeCount = 0;

    enum class Marker { none, warning, update, count };
    Marker marker() const {
        if (showWarning) return Marker::warning;
        if (showUpdateBadge) return Marker::update;
        if (showBadge && badgeCount >= 1) return Marker::count;
        return Marker::none;
    }
    bool operator==(const MenubarIconState&) const = default;
};

// Where the controller's state shows: the Qt glue draws it (tray icon, tooltip, menu, the quit
// alert, the update alert); tests record it. Called on the main thread.
class MenubarView {
public:
    virtual ~MenubarView();
    virtual void showIcon(const MenubarIconState& icon) = 0;
    virtual void showToolTip(const std::string& text) = 0;
    virtual void showMenu(const std::vector<MenuEntry>& menu) = 0;
    // Asks whether to quit; the answer goes to MenubarController::finishQuit.
    virtual void askToQuit() = 0;
    // The update item's check ended without opening the download page: tells the user why, and
    // shows `address` (when not empty) on a line of its own to open by hand. Both hold text of
    // the update feed (a version, an address): show them as plain text. One alert at a time:
    // while one is up, a later message takes its place.
    virtual void showUpdateCheckFailure(const std::string& message, const std::string& address) = 0;
};

}  // namespace vt
