#pragma once

#include "platform/Scheduler.h"

#include <QElapsedTimer>

namespace vt {

// The application's scheduler: single-shot and repeating QTimers on the Qt main thread, on a
// monotonic clock. Make it on the main thread after the QCoreApplication.
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    Handle after(double seconds, std::function<void()> fn) override;
    Handle every(double seconds, std::function<void()> fn) override;
    double now() const override;

private:
    Handle start(double seconds, bool repeating, std::function<void()> fn);
    QElapsedTimer clock_;
};

}  // namespace vt
