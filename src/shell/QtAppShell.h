#pragma once

#include "app/AppShell.h"
#include "shell/SettingsTabSelection.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

class QQmlEngine;

class QWindow;

namespace vt {

class AppHandle;
class TrayIcon;

// The Qt half of the application: the tray icon with its menu, and the three windows (settings,
// wizard, blocked version), all made on one QML engine. Owns the settings tab selection for the
// life of the process. Main thread only; make it after the QApplication.
//
// attach() hands it the services before any window is opened; detach() closes everything that
// uses them (windows, tray, menu controller) and must run before they go.
class QtAppShell final : public QObject, public AppShell {
    Q_OBJECT
public:
    // Linux has no Dock: the policy is recorded (the rules that switch it stay tested) and
    // nothing else happens.
    enum class ActivationPolicy { accessory, regular };

    struct Options {
        // The file of a settings tab's view (tests point it at their own).
        SettingsTabSelection::TabSource tabSource;
        // The wizard's root view; empty for qrc:/Vellumtide/Onboarding/OnboardingView.qml when
        // the module has it.
        QUrl onboardingViewUrl;
        // Whether createMenubar() makes a tray icon (tests of the windows alone say no).
        bool trayIcon = true;
        // How long launch waits for a tray host before it opens the settings window.
        double trayHostWaitSeconds = 10;
        // Run when quitting begins (main() stops answering later starts there).
        std::function<void()> onQuitBegan;
    };

    QtAppShell();
    explicit QtAppShell(Options options);
    ~QtAppShell() override;

    void attach(AppServices& services);
    void detach();

    // AppShell
    void createMenubar(AppServices& services) override;
    void refreshHasNoAccounts() override;
    void openSettings(SettingsTab tab) override;
    void openSettingsUnlessAWindowShows(SettingsTab tab) override;
    void openOnboardingWindow() override;
    void showBlockedVersionWindow(const std::string& reason) override;
    void quitBegan() override;
    void exitApplication() override;

    ActivationPolicy activationPolicy() const { return policy_; }
    SettingsTabSelection& tabSelection() { return selection_; }
    QQmlEngine& engine();
    // The open windows (null when none is open).
    QQuickWindow* settingsWindow() const { return settingsWindow_.data(); }
    QQuickWindow* onboardingWindow() const { return onboardingWindow_.data(); }
    QQuickWindow* blockedVersionWindow() const { return blockedWindow_.data(); }
    TrayIcon* trayIcon() const { return tray_.get(); }

    // Places a window in the middle of the available area of the screen under the pointer (the
    // primary screen when none holds it), inside that area (WindowPlacement). On Wayland the
    // compositor places windows instead; a window too large for the screen is made smaller still.
    static void centerOnMouseScreen(QWindow& window);

private slots:
    // The blocked window's button: the updater's check; the window says what came of it when no
    // download page opened, and disables the button when the feed offers no page at all.
    void checkForUpdates();

private:
    void showOnboardingWindow();
    void handleWindowClosing(QQuickWindow* window);
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    QQuickWindow* makeWindow(const QString& file, const QVariantMap& properties);
    AppServices& services();

    Options options_;
    SettingsTabSelection selection_;
    AppServices* services_ = nullptr;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<AppHandle> handle_;
    std::unique_ptr<TrayIcon> tray_;
    QPointer<QQuickWindow> settingsWindow_;
    QPointer<QQuickWindow> onboardingWindow_;
    QPointer<QQuickWindow> blockedWindow_;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
};

}  // namespace vt
