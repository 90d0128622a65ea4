// The desktop's colour scheme from the desktop portal on the test's own session bus: the first
// read, the change signal, and no portal at all.
#include "app/DesktopColorScheme.h"
#include "fixtures/SessionBus.h"
#include "fixtures/TestSupport.h"
#include "shell/QtTestApp.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

namespace vt {
namespace {

// The portal's Settings interface with one value, on a connection of its own.
class FakePortal : public QObject {
    Q_OBJECT
public:
    uint scheme = 1;
};

class FakePortalAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortalAdaptor(FakePortal* portal) : QDBusAbstractAdaptor(portal), portal_(portal) {}

public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(portal_->scheme))));
        return QDBusVariant(QVariant());
    }

private:
    FakePortal* portal_;
};

class ColorSchemeTest : public ::testing::Test {
protected:
    ColorSchemeTest() { test::qtApp(); }
    test::ScopedEnv busEnv_{"DBUS_SESSION_BUS_ADDRESS", test::privateSessionBusAddress()};
};

TEST_F(ColorSchemeTest, FollowsThePortalAndItsChanges) {
    QDBusConnection portalBus = QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "portal");
    FakePortal portal;
    new FakePortalAdaptor(&portal);
    ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal));
    ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

    std::vector<std::optional<bool>> heard;
    QDBusConnection appBus = QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "app");
    DesktopColorScheme scheme([&](std::optional<bool> dark) { heard.push_back(dark); }, appBus);
    ASSERT_TRUE(test::processEventsUntil([&] { return scheme.hasAnswered(); }));
    EXPECT_EQ(scheme.prefersDark(), true);

    auto announce = [&](uint value) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        portalBus.send(signal);
    };
    announce(2);
    ASSERT_TRUE(test::processEventsUntil([&] { return scheme.prefersDark() == std::optional<bool>(false); }));
    announce(0);
    ASSERT_TRUE(test::processEventsUntil([&] { return !scheme.prefersDark().has_value(); }));
    EXPECT_EQ(heard, (std::vector<std::optional<bool>>{true, false, std::nullopt}));

    portalBus.unregisterService("org.freedesktop.portal.Desktop");
    QDBusConnection::disconnectFromBus("portal");
    QDBusConnection::disconnectFromBus("app");
}

TEST_F(ColorSchemeTest, NoPortalSaysNothing) {
    QDBusConnection appBus = QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "lonely");
    std::vector<std::optional<bool>> heard;
    DesktopColorScheme scheme([&](std::optional<bool> dark) { heard.push_back(dark); }, appBus);
    ASSERT_TRUE(test::processEventsUntil([&] { return scheme.hasAnswered(); }));
    EXPECT_EQ(heard, (std::vector<std::optional<bool>>{std::nullopt}));
    QDBusConnection::disconnectFromBus("lonely");
}

}  // namespace
}  // namespace vt

#include "ColorSchemeTest.moc"
