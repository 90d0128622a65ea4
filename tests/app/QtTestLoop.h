#pragma once

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace vt::test {

// The process's Qt application: the one that exists (a test program with views makes its
// QGuiApplication first), else a QCoreApplication made on first use and kept to the end.
QCoreApplication& qtApplication();

// Runs the Qt event loop of the calling (main) thread until `predicate` holds or `timeout` passes;
// returns its last value. Work posted through QtMainThread runs in here.
template <class Predicate>
bool processEventsUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    qtApplication();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs what is queued for the main thread now, without waiting for more.
inline void processPendingEvents() {
    qtApplication();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace vt::test
