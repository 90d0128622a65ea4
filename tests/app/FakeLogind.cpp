/*
 * Plays logind and a screen saver on a test bus. Each Inhibit call makes a pipe, hands out the
 * write end as the lock and keeps the read end, which a watcher thread polls until the last copy
 * of the write end closes. The watcher then runs the release hook and drops the lock from
 * openLocks_. mutex_ guards the lock list, the recorded calls and the hook, which the watchers
 * share with the test's thread.
 */
#include "FakeLogind.h"

#include <QDBusMessage>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vt::test {

FakeLogind::FakeLogind(QDBusConnection connection) : connection_(std::move(connection)) {
    // The object is registered before the name, so a client that sees the service appear finds the
    // object already there.
    if (!connection_.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots) ||
        !connection_.registerService(QStringLiteral("org.freedesktop.login1")))
        throw std::runtime_error("FakeLogind: cannot register on the bus: " + connection_.lastError().message().toStdString());
}

FakeLogind::~FakeLogind() {
    connection_.unregisterService(QStringLiteral("org.freedesktop.login1"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    for (auto& w : watchers_) w.request_stop();
    // Clearing joins the threads. That has to happen before mutex_ is taken, because a watcher may
    // need the mutex to finish and would otherwise deadlock with the join.
    watchers_.clear();
    std::lock_guard lock(mutex_);
    for (int fd : openLocks_) ::close(fd);
}

QDBusUnixFileDescriptor FakeLogind::Inhibit(const QString& what, const QString& who, const QString& why,
                                            const QString& mode) {
    int fds[2];
    // Close-on-exec keeps child processes from inheriting a write end, which would hold the lock
    // after its owner let go. If no pipe can be made, the caller gets an invalid descriptor and
    // the call is not recorded.
    if (::pipe2(fds, O_CLOEXEC) != 0) return QDBusUnixFileDescriptor();
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({what, who, why, mode});
        openLocks_.push_back(fds[0]);
    }
    watch(fds[0]);
    // The descriptor object keeps a copy of its own; ours goes.
    QDBusUnixFileDescriptor handed(fds[1]);
    ::close(fds[1]);
    return handed;
}

void FakeLogind::watch(int readEnd) {
    watchers_.emplace_back([this, readEnd](std::stop_token stop) {
        int wake = ::eventfd(0, EFD_CLOEXEC);
        // The poll below has no timeout, so a stop request must make a descriptor readable to end
        // it. If the stop came earlier, the callback runs right here and the poll returns at once.
        std::stop_callback onStop(stop, [wake] {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = ::write(wake, &one, sizeof one);
        });
        pollfd fds[2] = {{readEnd, POLLIN, 0}, {wake, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        ::close(wake);
        // A stop is not a release: the hook stays silent and the read end remains listed for the
        // destructor to close.
        if (fds[1].revents || !(fds[0].revents & (POLLHUP | POLLIN))) return;
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Copied out so that the hook runs without the mutex and may call locksHeld(). The
            // lock still counts as held until the hook returns.
            hook = hook_;
        }
        if (hook) hook();
        std::lock_guard lock(mutex_);
        auto it = std::find(openLocks_.begin(), openLocks_.end(), readEnd);
        if (it != openLocks_.end()) {
            ::close(readEnd);
            openLocks_.erase(it);
        }
    });
}

void FakeLogind::sendPrepareForSleep(bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << start;
    connection_.send(signal);
}

int FakeLogind::locksHeld() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(openLocks_.size());
}

std::vector<QStringList> FakeLogind::inhibitCalls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeLogind::onRelease(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

FakeScreenSaver::FakeScreenSaver(QDBusConnection connection, QString name, QString path)
    : connection_(std::move(connection)), name_(std::move(name)), path_(std::move(path)) {
    // Owning the name is enough: signals can be sent from a path where no object is registered.
    if (!connection_.registerService(name_)) throw std::runtime_error("FakeScreenSaver: cannot own the name");
}

void FakeScreenSaver::sendActiveChanged(bool active) {
    QDBusMessage signal = QDBusMessage::createSignal(path_, name_, QStringLiteral("ActiveChanged"));
    signal << active;
    connection_.send(signal);
}

}  // namespace vt::test
