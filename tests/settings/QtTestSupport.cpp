/*
 * Puts the test program's Qt application on a virtual X display, and keeps events flowing on the
 * calling thread for a fixed span or until work on a second thread ends.
 */
#include "QtTestSupport.h"

#include "fixtures/Xvfb.h"

#include <QApplication>
#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vt::test {

QApplication& qtAppOnXvfb() {
    static std::optional<Xvfb> display;
    if (!display) {
        // Qt chooses its platform plugin while the application is constructed, so the variables
        // set below would come too late for an existing one.
        if (QCoreApplication::instance()) throw std::logic_error("the Qt application was made before its display");
        display.emplace(Xvfb::start());
        for (auto& [name, value] : display->environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    return qtApp();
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
    // Joining also makes the worker's write to `error` visible here before it is read.
    worker.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace vt::test
