#pragma once

#include <QtGlobal>

#include <string>

namespace vt {

// Whether the application has a graphical desktop session to open its tray icon and windows on.
// Without one the toolkit ends the process with abort() and a core dump (started over SSH, from a
// service); the application says instead, in one log line, that it needs a desktop session, and
// exits with status 1.

// False, with that line logged, when neither DISPLAY nor WAYLAND_DISPLAY nor WAYLAND_SOCKET (a
// Wayland connection the compositor handed over) is set, unless QT_QPA_PLATFORM names a platform
// of its own choosing.
bool hasDesktopSession();

// The toolkit platform main() must ask for, where the toolkit would not find the session by
// itself; empty otherwise. A Wayland connection handed over in WAYLAND_SOCKET alone (no
// WAYLAND_DISPLAY, DISPLAY or QT_QPA_PLATFORM) is "wayland": the toolkit's Wayland client takes
// that connection, but only a named socket makes the toolkit choose Wayland.
std::string platformToRequest();

// Made just before the QApplication, released once it exists: while alive, the toolkit's
// complaint that no platform could be opened (a display that is named but cannot be reached, a
// Wayland session without the toolkit's Wayland platform) ends the process with that line and
// status 1. The toolkit's messages of that time are held back meanwhile and printed as they came
// once the application has started after all. Main thread; one at a time.
class DesktopSessionGuard {
public:
    DesktopSessionGuard();
    ~DesktopSessionGuard();
    DesktopSessionGuard(const DesktopSessionGuard&) = delete;
    DesktopSessionGuard& operator=(const DesktopSessionGuard&) = delete;

    // Restores the toolkit's message handler and prints the held messages.
    void release();

private:
    QtMessageHandler previous_ = nullptr;
    bool released_ = false;
};

}  // namespace vt
