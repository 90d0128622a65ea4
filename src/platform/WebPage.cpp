/*
 * Starts xdg-open for an https address and turns its outcome into true or false. openWebPage
 * checks the address, spawns the child with a reduced set of descriptors and a reset signal state,
 * then lets waitForExit collect the exit status for a limited time. A child that ends in that time
 * is reaped there; one still running is handed to a detached thread, so the two never wait for the
 * same pid at once.
 */
#include "platform/WebPage.h"

#include "platform/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace vt {

bool isOpenableWebAddress(const std::string& url) {
    static constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    // A host must follow the scheme.
    char first = url[kScheme.size()];
    if (first == '/' || first == '?' || first == '#') return false;
    // The loop variable must be unsigned: as signed values, UTF-8 bytes from 0x80 up would be
    // negative and fail the <= 0x20 test.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

namespace {

// Waits up to `timeout` for `pid` to end. Returns its wait status, or nullopt while it runs on.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when the process ends, which lets poll wait with a timeout; waitpid
    // has none.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        ::close(pidfd);
        if (r <= 0) return std::nullopt;
    } else {
        // No pidfd (an old kernel): look every few milliseconds.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return status;
            if (r < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int status = 0;
    pid_t r;
    do {
        // poll has already reported the end, so this returns at once; it is still needed to fetch
        // the status and remove the zombie.
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return std::nullopt;
    return status;
}

}  // namespace

bool openWebPage(const std::string& url, std::chrono::milliseconds exitWait) {
    if (!isOpenableWebAddress(url)) {
        logLine("Vellumtide", "WARNING: refused to open a web page that is not an https address");
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The browser must not inherit our sockets and files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals carry over into a spawned program. Without these two attributes
    // the child would go on blocking or ignoring whatever this process does.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    // argv takes writable char pointers, hence local strings that live until the spawn returns.
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number rather than setting errno, so rc itself goes to
    // strerror.
    if (rc != 0) {
        logLine("Vellumtide", "ERROR: could not start xdg-open: %@", std::strerror(rc));
        return false;
    }

    auto status = waitForExit(pid, exitWait);
    if (!status) {
        // Still running: the browser (or xdg-open waiting for it) is up. Reap it when it ends.
        std::thread([pid] {
            // pid is captured by value because this thread can outlive the call that started it.
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
    // A wait status holds an exit code or a signal number, and WIFEXITED tells which macro may be
    // used: exit code 3 logs "exit status 3", a child ended by SIGTERM logs "signal 15".
    if (WIFEXITED(*status))
        logLine("Vellumtide", "ERROR: xdg-open could not open the web page (exit status %d)", WEXITSTATUS(*status));
    else
        logLine("Vellumtide", "ERROR: xdg-open could not open the web page (signal %d)", WTERMSIG(*status));
    return false;
}

WebPageOpener defaultWebPageOpener() {
    return [](const std::string& url) { return openWebPage(url); };
}

}  // namespace vt
