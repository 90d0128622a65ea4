/*
 * Gives Qt tests one shared application, ways to run its events by hand, and pictures of windows
 * and widgets. qtApp() has to be called before a test makes a window or widget. Both screenshot
 * functions process pending events first, then save a PNG under screenshotDir() and return the
 * same image.
 */
#include "app/QtTestApp.h"

#include "app/shell/ApplicationStyle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQuickWindow>
#include <QThread>
#include <QWidget>

#include <cstdlib>

namespace vt::test {

QApplication& qtApp() {
    static QApplication* app = [] {
        const char* display = std::getenv("DISPLAY");
        // A platform already chosen in the environment wins, and an empty DISPLAY counts as none.
        // QApplication picks its platform while being constructed, so this has to come first.
        if (!std::getenv("QT_QPA_PLATFORM") && !(display && *display)) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        applyApplicationStyleBeforeStart();
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "vellumtide-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        applyApplicationStyle(*made);
        return made;
    }();
    return *app;
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(static_cast<qint64>(timeout.count()));
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Without a running event loop, processEvents() leaves deleteLater() objects alive; this
        // deletes them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void processEvents() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

std::filesystem::path screenshotDir() {
    const char* dir = std::getenv("VELLUMTIDE_SCREENSHOT_DIR");
    std::filesystem::path path = dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(VT_SCREENSHOT_DIR);
    std::filesystem::create_directories(path);
    return path;
}

QImage screenshot(QQuickWindow& window, const QString& name) {
    processEvents();
    QImage image = window.grabWindow();
    image.save(QString::fromStdString((screenshotDir() / (name.toStdString() + ".png")).string()));
    return image;
}

QImage screenshot(QWidget& widget, const QString& name) {
    processEvents();
    QImage image = widget.grab().toImage();
    image.save(QString::fromStdString((screenshotDir() / (name.toStdString() + ".png")).string()));
    return image;
}

}  // namespace vt::test
