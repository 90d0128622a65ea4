/*
 * Serves one appearance setting over D-Bus, through an adaptor that answers Read and a signal sent
 * whenever the test changes the value. Both take the value from the FakePortal, which owns the
 * adaptor as its child.
 */
#include "FakePortal.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

namespace vt::test {

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettingsInterface = "org.freedesktop.portal.Settings";

}  // namespace

class FakePortalAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortalAdaptor(FakePortal* portal) : QDBusAbstractAdaptor(portal), portal_(portal) {}

public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        // A Read reply carries the value inside two nested variants, so 1 arrives as a variant
        // holding a variant holding 1; the change signal uses one variant less. Any other group or
        // key gets an empty variant.
        if (group == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(portal_->colorScheme()))));
        return QDBusVariant(QVariant());
    }

private:
    FakePortal* portal_;
};

FakePortal::FakePortal(QDBusConnection connection, uint colorScheme)
    : connection_(std::move(connection)), colorScheme_(colorScheme) {
    // Created before registerObject, which exports the adaptors the object has; the parent deletes
    // it.
    new FakePortalAdaptor(this);
    connection_.registerObject(kPortalPath, this);
    connection_.registerService("org.freedesktop.portal.Desktop");
}

FakePortal::~FakePortal() {
    connection_.unregisterService("org.freedesktop.portal.Desktop");
    connection_.unregisterObject(kPortalPath);
}

void FakePortal::announceColorScheme(uint value) {
    // Stored before the signal goes out, so a Read made in response sees the new value.
    colorScheme_ = value;
    QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kPortalSettingsInterface, "SettingChanged");
    signal << QString("org.freedesktop.appearance") << QString("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    connection_.send(signal);
}

}  // namespace vt::test

#include "FakePortal.moc"
