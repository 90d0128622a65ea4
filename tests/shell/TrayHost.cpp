/*
 * Runs a StatusNotifierWatcher as a process on the private bus, then reads and clicks the tray
 * item that this test process publishes there. The watcher's output file gives the item's service
 * name, to which the D-Bus calls are addressed. Property reads go through itemProperty(), which
 * opens the reader connection at first use; menu() and click() ask for the menu path first and so
 * find it open. Asker and answerer share one process, so calls wait by running the event loop.
 */
#include "shell/TrayHost.h"

#include "app/QtTestLoop.h"
#include "fixtures/SessionBus.h"
#include "shell/QtTestApp.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <optional>
#include <stdexcept>

namespace vt::test {

namespace {

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// The connection has a name of its own, apart from Qt's shared session bus connection. The
// destructor closes it by the same name, so the two strings must stay equal.
QDBusConnection readerConnection() {
    qtApplication();
    return QDBusConnection::connectToBus(QString::fromStdString(privateSessionBusAddress()),
                                         QStringLiteral("vellumtide-test-tray-host"));
}

// Sends the call and runs the event loop until its answer is in. The limit is generous: on a
// loaded machine the application can be busy for seconds building a window before it answers.
QDBusMessage callAndWait(QDBusConnection& bus, const QDBusMessage& call) {
    // The call's limit of 25 seconds is below the loop's 30, so an unanswered call ends as an
    // error reply while events still run.
    QDBusPendingCall pending = bus.asyncCall(call, 25000);
    processEventsUntil([&] { return pending.isFinished(); }, std::chrono::seconds(30));
    pending.waitForFinished();
    return pending.reply();
}

// Reads one (id, properties, children) structure; the reads must follow that order, because the
// argument is a forward-only stream.
TrayHost::MenuItem readItem(const QDBusArgument& arg) {
    TrayHost::MenuItem item;
    QVariantMap properties;
    arg.beginStructure();
    arg >> item.id >> properties;
    // The children of this entry are not read: the tray menu has no submenus.
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
    }
    arg.endArray();
    arg.endStructure();
    item.separator = properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
    item.label = properties.value(QStringLiteral("label")).toString();
    // dbusmenu leaves out properties that have their default value, so a missing "enabled" or
    // "visible" means true.
    item.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    item.visible = properties.value(QStringLiteral("visible"), true).toBool();
    item.toggleType = properties.value(QStringLiteral("toggle-type")).toString();
    return item;
}

// An array of pixmaps, a(iiay): width, height and ARGB32 pixels in network byte order.
std::vector<QImage> readPixmaps(const QDBusArgument& arg) {
    std::vector<QImage> pictures;
    arg.beginArray();
    while (!arg.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
        // The widening cast comes before the multiplication, so large sizes do not overflow int. A
        // 22 x 22 picture needs 1936 bytes; one with another length is skipped, and the stream
        // already stands at the next structure.
        if (width <= 0 || height <= 0 || bytes.size() != static_cast<qsizetype>(width) * height * 4) continue;
        QImage picture(width, height, QImage::Format_ARGB32);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
        // The bytes of a pixel come as A, R, G, B: FF 10 20 30 becomes qRgba(0x10, 0x20, 0x30,
        // 0xFF).
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x, p += 4) picture.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        pictures.push_back(picture);
    }
    arg.endArray();
    return pictures;
}

}  // namespace

// The reader starts as a named but unconnected placeholder, because this object is made before the
// QApplication.
TrayHost::TrayHost()
    : bus_("DBUS_SESSION_BUS_ADDRESS", privateSessionBusAddress()), reader_(QStringLiteral("unconnected")) {
    Subprocess::Options options;
    options.stdoutFile = dir_ / "watcher.out";
    options.stderrFile = dir_ / "watcher.err";
    options.env["DBUS_SESSION_BUS_ADDRESS"] = privateSessionBusAddress();
    options.env["QT_QPA_PLATFORM"] = "offscreen";
    watcher_ = Subprocess::start({VT_SNI_WATCHER}, options);
    // The wait also ends when the watcher exits, so a failed start is reported at once with its
    // error output.
    if (!eventually([&] { return readTextFile(dir_ / "watcher.out").find("ready") != std::string::npos || !watcher_.running(); }) ||
        !watcher_.running())
        throw std::runtime_error("the StatusNotifierWatcher did not start: " + readTextFile(dir_ / "watcher.err"));
}

TrayHost::~TrayHost() {
    watcher_.stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("vellumtide-test-tray-host"));
}

QString TrayHost::itemService(std::chrono::milliseconds timeout) {
    QString service;
    processEventsUntil(
        [&] {
            const std::string out = readTextFile(dir_ / "watcher.out");
            const auto at = out.find("item ");
            if (at == std::string::npos) return false;
            // For "ready\nitem :1.5\n", at is 6 and the newline is at 15, so 4 characters from 11
            // are taken: ":1.5".
            service = QString::fromStdString(out.substr(at + 5, out.find('\n', at) - at - 5));
            return true;
        },
        timeout);
    return service;
}

QVariant TrayHost::itemProperty(const QString& name) {
    if (!reader_.isConnected()) reader_ = readerConnection();
    QDBusMessage get = QDBusMessage::createMethodCall(itemService(), kItemPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kItemInterface << name;
    QDBusMessage reply = callAndWait(reader_, get);
    // An error or a timeout becomes an invalid QVariant, which menuPath() turns into an empty path
    // and menu() into an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

QString TrayHost::toolTip() {
    // (icon name, icon pixmaps, title, text)
    const QDBusArgument arg = itemProperty(QStringLiteral("ToolTip")).value<QDBusArgument>();
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    // Read only to move the stream past the pictures to the title.
    readPixmaps(arg);
    arg >> title >> text;
    arg.endStructure();
    return title;
}

std::vector<QImage> TrayHost::iconPixmaps() {
    return readPixmaps(itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>());
}

QString TrayHost::menuPath() { return itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path(); }

std::vector<TrayHost::MenuItem> TrayHost::menu() {
    const QString path = menuPath();
    if (path.isEmpty()) return {};
    QDBusMessage aboutToShow = QDBusMessage::createMethodCall(itemService(), path, kMenuInterface, QStringLiteral("AboutToShow"));
    aboutToShow << 0;
    callAndWait(reader_, aboutToShow);
    // Lets menu changes queued by AboutToShow take effect before the layout is asked for.
    processEvents();
    QDBusMessage getLayout = QDBusMessage::createMethodCall(itemService(), path, kMenuInterface, QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth 1 its direct children, and the empty list asks for all
    // properties.
    getLayout << 0 << 1 << QStringList();
    QDBusMessage reply = callAndWait(reader_, getLayout);
    // The answer is (revision, layout), so the layout is the second argument.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
    std::vector<MenuItem> items;
    int id = 0;
    QVariantMap properties;
    root.beginStructure();
    root >> id >> properties;
    root.beginArray();
    while (!root.atEnd()) {
        QDBusVariant child;
        root >> child;
        items.push_back(readItem(child.variant().value<QDBusArgument>()));
    }
    root.endArray();
    root.endStructure();
    return items;
}

bool TrayHost::click(const QString& label) {
    // A menu that could not be read (an empty answer) is read again, as a panel would on the
    // next opening; an entry missing from a menu that was read is a missing entry.
    std::vector<MenuItem> items;
    processEventsUntil([&] { return !(items = menu()).empty(); }, std::chrono::seconds(30));
    // Labels are compared as exported, mnemonic marks included, and the first match is clicked.
    for (const MenuItem& item : items) {
        if (item.label != label) continue;
        QDBusMessage event = QDBusMessage::createMethodCall(itemService(), menuPath(), kMenuInterface, QStringLiteral("Event"));
        // The signature is isvu: the inner QDBusVariant makes the data a variant rather than a
        // plain int, and 0u makes the timestamp unsigned.
        event << item.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
        callAndWait(reader_, event);
        return true;
    }
    return false;
}

}  // namespace vt::test
