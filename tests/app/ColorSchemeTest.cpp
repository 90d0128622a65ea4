// The desktop's colour scheme from the desktop portal on the test's own session bus: the first
// read, the change signal, and no portal at all.
#include "app/DesktopColorScheme.h"
#include "app/FakePortal.h"
#include "fixtures/SessionBus.h"
#include "fixtures/TestSupport.h"
#include "shell/QtTestApp.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <memory>

namespace vt {
namespace {

// busEnv_ is initialised before the constructor body runs, so the private bus address is already
// in the environment when qtApp() is called.
class ColorSchemeTest : public ::testing::Test {
protected:
    ColorSchemeTest() { test::qtApp(); }
    test::ScopedEnv busEnv_{"DBUS_SESSION_BUS_ADDRESS", test::privateSessionBusAddress()};
};

TEST_F(ColorSchemeTest, FollowsThePortalAndItsChanges) {
    // The portal and the scheme get connections of their own to one bus, so they meet as two
    // separate peers would. connectToBus gives back the existing connection for a name it already
    // knows, hence the distinct names.
    QDBusConnection portalBus = QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "portal");
    // Starts at 1, which the first read below has to turn into true.
    auto portal = std::make_unique<test::FakePortal>(portalBus, 1);

    std::vector<std::optional<bool>> heard;
    QDBusConnection appBus = QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "app");
    DesktopColorScheme scheme([&](std::optional<bool> dark) { heard.push_back(dark); }, appBus);
    ASSERT_TRUE(test::processEventsUntil([&] { return scheme.hasAnswered(); }));
    EXPECT_EQ(scheme.prefersDark(), true);

    portal->announceColorScheme(2);
    // Compared with an explicit false because an empty answer must not pass for "light": 2 gives
    // false, while 0 further down gives no value.
    ASSERT_TRUE(test::processEventsUntil([&] { return scheme.prefersDark() == std::optional<bool>(false); }));
    portal->announceColorScheme(0);
    ASSERT_TRUE(test::processEventsUntil([&] { return !scheme.prefersDark().has_value(); }));
    // The exact list also shows that the first read is reported like a change and that no value is
    // reported twice.
    EXPECT_EQ(heard, (std::vector<std::optional<bool>>{true, false, std::nullopt}));

    // The portal's destructor unregisters through its connection, so it goes before that
    // connection is closed.
    portal.reset();
    QDBusConnection::disconnectFromBus("portal");
    QDBusConnection::disconnectFromBus("app");
}

TEST_F(ColorSchemeTest, NoPortalSaysNothing) {
    QDBusConnection appBus = QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "lonely");
    std::vector<std::optional<bool>> heard;
    DesktopColorScheme scheme([&](std::optional<bool> dark) { heard.push_back(dark); }, appBus);
    ASSERT_TRUE(test::processEventsUntil([&] { return scheme.hasAnswered(); }));
    // A missing portal still counts as an answer: the callback hears one empty value, so a
    // listener is not left waiting.
    EXPECT_EQ(heard, (std::vector<std::optional<bool>>{std::nullopt}));
    QDBusConnection::disconnectFromBus("lonely");
}

}  // namespace
}  // namespace vt
