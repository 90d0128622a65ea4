#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// systemd-logind as far as the application uses it, on a bus of the test's own: the Manager's
// Inhibit method hands out the write end of a pipe per lock (the lock is held while any copy of
// it is open, as logind's is), and the test sends PrepareForSleep. Registered as
// "org.freedesktop.login1" at "/org/freedesktop/login1" on `connection`. Main thread only, except
// onRelease's hook, which runs on a watcher thread the moment a lock's last copy closes.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(QDBusConnection connection);
    ~FakeLogind() override;

    void sendPrepareForSleep(bool start);
    // Locks handed out and not yet closed by every holder.
    int locksHeld() const;
    // The arguments of every Inhibit call, in order.
    std::vector<QStringList> inhibitCalls() const;
    // Runs on a thread of its own as soon as a lock is released (before anything else can
    // happen in the test): what the test checks there happened before the machine slept.
    void onRelease(std::function<void()> hook);

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode);

private:
    void watch(int readEnd);

    QDBusConnection connection_;
    mutable std::mutex mutex_;
    std::vector<int> openLocks_;
    std::vector<QStringList> calls_;
    std::function<void()> hook_;
    std::vector<std::jthread> watchers_;
};

// A desktop's screen saver on the session bus: `name` is both its bus name and the interface
// of its signal (org.freedesktop.ScreenSaver or org.gnome.ScreenSaver), sent from `path`.
class FakeScreenSaver {
public:
    explicit FakeScreenSaver(QDBusConnection connection, QString name = QStringLiteral("org.freedesktop.ScreenSaver"),
                             QString path = QStringLiteral("/ScreenSaver"));
    void sendActiveChanged(bool active);

private:
    QDBusConnection connection_;
    QString name_;
    QString path_;
};

}  // namespace vt::test
