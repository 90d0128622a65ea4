#pragma once

#include "app/MenubarView.h"
#include "platform/Scheduler.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vt {

class AppServices;
class MenubarController;

// The tray item: a QSystemTrayIcon with a QMenu, drawn from the menu controller's state (the
// controller decides, this only shows). The menu is rebuilt on every change and when it opens
// (some tray hosts announce the opening late or never); a left click opens it too.
//
// Without a tray host at start (autostart before the panel, a desktop without one), it looks for
// one every second and shows the icon as soon as one appears; when none has come after
// `hostWaitSeconds`, it opens the settings window unless a window of the application shows
// already (the wizard at a first start), so the running application is never invisible.
//
// Its two alerts, the quit confirmation and the update item's failure, are windows of the
// application's own (AlertWindow.qml), made by `makeWindow`. Main thread only.
class TrayIcon final : public QObject, public MenubarView {
    Q_OBJECT
public:
    struct Options {
        double hostWaitSeconds = 10;
        // Makes a window from a QML file of the application's module with its initial
        // properties (null when it could not); the shell's, on its engine.
        std::function<QQuickWindow*(const QString& file, const QVariantMap& properties)> makeWindow;
    };

    TrayIcon(AppServices& services, Options options);
    ~TrayIcon() override;

    void start();
    void refreshHasNoAccounts();

    MenubarController& controller() { return *controller_; }
    QSystemTrayIcon& systemTrayIcon() { return *tray_; }
    QMenu& menu() { return *menu_; }
    // The quit confirmation while it is open.
    QQuickWindow* quitAlert() const { return quitAlert_.data(); }
    // The alert that tells why the update item opened no download page, while it is open.
    QQuickWindow* updateAlert() const { return updateAlert_.data(); }
    bool isShown() const { return shown_; }
    // Whether the toolkit published the icon as a StatusNotifierItem (the panel draws the menu).
    bool exportsMenuOverDBus() const { return exportsMenuOverDBus_; }

    // MenubarView
    void showIcon(const MenubarIconState& icon) override;
    void showToolTip(const std::string& text) override;
    void showMenu(const std::vector<MenuEntry>& menu) override;
    void askToQuit() override;
    void showUpdateCheckFailure(const std::string& message, const std::string& address) override;

private slots:
    void quitAnswered(bool confirmed, bool dontAskAgain);

private:
    QQuickWindow* makeAlert(const QVariantMap& properties);
    void redrawIcon();
    void waitForTrayHost();
    // Reads again how the icon was published, and gives every entry its text anew when that changed.
    void followPublication();
    void applyEntry(QAction& action, const MenuEntry& entry);

    AppServices& services_;
    Options options_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::vector<MenuEntry> shownEntries_;
    QList<QAction*> actions_;
    MenubarIconState icon_;
    QPointer<QQuickWindow> quitAlert_;
    QPointer<QQuickWindow> updateAlert_;
    bool shown_ = false;
    bool exportsMenuOverDBus_ = false;
    Scheduler::Handle hostPoll_;
    Scheduler::Handle hostDeadline_;
    // Last: it calls back into the members above until it goes.
    std::unique_ptr<MenubarController> controller_;
};

// The text to give a menu item so that it is shown as it is, with no mnemonic:
// - drawn by the toolkit (an XEmbed tray), every "&" is doubled;
// - exported to the panel over com.canonical.dbusmenu (a StatusNotifierItem), where the panel
//   takes "_" as the mnemonic mark and "__" for one underscore, every "_" is doubled; the toolkit
//   turns the first "&" of the text into "_" on its way out, so that one alone is doubled.
QString menuText(const std::string& text, bool exportedOverDBus);

}  // namespace vt
