#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vt {

// SIGTERM, SIGINT and SIGHUP take the application's quit path: while this object lives, each of
// them runs `onSignal` on the Qt main thread (the signal handler only writes its number to a
// pipe; a socket notifier reads it there), so the quit runs as the tray's Quit does, "app_quit"
// included. A second signal while the first quit is under way is handed on as well: the quit
// path itself ignores repeats. Make one, on the main thread after the QCoreApplication; the
// previous dispositions come back when it goes.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vt
