/*
 * Runs each scheduled function from a QTimer of its own and tells the time in seconds since
 * construction.
 */
#include "app/QtScheduler.h"

#include <QPointer>
#include <QTimer>

#include <cmath>

namespace vt {

QtScheduler::QtScheduler() { clock_.start(); }

QtScheduler::~QtScheduler() = default;

Scheduler::Handle QtScheduler::after(double seconds, std::function<void()> fn) {
    return start(seconds, false, std::move(fn));
}

Scheduler::Handle QtScheduler::every(double seconds, std::function<void()> fn) {
    return start(seconds, true, std::move(fn));
}

double QtScheduler::now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

Scheduler::Handle QtScheduler::start(double seconds, bool repeating, std::function<void()> fn) {
    auto* timer = new QTimer;
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    // Rounded up so that the interval is not shorter than asked: 0.0012 s gives 2 ms. Negative
    // seconds give 0, and the cap below keeps the cast within int.
    const double ms = seconds > 0 ? std::ceil(seconds * 1000.0) : 0.0;
    timer->setInterval(static_cast<int>(std::min(ms, 2147483647.0)));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, repeating, fn = std::move(fn)] {
        // Deleted later, not here, because the timer is still emitting and owns the function being
        // run.
        if (!repeating) timer->deleteLater();
        fn();
    });
    timer->start();
    // The handle may outlive a fired single-shot timer; the guard is null then and cancelling does
    // nothing.
    QPointer<QTimer> guard(timer);
    return Handle([guard] {
        if (QTimer* t = guard.data()) {
            t->stop();
            t->deleteLater();
        }
    });
}

}  // namespace vt
