#include "app/ApplicationInfo.h"

#include "platform/InfoKeys.h"

#include <QtGlobal>

namespace vt {

std::string applicationVersionLine() {
    return "Vellumtide " + infoValue("CFBundleShortVersionString") + " (" + infoValue("CFBundleVersion") + ")";
}

std::string desktopId() { return VT_DESKTOP_ID; }

}  // namespace vt
