#pragma once

#include "app/QtTestLoop.h"

#include <chrono>
#include <filesystem>
#include <functional>

class QGuiApplication;
class QQuickWindow;

namespace vt::test {

// The test program's one Qt application for views, made on first use (make it before anything
// asks for qtApplication()): offscreen, or with onXvfb on a virtual display of the program's own
// (started then, stopped at exit).
QGuiApplication& qtGuiApplication();
QGuiApplication& qtGuiApplicationOnXvfb();

// Processes the events that are due now and those posted meanwhile, for a moment.
void processEventsFor(std::chrono::milliseconds span);

// Runs `work` on a thread of its own while the main thread keeps processing events (for calls
// that wait for the main thread, such as stopping the agent's monitors), and returns when it
// has returned. Its exception is rethrown here.
void runOffMainThread(const std::function<void()>& work);

// The window's content as a PNG file (a rendered frame of the scene).
void saveScreenshot(QQuickWindow& window, const std::filesystem::path& png);
// Where screenshots go: $VELLUMTIDE_SCREENSHOT_DIR when set, else a folder below the test root.
std::filesystem::path screenshotDir();

}  // namespace vt::test
