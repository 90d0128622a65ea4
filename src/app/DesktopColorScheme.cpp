/*
 * Turns the portal's answers into one optional dark or light value and reports it when it changes.
 * The constructor subscribes to the change signal and sends one asynchronous Read; both answers go
 * through fromPortalValue() and end in apply(), which drops repeats.
 */
#include "app/DesktopColorScheme.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace vt {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
}  // namespace

DesktopColorScheme::DesktopColorScheme(Changed changed)
    : DesktopColorScheme(std::move(changed), QDBusConnection::sessionBus()) {}

DesktopColorScheme::DesktopColorScheme(Changed changed, QDBusConnection bus)
    : changed_(std::move(changed)), bus_(std::move(bus)) {
    if (!bus_.isConnected()) {
        // Queued, so that the callback runs from the event loop after the constructor has
        // returned, as it does with a real answer.
        QMetaObject::invokeMethod(this, [this] { apply(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    // Subscribed before the Read goes out, so that a change made in the meantime is still heard.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QDBusMessage)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    // A portal that does not answer within 2000 ms ends in an error reply, which counts as no
    // preference.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusMessage reply = call->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            apply(std::nullopt);
            return;
        }
        apply(fromPortalValue(reply.arguments().constFirst()));
    });
}

DesktopColorScheme::~DesktopColorScheme() = default;

std::optional<bool> DesktopColorScheme::fromPortalValue(const QVariant& value) {
    QVariant v = value;
    // Read answers a variant inside a variant.
    while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    if (scheme == 1) return true;
    if (scheme == 2) return false;
    return std::nullopt;
}

void DesktopColorScheme::settingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The signal covers other portal settings too, so those are dropped here.
    if (args.size() < 3 || args.at(0).toString() != kGroup || args.at(1).toString() != kKey) return;
    apply(fromPortalValue(args.at(2)));
}

void DesktopColorScheme::apply(std::optional<bool> dark) {
    // The first answer is reported even when it is nullopt, which equals the initial prefersDark_.
    // Later only changes count: true, true, false gives two calls.
    const bool first = !answered_;
    answered_ = true;
    if (!first && dark == prefersDark_) return;
    prefersDark_ = dark;
    if (changed_) changed_(dark);
}

}  // namespace vt
