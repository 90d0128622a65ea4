#pragma once

#include "app/SettingsTab.h"

#include <string>

namespace vt {

class AppServices;

// What the application's logic (AppDelegate) asks of its windows and its tray icon. The Qt half
// implements it (the tray, the menu controller's glue, the three windows); the logic's tests
// stand in a recorder. Main thread only; every call returns at once.
class AppShell {
public:
    virtual ~AppShell();

    // Launch step 2: make the tray item and its menu controller over `services` (the counter
    // exists, the agent is built). Called once.
    virtual void createMenubar(AppServices& services) = 0;
    // The menu controller re-reads whether any account exists (each agent start asks for it).
    virtual void refreshHasNoAccounts() = 0;

    // (Re)builds and shows the settings window on `tab`.
    virtual void openSettings(SettingsTab tab) = 0;
    // The same, unless one of the application's windows (settings, wizard, blocked version) is
    // showing.
    virtual void openSettingsUnlessAWindowShows(SettingsTab tab) = 0;
    // Shows the wizard's window on a later turn of the main loop (fronts it when visible).
    virtual void openOnboardingWindow() = 0;
    // Shows the blocked-version window with the feed's reason (one window however often asked).
    virtual void showBlockedVersionWindow(const std::string& reason) = 0;

    // Quitting has begun (the first quit request): from now on nothing is taken that the quit
    // would drop, such as a later start's request to open the settings window.
    virtual void quitBegan() {}
    // Ends the main loop: the last step of quitting, after the "app_quit" event went out.
    virtual void exitApplication() = 0;
};

}  // namespace vt
