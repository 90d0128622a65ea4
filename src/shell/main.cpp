// The process entry: --version and --help without a display; a desktop session to run in (else
// one line and status 1), one instance per user, the Qt application that lives on in the tray
// when its last window closes and gives every window the application's icon, the application
// delegate over the tray and the windows, and the quit path for the tray's Quit, SIGTERM/SIGINT/
// SIGHUP and the end of the desktop session alike.
#include "app/ApplicationInfo.h"
#include "app/DesktopColorScheme.h"
#include "app/QtMainThread.h"
#include "app/QtScheduler.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"
#include "app/ui/Appearance.h"
#include "shell/AppDelegate.h"
#include "shell/ApplicationIcon.h"
#include "shell/ApplicationStyle.h"
#include "shell/DesktopSession.h"
#include "shell/QtAppShell.h"

#include <QApplication>
#include <QPalette>
#include <QSessionManager>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", vt::applicationVersionLine().c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(vt::applicationUsage().c_str(), stdout);
            return 0;
        }
    }

    if (!vt::hasDesktopSession()) return 1;

    // A second start asks the running one to open its settings window, and ends.
    vt::SingleInstance instance;
    if (instance.acquire() == vt::SingleInstance::Role::secondary) return 0;

    vt::applyApplicationStyleBeforeStart();
    // The toolkit is told the platform by its own option, so that nothing this process starts
    // (a browser) inherits the choice.
    std::string platform = vt::platformToRequest();
    std::string platformOption = "-platform";
    std::vector<char*> qtArgs(argv, argv + argc);
    if (!platform.empty()) {
        qtArgs.push_back(platformOption.data());
        qtArgs.push_back(platform.data());
    }
    int qtArgc = static_cast<int>(qtArgs.size());
    qtArgs.push_back(nullptr);
    vt::DesktopSessionGuard sessionGuard;
    QApplication app(qtArgc, qtArgs.data());
    sessionGuard.release();
    QApplication::setApplicationName(QStringLiteral("Vellumtide"));
    QApplication::setDesktopFileName(QString::fromStdString(vt::desktopId()));
    QApplication::setWindowIcon(vt::applicationIcon());
    app.setQuitOnLastWindowClosed(false);

    // Dark when the desktop portal says so; without a preference there, when the desktop's own
    // palette is dark.
    const bool paletteDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    vt::Appearance::instance().setDark(paletteDark);
    vt::applyApplicationStyle(app);
    vt::DesktopColorScheme colorScheme(
        [paletteDark](std::optional<bool> dark) { vt::Appearance::instance().setDark(dark.value_or(paletteDark)); });

    vt::QtMainThread mainThread;
    vt::QtScheduler scheduler;
    vt::QtAppShell::Options shellOptions;
    // A start made while this one quits waits for the lock and becomes the instance; answered,
    // it would end at once and its request be dropped with this process.
    shellOptions.onQuitBegan = [&instance] { instance.stopListening(); };
    vt::QtAppShell shell(shellOptions);
    vt::AppDelegate::Options options;
    options.mainThread = &mainThread;
    options.scheduler = &scheduler;
    vt::AppDelegate delegate(shell, options);
    shell.attach(delegate);

    instance.listen(mainThread, [&delegate] { delegate.openSettings(vt::SettingsTab::general); });
    vt::TerminationSignals termination([&delegate](int) { delegate.requestQuit(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [&delegate](QSessionManager&) { delegate.requestQuit(); });

    // The launch runs once the event loop turns, as a finished launch does.
    QMetaObject::invokeMethod(&app, [&delegate] { delegate.handleLaunch(); }, Qt::QueuedConnection);
    const int status = app.exec();
    instance.stopListening();

    // The tray and the windows use the delegate's services: they go first.
    shell.detach();
    delegate.shutDown();
    return status;
}
