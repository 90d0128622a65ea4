/*
 * Gives window tests one shared application, event pumping, and pictures that are saved and
 * checked. A test calls qtApp() before it makes a window, since the application sets up the
 * platform and style that windows draw with. The Qt Quick screenshot() pumps events, grabs, saves
 * and checks the picture, then repeats that at the size setNarrowestSize left as a property on the
 * window. The faults it finds are non-fatal expectations, so the remaining pictures are still
 * taken.
 */
#include "shell/QtTestApp.h"

#include "fixtures/TestSupport.h"
#include "shell/ApplicationStyle.h"
#include "shell/ColourCheck.h"
#include "shell/LayoutCheck.h"

#include <QApplication>
#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace vt::test {

QApplication& qtApp() {
    // Built on the first call and held by a pointer that is never deleted, so no QApplication
    // destructor runs while the program's statics are torn down.
    static QApplication* app = [] {
        const char* display = std::getenv("DISPLAY");
        // An empty DISPLAY counts as none; a QT_QPA_PLATFORM that is already set is left alone.
        // The variable must be in place before the constructor below, which picks the platform.
        if (!std::getenv("QT_QPA_PLATFORM") && !(display && *display)) {
            // Two screens side by side, so that placement on the screen under the pointer shows.
            const std::filesystem::path config = testRoot() / "offscreen-screens.json";
            writeTextFile(config, R"({"screens": [
                {"name": "primary", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1},
                {"name": "second", "x": 1024, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 1}]})");
            ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
        }
        applyApplicationStyleBeforeStart();
        // QApplication keeps references to argc and argv, so they must outlive this lambda.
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
        // processEvents alone leaves deleteLater() objects waiting when no event loop is running,
        // so their deletion is asked for by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

std::filesystem::path screenshotDir() {
    const char* dir = std::getenv("VELLUMTIDE_SCREENSHOT_DIR");
    std::filesystem::path path = dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(VT_SCREENSHOT_DIR);
    std::filesystem::create_directories(path);
    return path;
}

namespace {

constexpr const char* kNarrowest = "vtNarrowestSize";

void save(const QImage& image, const QString& name) {
    image.save(QString::fromStdString((screenshotDir() / (name.toStdString() + ".png")).string()));
}

// Scene rectangles in tree order, so two lists are equal only if the items kept their places; a
// hidden item leaves out its whole subtree.
void placesOf(const QQuickItem* item, std::vector<QRectF>& out) {
    if (!item->isVisible()) return;
    out.push_back(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
    for (const QQuickItem* child : item->childItems()) placesOf(child, out);
}

// Lets the window lay itself out after a change of its size: until its items have kept their
// places for a while (a Behavior may animate a height that follows the window; on a busy machine
// a frame may come late), for two seconds at most.
void settleLayout(QQuickWindow& window) {
    QQuickItem* root = window.contentItem();
    while (root->parentItem()) root = root->parentItem();
    std::vector<QRectF> before, now;
    int still = 0;
    // 80 rounds of 25 ms make the two seconds. Three equal comparisons in a row end it sooner,
    // after four rounds at the earliest, as round 0 has nothing to compare with.
    for (int round = 0; round < 80 && still < 3; ++round) {
        // The condition never holds, so each round runs its full 25 ms.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(25));
        now.clear();
        placesOf(root, now);
        still = round > 0 && now == before ? still + 1 : 0;
        before.swap(now);
    }
}

}  // namespace

void setNarrowestSize(QQuickWindow& window, QSize size) { window.setProperty(kNarrowest, size); }

void setSettingsWindowNarrowest(QQuickWindow& settingsWindow) {
    const auto* content = settingsWindow.findChild<QQuickItem*>(QStringLiteral("settingsContent"));
    ASSERT_TRUE(content) << "not the settings window";
    // What the window needs besides its content: 600 high with 550 of content leaves 50, so the
    // narrowest height is 470.
    const int below = settingsWindow.height() - static_cast<int>(content->height());
    setNarrowestSize(settingsWindow, QSize(settingsWindow.width(), below + 420));
}

void expectLayoutFits(QQuickWindow& window, const QString& state) {
    const auto faults = checkLayout(window);
    EXPECT_TRUE(faults.empty()) << "layout of " << state.toStdString() << ":\n" << describe(faults);
}

QImage screenshot(QQuickWindow& window, const QString& name) {
    processEvents();
    // Grabbing lays the items out first: the check sees what the picture shows.
    QImage image = window.grabWindow();
    save(image, name);
    expectLayoutFits(window, name);
    expectTextsLegible(window, image, name);

    const QSize narrowest = window.property(kNarrowest).toSize();
    // Without the property, toSize() gives an invalid size and the second pass is skipped.
    if (narrowest.isValid() && narrowest != window.size()) {
        const QSize size = window.size(), minimum = window.minimumSize(), maximum = window.maximumSize();
        // Lowered first, because the window's own minimum could keep it from shrinking.
        window.setMinimumSize(narrowest);
        window.resize(narrowest);
        settleLayout(window);
        const QImage narrow = window.grabWindow();
        save(narrow, name + "-narrowest");
        const QString state = QStringLiteral("%1 at %2 x %3").arg(name).arg(narrowest.width()).arg(narrowest.height());
        expectLayoutFits(window, state);
        expectTextsLegible(window, narrow, state);
        window.setMaximumSize(maximum);
        window.setMinimumSize(minimum);
        window.resize(size);
        settleLayout(window);  // laid out again at its own size for what the test does next
    }
    // The picture at the window's own size; the narrow one is only saved and checked.
    return image;
}

QImage screenshot(QWidget& widget, const QString& name) {
    processEvents();
    QImage image = widget.grab().toImage();
    image.save(QString::fromStdString((screenshotDir() / (name.toStdString() + ".png")).string()));
    return image;
}

}  // namespace vt::test
