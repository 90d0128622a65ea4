#pragma once

#include "app/QtTestLoop.h"

#include <QImage>
#include <QSize>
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
// Renders the window (or widget) to screenshotDir()/<name>.png and returns the picture. A Qt
// Quick window's layout is checked as well (expectLayoutFits), and the contrast of its small texts
// (expectTextsLegible, ColourCheck.h), at its size and at the narrowest size given with
// setNarrowestSize, whose picture goes to <name>-narrowest.png.
QImage screenshot(QQuickWindow& window, const QString& name);
QImage screenshot(QWidget& widget, const QString& name);
// The two pictures of a window that a test takes in both appearances.
struct LightAndDark {
    QImage light;
    QImage dark;
};

// The smallest size the window may take; the window goes back to its own size after each check.
void setNarrowestSize(QQuickWindow& window, QSize size);
// The settings window's: its tabs given the least height they may have, 420 under the toolbar.
void setSettingsWindowNarrowest(QQuickWindow& settingsWindow);
// A test failure naming `state` and every fault checkLayout (LayoutCheck.h) finds in the window.
void expectLayoutFits(QQuickWindow& window, const QString& state);

}  // namespace vt::test
