/*
 * Turns D-Bus signals into calls of the handlers given to start(). A delay lock is requested at
 * the start, handed to the willSleep handler when sleep is announced, and requested anew after the
 * wake. The request is asynchronous, so for a short time after each request no lock is held yet.
 * The screen saver signals are a separate path and are followed even when the system bus is not
 * there.
 */
#include "app/LogindSleepWakeMonitor.h"

#include "platform/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace vt {

namespace {

constexpr std::string_view kLogindSleepWakeMonitorTag = "Vellumtide";
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SleepWakeMonitor::~SleepWakeMonitor() = default;

// A delay inhibitor lock: logind holds back the suspend while this descriptor is open.
struct LogindSleepWakeMonitor::Lock {
    explicit Lock(int fd) : fd(fd) {}
    ~Lock() {
        if (fd >= 0) ::close(fd);
    }
    // Not copyable, since two owners would close the same descriptor number twice.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    int fd;
};

LogindSleepWakeMonitor::LogindSleepWakeMonitor(QDBusConnection system, std::optional<QDBusConnection> session)
    : system_(std::move(system)), session_(std::move(session)) {}

LogindSleepWakeMonitor::LogindSleepWakeMonitor()
    : LogindSleepWakeMonitor(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

LogindSleepWakeMonitor::~LogindSleepWakeMonitor() = default;

void LogindSleepWakeMonitor::start(Handlers handlers) {
    // Only the first call counts; the handlers of a later one are dropped, and no signal is
    // connected twice.
    if (started_) return;
    started_ = true;
    handlers_ = std::move(handlers);

    if (!system_.isConnected()) {
        logLine(kLogindSleepWakeMonitorTag, "WARNING: No system bus, sleep and wake are not followed (%@)",
                system_.lastError().message().toStdString());
    } else if (!system_.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                                SLOT(prepareForSleep(bool)))) {
        logLine(kLogindSleepWakeMonitorTag, "WARNING: Cannot follow logind's sleep signal (%@)", system_.lastError().message().toStdString());
    } else {
        // The lock is requested only when the signal is followed. Without PrepareForSleep nothing
        // here would let it go, and each suspend would wait for logind's time limit.
        takeSleepLock();
    }

    if (session_ && session_->isConnected()) {
        // Any object path: desktops publish the screen saver under different ones.
        session_->connect(QStringLiteral("org.freedesktop.ScreenSaver"), QString(), QStringLiteral("org.freedesktop.ScreenSaver"),
                          QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
        session_->connect(QStringLiteral("org.gnome.ScreenSaver"), QString(), QStringLiteral("org.gnome.ScreenSaver"),
                          QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
    }
}

bool LogindSleepWakeMonitor::holdsSleepLock() const { return static_cast<bool>(lock_); }

void LogindSleepWakeMonitor::takeSleepLock() {
    // Nothing is sent while a lock is held or a request is under way, for example when a wake
    // comes before the first reply.
    if (lock_ || requesting_) return;
    requesting_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Vellumtide")
         << QStringLiteral("Closing mail connections before sleep") << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // Cleared before the error check, so that after a failure the next wake can ask again.
        requesting_ = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            logLine(kLogindSleepWakeMonitorTag, "WARNING: No sleep delay lock from logind (%@)", reply.error().message().toStdString());
            return;
        }
        // The reply's descriptor is closed with the reply: keep a copy of our own.
        int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            logLine(kLogindSleepWakeMonitorTag, "WARNING: No sleep delay lock from logind (the descriptor could not be kept)");
            return;
        }
        // The descriptor closes when the last copy of this pointer goes, so a handler can hold
        // back the sleep beyond its own call.
        lock_ = std::make_shared<Lock>(fd);
    });
}

void LogindSleepWakeMonitor::prepareForSleep(bool start) {
    if (start) {
        // The lock travels with the token: the machine sleeps once the handler lets it go.
        SleepDelay delay = std::move(lock_);
        lock_.reset();
        // Without a handler the token ends with this block, and the suspend is not held up.
        if (handlers_.willSleep) handlers_.willSleep(std::move(delay));
        return;
    }
    // Asked for before the handler runs, so that the request is already out when the handler
    // starts its work.
    takeSleepLock();
    if (handlers_.didWake) handlers_.didWake("logind PrepareForSleep(false)");
}

void LogindSleepWakeMonitor::screenSaverActiveChanged(bool active) {
    // Only the end of the screen saver is passed on. Both services lead here, so a desktop that
    // emits both signals causes two calls for one wake.
    if (!active && handlers_.screensDidWake) handlers_.screensDidWake("ScreenSaver ActiveChanged(false)");
}

}  // namespace vt
