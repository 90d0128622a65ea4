#pragma once

#include "app/SleepWakeMonitor.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>
#include <optional>

namespace vt {

// Sleep and wake from systemd-logind on the system bus, screens waking from the session's screen
// saver.
//
// - logind's Manager signal PrepareForSleep(true) is "will sleep", PrepareForSleep(false) "did
//   wake". So that the application can close its connections before the machine sleeps, the
//   monitor holds a delay inhibitor lock for "sleep" (Inhibit with mode "delay") from start()
//   on; at PrepareForSleep(true) the lock goes into the SleepDelay handed to willSleep, and
//   logind suspends once that token is gone (or at its InhibitDelayMaxSec). After the wake a
//   new lock is taken.
// - The screen saver's ActiveChanged(false) (org.freedesktop.ScreenSaver, as KDE and others
//   offer it, and org.gnome.ScreenSaver) is "screens did wake", where such a service runs.
//
// Without logind (no system bus, or no login1 service) a log line says so and sleep and wake go
// unheard. Every call is asynchronous: nothing blocks the main thread. Make it on the main
// thread after the QCoreApplication.
class LogindSleepWakeMonitor final : public QObject, public SleepWakeMonitor {
    Q_OBJECT
public:
    // `system`: the bus logind is on; `session`: the bus of the screen saver (none: no screens).
    LogindSleepWakeMonitor(QDBusConnection system, std::optional<QDBusConnection> session);
    // The system and session buses of the process.
    LogindSleepWakeMonitor();
    ~LogindSleepWakeMonitor() override;

    void start(Handlers handlers) override;

    // Whether a delay lock is held now (tests).
    bool holdsSleepLock() const;

private slots:
    void prepareForSleep(bool start);
    void screenSaverActiveChanged(bool active);

private:
    struct Lock;
    void takeSleepLock();

    QDBusConnection system_;
    std::optional<QDBusConnection> session_;
    Handlers handlers_;
    std::shared_ptr<Lock> lock_;
    bool requesting_ = false;
    bool started_ = false;
};

}  // namespace vt
