/*
 * Hands functions to the application object's event loop through a guarded pointer, which turns
 * null once that object is destroyed.
 */
#include "app/QtMainThread.h"

#include <QCoreApplication>
#include <QThread>

namespace vt {

QtMainThread::QtMainThread() : context_(QCoreApplication::instance()) {}

QtMainThread::~QtMainThread() = default;

void QtMainThread::post(std::function<void()> fn) {
    QObject* context = context_.data();
    if (!context) return;
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

bool QtMainThread::isMainThread() const {
    QObject* context = context_.data();
    // False on every thread once the application object is gone.
    return context && QThread::currentThread() == context->thread();
}

}  // namespace vt
