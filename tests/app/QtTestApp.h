#pragma once

#include <QImage>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>

class QApplication;
class QQuickWindow;
class QWidget;

namespace vt::test {

// The one QApplication of a test program, made on first use. Without a DISPLAY (or when
// QT_QPA_PLATFORM is already set) it runs on the offscreen platform; Qt Quick then renders in
// software. The Fusion style and the DejaVu fonts are set as the application sets them, so
// pictures are the same on every machine.
QApplication& qtApp();

// Processes Qt events until `done` holds or `timeout` passes; returns its last value.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Processes the events that are due now, a few rounds (posted work, deferred deletes).
void processEvents();

// Where screenshots go: $VELLUMTIDE_SCREENSHOT_DIR, else build/.../screenshots.
std::filesystem::path screenshotDir();
// Renders the window (or widget) to screenshotDir()/<name>.png and returns the picture.
QImage screenshot(QQuickWindow& window, const QString& name);
QImage screenshot(QWidget& widget, const QString& name);

}  // namespace vt::test
