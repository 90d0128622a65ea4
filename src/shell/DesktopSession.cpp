/*
 * Looks for a desktop session in the environment, then watches the toolkit's messages while it
 * starts. The guard's constructor installs whileStarting, which queues ordinary messages in g_held
 * and turns a fatal one about the platform plugin into one log line and exit status 1. release()
 * puts the earlier handler back and replays the queue through it. A message handler is a plain
 * function, so the guard shares its state with it through the two globals.
 */
#include "shell/DesktopSession.h"

#include "platform/Log.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt {

namespace {

constexpr const char* kDesktopSessionTag = "Vellumtide";

// A variable that is unset and one set to nothing both come back empty, so callers treat them
// alike.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// What the toolkit said while the application started, to be printed in order once it has.
struct HeldMessage {
    QtMsgType type;
    // Copied, because the context's pointers need not outlive the handler's call.
    std::string file, function, category;
    int line;
    QString text;
};

// The one line: which session was named and could not be opened, or that none was named.
void sayWhatIsMissing() {
    std::string where;
    // With WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 the line ends in "WAYLAND_DISPLAY=wayland-0,
    // DISPLAY=:0".
    for (const char* name : {"WAYLAND_SOCKET", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const std::string value = variable(name);
        if (value.empty()) continue;
        if (!where.empty()) where += ", ";
        where += std::string(name) + "=" + value;
    }
    if (where.empty())
        logLine(kDesktopSessionTag, "Vellumtide needs a graphical desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set");
    else
        logLine(kDesktopSessionTag, "Vellumtide needs a graphical desktop session: none could be opened at %@", where);
}

QtMessageHandler g_previous = nullptr;
std::vector<HeldMessage>* g_held = nullptr;

void replayHeld() {
    if (!g_held) return;
    for (const HeldMessage& m : *g_held) {
        const QMessageLogContext context(m.file.empty() ? nullptr : m.file.c_str(), m.line,
                                         m.function.empty() ? nullptr : m.function.c_str(),
                                         m.category.empty() ? nullptr : m.category.c_str());
        g_previous(m.type, context, m.text);
    }
    g_held->clear();
}

void whileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        g_held->push_back({type, context.file ? context.file : "", context.function ? context.function : "",
                           context.category ? context.category : "", context.line, text});
        return;
    }
    if (!text.contains(QStringLiteral("platform plugin"))) {
        // Some other fatal error: the held messages go out first, or they would be lost when the
        // toolkit aborts.
        replayHeld();
        g_previous(type, context, text);
        return;
    }
    sayWhatIsMissing();
    // Inside the application's constructor: nothing may be torn down from here.
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

bool hasDesktopSession() {
    // WAYLAND_SOCKET: a compositor that started the application handed it a connection already.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"})
        if (!variable(name).empty()) return true;
    sayWhatIsMissing();
    return false;
}

std::string platformToRequest() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!variable(name).empty()) return {};
    return variable("WAYLAND_SOCKET").empty() ? std::string() : std::string("wayland");
}

DesktopSessionGuard::DesktopSessionGuard() {
    // The queue must exist before the handler is installed, since whileStarting uses it unchecked.
    g_held = new std::vector<HeldMessage>;
    previous_ = qInstallMessageHandler(whileStarting);
    g_previous = previous_;
}

DesktopSessionGuard::~DesktopSessionGuard() { release(); }

void DesktopSessionGuard::release() {
    if (released_) return;
    released_ = true;
    // The handler goes back before the queue is deleted: a later message would otherwise reach
    // whileStarting with g_held null.
    qInstallMessageHandler(previous_);
    replayHeld();
    delete g_held;
    g_held = nullptr;
    g_previous = nullptr;
}

}  // namespace vt
