/*
 * Runs the sleep and wake monitor against a fake logind and fake screen savers on a private bus
 * daemon. The tests send the signals and watch the lock from both ends: holdsSleepLock() for the
 * monitor's own hold, and locksHeld() for whether any copy is still open. Fakes and monitor share
 * the test's thread, so nothing moves unless its event loop is pumped.
 */
#include "app/LogindSleepWakeMonitor.h"

#include "FakeLogind.h"
#include "fixtures/DBusDaemon.h"
#include "fixtures/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace vt {
namespace {

using namespace std::chrono_literals;

// Events are processed before each check, so a condition that depends on a D-Bus reply gets its
// chance to come true.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return done();
        },
        timeout, 5ms);
}

// Runs the full span whatever happens, for showing that something does not happen.
void pumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
}

class LogindSleepWakeMonitorTest : public ::testing::Test {
protected:
    // Named apart per test: a name that is already known gives back that connection.
    QDBusConnection connect(const char* name) {
        // Static, so the numbers go on across tests in the same process and a name is not used
        // twice.
        static int serial = 0;
        QString unique = QString::fromLatin1(name) + QString::number(++serial);
        names_.push_back(unique);
        return QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), unique);
    }
    ~LogindSleepWakeMonitorTest() override {
        // Runs before the members are destroyed, so the connections are closed while the daemon
        // and the application object still exist.
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    }

    std::vector<QString> names_;

    // QCoreApplication keeps a reference to argc, so this must be declared before app_ and outlive
    // it.
    int argc_ = 0;
    QCoreApplication app_{argc_, nullptr};
    test::DBusDaemon bus_{"system"};
};

TEST_F(LogindSleepWakeMonitorTest, HoldsADelayLockUntilTheSleepHandlerLetsGoAndTakesANewOneAfterTheWake) {
    // The fake owns its name before the monitor starts, so the monitor's first Inhibit call has
    // someone to answer it.
    test::FakeLogind logind(connect("logind"));
    LogindSleepWakeMonitor monitor(connect("system"), std::nullopt);
    std::vector<SleepWakeMonitor::SleepDelay> delays;
    std::vector<std::string> wakes;
    SleepWakeMonitor::Handlers handlers;
    // Moving the delay into the vector keeps the lock open after the handler has returned.
    handlers.willSleep = [&](SleepWakeMonitor::SleepDelay delay) { delays.push_back(std::move(delay)); };
    handlers.didWake = [&](const std::string& name) { wakes.push_back(name); };
    monitor.start(handlers);

    ASSERT_TRUE(pump([&] { return monitor.holdsSleepLock(); }));
    ASSERT_EQ(logind.inhibitCalls().size(), 1u);
    EXPECT_EQ(logind.inhibitCalls()[0],
              (QStringList{"sleep", "Vellumtide", "Closing mail connections before sleep", "delay"}));
    EXPECT_EQ(logind.locksHeld(), 1);

    logind.sendPrepareForSleep(true);
    ASSERT_TRUE(pump([&] { return delays.size() == 1; }));
    // The monitor has passed its hold on to the handler: it reports none of its own while logind
    // still counts one lock.
    EXPECT_FALSE(monitor.holdsSleepLock());
    // The machine waits while the handler holds the delay.
    pumpFor(200ms);
    EXPECT_EQ(logind.locksHeld(), 1);
    // Destroying the delay closes the last copy. A watcher thread in the fake notices that, so the
    // count is awaited rather than read at once.
    delays.clear();
    EXPECT_TRUE(pump([&] { return logind.locksHeld() == 0; }));

    logind.sendPrepareForSleep(false);
    ASSERT_TRUE(pump([&] { return wakes.size() == 1 && monitor.holdsSleepLock(); }));
    EXPECT_EQ(wakes[0], "logind PrepareForSleep(false)");
    // One call at the start and one after the wake; a released lock cannot be used again.
    EXPECT_EQ(logind.inhibitCalls().size(), 2u);
    EXPECT_EQ(logind.locksHeld(), 1);
}

TEST_F(LogindSleepWakeMonitorTest, SleepHandlerWithNothingToFinishLetsTheMachineSleepAtOnce) {
    test::FakeLogind logind(connect("logind"));
    LogindSleepWakeMonitor monitor(connect("system"), std::nullopt);
    int sleeps = 0;
    SleepWakeMonitor::Handlers handlers;
    // The delay is taken by value and not kept, so it ends with the call and the lock goes with
    // it.
    handlers.willSleep = [&](SleepWakeMonitor::SleepDelay) { ++sleeps; };
    monitor.start(handlers);
    // Without a lock in place first, a count of 0 later would prove nothing.
    ASSERT_TRUE(pump([&] { return logind.locksHeld() == 1; }));
    logind.sendPrepareForSleep(true);
    EXPECT_TRUE(pump([&] { return sleeps == 1 && logind.locksHeld() == 0; }));
}

TEST_F(LogindSleepWakeMonitorTest, ScreensWakeWhenTheScreenSaverEnds) {
    // The freedesktop screen saver (KDE, Xfce and others) and GNOME's, each under its own path.
    const std::pair<const char*, const char*> savers[] = {
        {"org.freedesktop.ScreenSaver", "/ScreenSaver"},
        {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
    };
    for (const auto& [name, path] : savers) {
        SCOPED_TRACE(name);
        test::FakeScreenSaver screenSaver(connect("screensaver"), QString::fromLatin1(name), QString::fromLatin1(path));
        LogindSleepWakeMonitor monitor(connect("system"), connect("session"));
        std::vector<std::string> screens;
        SleepWakeMonitor::Handlers handlers;
        handlers.screensDidWake = [&](const std::string& woke) { screens.push_back(woke); };
        test::LogCapture log;
        monitor.start(handlers);
        // The match rules are in place once the monitor's calls have gone out.
        pumpFor(200ms);
        // The bus does not keep signals for late subscribers, which is why the wait comes first.
        // The start of the screen saver must not count as a wake; only the false that follows
        // does.
        screenSaver.sendActiveChanged(true);
        screenSaver.sendActiveChanged(false);
        ASSERT_TRUE(pump([&] { return screens.size() == 1; }));
        EXPECT_EQ(screens[0], "ScreenSaver ActiveChanged(false)");
        // Leaves time for a wrong second report, such as one for the true signal, to arrive.
        pumpFor(100ms);
        EXPECT_EQ(screens.size(), 1u);
        // No logind on this bus: no lock, said once.
        EXPECT_TRUE(pump([&] { return log.contains("WARNING: No sleep delay lock from logind"); })) << log.joined();
        EXPECT_FALSE(monitor.holdsSleepLock());
    }
}

TEST_F(LogindSleepWakeMonitorTest, WithoutASystemBusNothingIsFollowed) {
    test::LogCapture log;
    // An unknown name gives a connection object that is not connected, which is how a missing
    // system bus is represented here.
    LogindSleepWakeMonitor monitor(QDBusConnection(QStringLiteral("no-such-connection")), std::nullopt);
    monitor.start({});
    // Checked without pumping, so the warning has to come from within start() itself.
    EXPECT_TRUE(log.contains("WARNING: No system bus, sleep and wake are not followed")) << log.joined();
    EXPECT_FALSE(monitor.holdsSleepLock());
}

}  // namespace
}  // namespace vt
