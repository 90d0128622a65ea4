#include "QtTestSupport.h"

#include "fixtures/TestSupport.h"
#include "fixtures/Xvfb.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vt::test {

namespace {

int gArgc = 1;
char gArgv0[] = "vellumtide-settings-tests";
char* gArgv[] = {gArgv0, nullptr};

// Made once and never destroyed: tearing a Qt application down among the static destructors
// at exit is not safe.
QGuiApplication*& application() {
    static QGuiApplication* app = nullptr;
    return app;
}

QGuiApplication& make(const char* platform) {
    auto& app = application();
    if (!app) {
        if (QCoreApplication::instance()) throw std::logic_error("a Qt application without a GUI was made first");
        if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", platform, 1);
        app = new QGuiApplication(gArgc, gArgv);
    }
    return *app;
}

}  // namespace

QGuiApplication& qtGuiApplication() { return make("offscreen"); }

QGuiApplication& qtGuiApplicationOnXvfb() {
    static std::optional<Xvfb> display;
    if (!application()) {
        display.emplace(Xvfb::start());
        for (auto& [name, value] : display->environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // One fixed look on every machine.
        ::setenv("QT_QUICK_CONTROLS_STYLE", "Fusion", 0);
    }
    return make("xcb");
}

void processEventsFor(std::chrono::milliseconds span) {
    processEventsUntil([] { return false; }, span);
}

void runOffMainThread(const std::function<void()>& work) {
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    processEventsUntil([&] { return done.load(); }, std::chrono::minutes(2));
    worker.join();
    if (error) std::rethrow_exception(error);
}

void saveScreenshot(QQuickWindow& window, const std::filesystem::path& png) {
    std::filesystem::create_directories(png.parent_path());
    processEventsFor(std::chrono::milliseconds(100));
    QImage image = window.grabWindow();
    if (image.isNull() || !image.save(QString::fromStdString(png.string())))
        throw std::runtime_error("could not save a screenshot to " + png.string());
}

std::filesystem::path screenshotDir() {
    if (const char* dir = std::getenv("VELLUMTIDE_SCREENSHOT_DIR"); dir && *dir) return dir;
    return testRoot() / "screenshots";
}

}  // namespace vt::test
