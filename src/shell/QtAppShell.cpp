/*
 * Opens, tracks and closes the application's windows and makes the tray icon, on one QML engine
 * built at first use. Services arrive through attach(), directly or by createMenubar(), and are
 * wrapped in one AppHandle that the settings and onboarding windows receive as a property.
 * makeWindow() loads a window from QML and routes its hiding to handleWindowClosing(), which
 * forgets the settings or onboarding window and resets the activation policy. detach() takes
 * things down in dependency order: tray, windows, handle, then the services pointer.
 */
#include "shell/QtAppShell.h"

#include "app/AppServices.h"
#include "app/ui/AppHandle.h"
#include "platform/InfoKeys.h"
#include "platform/Log.h"
#include "shell/ApplicationStyle.h"
#include "shell/QmlModules.h"
#include "shell/TrayIcon.h"
#include "shell/WindowPlacement.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <stdexcept>

namespace vt {

namespace {

constexpr const char* kQtAppShellTag = "Vellumtide";

// The same resource has two spellings: QFile wants ":/...", a QML URL "qrc:/...", hence the "qrc"
// put in front. When the file is absent the URL is empty.
QUrl defaultOnboardingViewUrl() {
    const QString path = QStringLiteral(":/Vellumtide/Onboarding/OnboardingView.qml");
    return QFile::exists(path) ? QUrl(QStringLiteral("qrc") + path) : QUrl();
}

QString installedVersion() {
    std::optional<std::string> version = infoString("CFBundleShortVersionString");
    if (!version || version->empty()) return QStringLiteral("Unknown");
    return QString::fromStdString(*version);
}

bool isWayland() { return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")); }

void bringToFront(QQuickWindow& window) {
    window.show();
    window.raise();
    window.requestActivate();
}

}  // namespace

QtAppShell::QtAppShell() : QtAppShell(Options{}) {}

// selection_ copies the tab source out of options_, so options_ must stay declared before it:
// members are initialised in declaration order.
QtAppShell::QtAppShell(Options options) : options_(std::move(options)), selection_(options_.tabSource) {
    if (options_.onboardingViewUrl.isEmpty()) options_.onboardingViewUrl = defaultOnboardingViewUrl();
}

QtAppShell::~QtAppShell() { detach(); }

QQmlEngine& QtAppShell::engine() {
    if (!engine_) {
        engine_ = std::make_unique<QQmlEngine>();
        prepareQmlEngine(*engine_);
    }
    return *engine_;
}

AppServices& QtAppShell::services() {
    if (!services_) throw std::logic_error("QtAppShell: no services attached");
    return *services_;
}

void QtAppShell::attach(AppServices& services) {
    if (services_ == &services) return;
    services_ = &services;
    handle_ = std::make_unique<AppHandle>(services);
}

void QtAppShell::detach() {
    // The tray goes first: it holds a reference to the services, and its alerts are made through
    // makeWindow() on this shell's engine.
    tray_.reset();
    for (QPointer<QQuickWindow>* window : {&settingsWindow_, &onboardingWindow_, &blockedWindow_}) {
        if (QQuickWindow* w = window->data()) {
            *window = nullptr;
            // Its hiding on the way out is no closing by the user.
            w->disconnect(this);
            // Deleted at once, not by deleteLater(), because the handle its QML may have been
            // given is destroyed a few lines below.
            delete w;
        }
    }
    handle_.reset();
    services_ = nullptr;
}

void QtAppShell::createMenubar(AppServices& services) {
    attach(services);
    if (!options_.trayIcon || tray_) return;
    TrayIcon::Options trayOptions;
    trayOptions.hostWaitSeconds = options_.trayHostWaitSeconds;
    trayOptions.makeWindow = [this](const QString& file, const QVariantMap& properties) {
        return makeWindow(file, properties);
    };
    tray_ = std::make_unique<TrayIcon>(services, trayOptions);
    tray_->start();
}

void QtAppShell::refreshHasNoAccounts() {
    if (tray_) tray_->refreshHasNoAccounts();
}

// Returns null when the QML fails to load or its root is no window, so callers must test for it.
// The properties are set before the component completes, so its bindings see them from the start.
QQuickWindow* QtAppShell::makeWindow(const QString& file, const QVariantMap& properties) {
    QQmlComponent component(&engine(), QUrl(QStringLiteral("qrc:/Vellumtide/App/") + file));
    QObject* object = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        delete object;
        logLine(kQtAppShellTag, "ERROR: Could not make the window %@: %@", file.toStdString(),
                component.errorString().toStdString());
        return nullptr;
    }
    // From here C++ decides when the window dies; the QML engine's garbage collector must not take
    // it while it is in use.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    followApplicationPalette(*window);
    // A window that was closed is hidden (the blocked window refuses to close and stays).
    connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
        if (!visible) handleWindowClosing(window);
    });
    return window;
}

void QtAppShell::openSettings(SettingsTab tab) {
    if (!services_ || !services_->counter()) return;
    // Set before the window is made, so that it is built with this tab selected.
    selection_.setSelectedTab(tab);
    if (QQuickWindow* old = settingsWindow_.data()) {
        // Every opening starts the tab views afresh.
        old->close();
        // Closing a visible window runs the visibleChanged handler, which has then already
        // forgotten it, so this call matches nothing and returns. It does the work itself when the
        // window was hidden already. `old` is still valid here because deleteLater() waits for the
        // event loop.
        handleWindowClosing(old);
    }
    QQuickWindow* window = makeWindow(QStringLiteral("SettingsWindow.qml"),
                                      {{QStringLiteral("app"), QVariant::fromValue(handle_.get())},
                                       {QStringLiteral("selection"), QVariant::fromValue(&selection_)},
                                       {QStringLiteral("ready"), services_->counter() != nullptr}});
    if (!window) return;
    settingsWindow_ = window;
    centerOnMouseScreen(*window);
    setActivationPolicy(ActivationPolicy::regular);
    bringToFront(*window);
}

void QtAppShell::openSettingsUnlessAWindowShows(SettingsTab tab) {
    for (QQuickWindow* window : {settingsWindow_.data(), onboardingWindow_.data(), blockedWindow_.data()}) {
        if (window && window->isVisible()) {
            logLine(kQtAppShellTag, "A window of Vellumtide is showing, the settings window stays closed");
            return;
        }
    }
    logLine(kQtAppShellTag, "Opening the settings window");
    openSettings(tab);
}

void QtAppShell::openOnboardingWindow() {
    setActivationPolicy(ActivationPolicy::regular);
    // Queued, so the window is made in a later turn of the event loop. showOnboardingWindow()
    // tests the services there because detach() may have run in between.
    QMetaObject::invokeMethod(this, [this] { showOnboardingWindow(); }, Qt::QueuedConnection);
}

void QtAppShell::showOnboardingWindow() {
    if (!services_) return;
    if (QQuickWindow* window = onboardingWindow_.data(); window && window->isVisible()) {
        window->raise();
        window->requestActivate();
        return;
    }
    QQuickWindow* window = makeWindow(QStringLiteral("OnboardingWindow.qml"),
                                      {{QStringLiteral("app"), QVariant::fromValue(handle_.get())},
                                       {QStringLiteral("viewUrl"), options_.onboardingViewUrl}});
    if (!window) return;
    // The old window is replaced only once the new one exists, so a failed load leaves it in
    // place. Disconnecting first keeps its deletion from reaching handleWindowClosing().
    if (QQuickWindow* previous = onboardingWindow_.data()) {
        previous->disconnect(this);
        previous->deleteLater();
    }
    centerOnMouseScreen(*window);
    onboardingWindow_ = window;
    bringToFront(*window);
}

void QtAppShell::showBlockedVersionWindow(const std::string& reason) {
    if (QQuickWindow* window = blockedWindow_.data(); window && window->isVisible()) return;
    setActivationPolicy(ActivationPolicy::regular);
    QQuickWindow* window = makeWindow(QStringLiteral("BlockedVersionWindow.qml"),
                                      {{QStringLiteral("reason"), QString::fromStdString(reason)},
                                       {QStringLiteral("currentVersion"), installedVersion()}});
    if (!window) return;
    // downloadTapped() is declared in QML, so C++ has no member pointer for it and the connection
    // is made by name at run time.
    connect(window, SIGNAL(downloadTapped()), this, SLOT(checkForUpdates()));
    if (QQuickWindow* previous = blockedWindow_.data()) {
        previous->disconnect(this);
        previous->deleteLater();
    }
    // The window's own centring: the middle of the primary screen.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        WindowPlacement::place(*window, *screen, isWayland());
    blockedWindow_ = window;
    bringToFront(*window);
}

void QtAppShell::checkForUpdates() {
    // The callback may run after the window is gone, so it holds a QPointer and tests it first. A
    // press is ignored while `checking` is true, which keeps a window to one check at a time, and
    // once `downloadOffered` is false.
    QPointer<QQuickWindow> window = blockedWindow_;
    if (!services_ || !window || window->property("checking").toBool() || !window->property("downloadOffered").toBool())
        return;
    // The button is the window's only control: what comes of it shows there, not in the log alone.
    window->setProperty("checking", true);
    window->setProperty("downloadMessage", QStringLiteral("Looking for the download page\u2026"));
    services_->checkForUpdates([window](const UpdateCheckResult& result) {
        if (!window) return;
        window->setProperty("checking", false);
        // A feed without a page to open answers every press alike: the button stops offering one.
        if (result.nothingToOpen) window->setProperty("downloadOffered", false);
        // The address to open by hand on a line of its own.
        window->setProperty("downloadMessage", QString::fromStdString(result.address.empty() ? result.message
                                                                                             : result.message + "\n" + result.address));
    });
}

void QtAppShell::quitBegan() {
    if (options_.onQuitBegan) options_.onQuitBegan();
}

void QtAppShell::exitApplication() { QCoreApplication::exit(0); }

void QtAppShell::handleWindowClosing(QQuickWindow* window) {
    const bool isSettings = window == settingsWindow_.data();
    const bool isOnboarding = window == onboardingWindow_.data();
    // makeWindow() connects each window here, so the blocked window and the tray's alerts arrive
    // too; they match neither pointer and leave the policy alone.
    if (!isSettings && !isOnboarding) return;
    // A closed window is forgotten and its views go with it (the tab's and the wizard's
    // controllers end when their views are destroyed).
    if (isSettings) settingsWindow_ = nullptr;
    if (isOnboarding) onboardingWindow_ = nullptr;
    window->disconnect(this);
    // Deferred, since this can run inside the window's own visibleChanged signal.
    window->deleteLater();
    // The policy drops to accessory with the last of these two windows: closing the settings while
    // the wizard is visible leaves it regular.
    if (QQuickWindow* settings = settingsWindow_.data(); settings && settings->isVisible()) return;
    if (QQuickWindow* onboarding = onboardingWindow_.data(); onboarding && onboarding->isVisible()) return;
    setActivationPolicy(ActivationPolicy::accessory);
}

void QtAppShell::centerOnMouseScreen(QWindow& window) {
    // Wayland has no pointer position to read: the compositor places the window, on a screen of
    // its choosing, which the primary one stands for in the window's size.
    QScreen* screen = isWayland() ? nullptr : QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    WindowPlacement::place(window, *screen, isWayland());
}

}  // namespace vt
