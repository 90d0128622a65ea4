#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

#include <functional>
#include <optional>

namespace vt {

// The desktop's colour-scheme preference from the desktop portal (org.freedesktop.portal.Settings,
// "org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light, 0 says nothing),
// read once and followed through the portal's SettingChanged signal. `changed` hears the first
// answer and every change: true (dark), false (light), or nullopt when there is no portal or no
// preference (the caller then falls back to the palette). Main thread only.
class DesktopColorScheme final : public QObject {
    Q_OBJECT
public:
    using Changed = std::function<void(std::optional<bool>)>;

    explicit DesktopColorScheme(Changed changed);
    DesktopColorScheme(Changed changed, QDBusConnection bus);
    ~DesktopColorScheme() override;

    std::optional<bool> prefersDark() const { return prefersDark_; }
    // True once the first read has been answered (or failed).
    bool hasAnswered() const { return answered_; }

    // The preference a portal value stands for.
    static std::optional<bool> fromPortalValue(const QVariant& value);

private slots:
    // SettingChanged(s group, s key, v value).
    void settingChanged(const QDBusMessage& message);

private:
    void apply(std::optional<bool> dark);

    Changed changed_;
    QDBusConnection bus_;
    std::optional<bool> prefersDark_;
    bool answered_ = false;
};

}  // namespace vt
