#pragma once

#include <QDBusConnection>
#include <QObject>

namespace vt::test {

// The desktop portal's Settings interface as far as the application reads it, on a bus of the
// test's own: one value, the appearance's "color-scheme" (0 no preference, 1 dark, 2 light), and
// its change signal. Registered as "org.freedesktop.portal.Desktop" at
// "/org/freedesktop/portal/desktop" on `connection` while it lives. Main thread only.
class FakePortal : public QObject {
    Q_OBJECT
public:
    FakePortal(QDBusConnection connection, uint colorScheme);
    ~FakePortal() override;

    uint colorScheme() const { return colorScheme_; }
    // Takes the new value and announces it as the portal does (SettingChanged).
    void announceColorScheme(uint value);

private:
    QDBusConnection connection_;
    uint colorScheme_;
};

}  // namespace vt::test
