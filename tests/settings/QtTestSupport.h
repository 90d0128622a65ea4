#pragma once

#include "app/QtTestLoop.h"
#include "shell/QtTestApp.h"

#include <chrono>
#include <functional>

class QApplication;

namespace vt::test {

// The test program's QApplication (qtApp()) on a virtual X display of the program's own,
// started on first use and stopped at exit; call it before anything makes the application.
QApplication& qtAppOnXvfb();

// Processes events (posted work of the main thread included) for a moment.
void processEventsFor(std::chrono::milliseconds span);

// Runs `work` on a thread of its own while the main thread keeps processing events (for calls
// that wait for the main thread, such as stopping the agent's monitors), and returns when it
// has returned. Its exception is rethrown here.
void runOffMainThread(const std::function<void()>& work);

}  // namespace vt::test
