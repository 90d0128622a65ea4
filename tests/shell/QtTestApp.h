#pragma once

#include "app/QtTestLoop.h"

#include <QImage>
#include <QString>

#include <filesystem>

class QApplication;
class QQuickWindow;
class QWidget;

namespace vt::test {

// The one QApplication of a test program, made on first use. Without a DISPLAY (and without
// QT_QPA_PLATFORM) it runs on the offscreen platform with two screens side by side (1024 x 768,
// then 1280 x 800 to its right); Qt Quick then renders in software. The Fusion style and the
// DejaVu fonts are set as the application sets them, so pictures are the same on every machine.
QApplication& qtApp();

// Processes the events that are due now, a few rounds (posted work, deferred deletes). For
// waiting on a condition, processEventsUntil (QtTestLoop.h).
void processEvents();

// Where screenshots go: $VELLUMTIDE_SCREENSHOT_DIR, else build/.../screenshots.
std::filesystem::path screenshotDir();
// Renders the window (or widget) to screenshotDir()/<name>.png and returns the picture.
QImage screenshot(QQuickWindow& window, const QString& name);
QImage screenshot(QWidget& widget, const QString& name);

}  // namespace vt::test
