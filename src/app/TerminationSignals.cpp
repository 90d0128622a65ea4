/*
 * Carries termination signals from the signal handler to the Qt event loop through a pipe. The
 * constructor opens the pipe and connects the notifier before it installs the handlers; the
 * destructor restores the old handlers before it closes the pipe.
 */
#include "app/TerminationSignals.h"

#include "platform/Log.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vt {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes to. One set of handlers per process.
int gWriteEnd = -1;
int gReadEnd = -1;
struct sigaction gPrevious[kSignals.size()];

extern "C" void onTerminationSignal(int signal) {
    // write() may change errno, which the interrupted code could be about to read.
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t ignored = ::write(gWriteEnd, &number, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (gWriteEnd >= 0) throw std::logic_error("TerminationSignals: only one may exist at a time");
    int fds[2];
    // Non-blocking matters at both ends: the read loop stops at an empty pipe, and the handler
    // cannot hang on a full one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("TerminationSignals: pipe: ") + std::strerror(errno));
    gReadEnd = fds[0];
    gWriteEnd = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(gReadEnd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        unsigned char number = 0;
        // Several signals may be queued by the time the notifier fires, so the pipe is drained.
        // SIGTERM arrives as the single byte 15.
        while (::read(gReadEnd, &number, 1) == 1) {
            logLine("Vellumtide", "Received signal %d, quitting", static_cast<int>(number));
            if (onSignal_) onSignal_(number);
        }
    });
    struct sigaction action{};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &gPrevious[i]);
}

TerminationSignals::~TerminationSignals() {
    // First of all, so that no signal reaches the handler once its descriptor is closed.
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    notifier_.reset();
    ::close(gReadEnd);
    ::close(gWriteEnd);
    // Lets a later object pass the constructor's check.
    gReadEnd = gWriteEnd = -1;
}

}  // namespace vt
