#pragma once

#include "fixtures/TestSupport.h"

#include <QDBusConnection>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <string>
#include <vector>

namespace vt::test {

// A tray host on the test's private session bus: a StatusNotifierWatcher (its own process,
// stopped by its pid) that makes Qt publish its tray icon and export the icon's menu, and a
// reader of that menu as a desktop's panel reads it (com.canonical.dbusmenu). Make it before the
// QApplication: it points DBUS_SESSION_BUS_ADDRESS at the private bus. The reading calls wait
// for their answers while running the Qt event loop, so the application in this same process
// goes on answering.
class TrayHost {
public:
    // One entry of the exported menu.
    struct MenuItem {
        int id = 0;
        bool separator = false;
        QString label;
        bool enabled = true;
        bool visible = true;
        QString toggleType;
    };

    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The service of the first item that registered; waits for it (empty after the timeout).
    QString itemService(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The item's ToolTip title, read from its StatusNotifierItem properties.
    QString toolTip();
    // The item's IconPixmap, the pictures a panel that draws pixmaps takes, one per size offered.
    std::vector<QImage> iconPixmaps();
    // The top level of the exported menu, in order (the panel's AboutToShow is sent first).
    std::vector<MenuItem> menu();
    // Sends "clicked" for the entry with this label; false when there is none.
    bool click(const QString& label);

private:
    QVariant itemProperty(const QString& name);
    QString menuPath();

    TempDir dir_{"tray-host"};
    ScopedEnv bus_;
    Subprocess watcher_;
    QDBusConnection reader_;
};

}  // namespace vt::test
