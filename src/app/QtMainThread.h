#pragma once

#include "platform/MainThread.h"

#include <QObject>
#include <QPointer>

namespace vt {

// The main thread of a Qt application: post() queues the function on the thread of the
// application object (a queued invocation), so it runs on a later turn of the Qt event loop.
// Make it on the main thread after the QCoreApplication; functions posted after the application
// object is gone are dropped.
class QtMainThread final : public MainThread {
public:
    QtMainThread();
    ~QtMainThread() override;
    void post(std::function<void()> fn) override;
    bool isMainThread() const override;

private:
    QPointer<QObject> context_;
};

}  // namespace vt
