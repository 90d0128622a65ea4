/*
 * Supplies the texts the executable prints about itself, and its desktop id.
 */
#include "app/ApplicationInfo.h"

#include "platform/InfoKeys.h"

namespace vt {

// The short version comes first and the build version in brackets, both looked up on each call.
std::string applicationVersionLine() {
    return "Vellumtide " + infoValue("CFBundleShortVersionString") + " (" + infoValue("CFBundleVersion") + ")";
}

std::string applicationUsage() {
    return "Usage: vellumtide [--version | --help]\n"
           "Keeps your IMAP inboxes free of noise, from the system tray. Started again while it runs, it\n"
           "opens the settings window of the one that runs.\n"
           "\n"
           "  --version  print the version and exit\n"
           "  --help     print this help and exit\n"
           "\n"
           "It needs a graphical desktop session (DISPLAY, WAYLAND_DISPLAY or WAYLAND_SOCKET).\n";
}

// VT_DESKTOP_ID is substituted at compile time, so the id cannot change at run time.
std::string desktopId() { return VT_DESKTOP_ID; }

}  // namespace vt
