#include "shell/QtTestApp.h"

#include "fixtures/TestSupport.h"
#include "shell/ApplicationStyle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QWidget>

#include <cstdlib>

namespace vt::test {

QApplication& qtApp() {
    static QApplication* app = [] {
        const char* display = std::getenv("DISPLAY");
        if (!std::getenv("QT_QPA_PLATFORM") && !(display && *display)) {
            // Two screens side by side, so that placement on the screen under the pointer shows.
            const std::filesystem::path config = testRoot() / "offscreen-screens.json";
            writeTextFile(config, R"({"screens": [
                {"name": "primary", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1},
                {"name": "second", "x": 1024, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 1}]})");
            ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
        }
        applyApplicationStyleBeforeStart();
        static int argc = 1;
        static char name[] = "vellumtide-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        applyApplicationStyle(*made);
        return made;
    }();
    return *app;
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
