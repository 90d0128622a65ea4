/*
 * Keeps to one instance with a file lock and lets a later start reach the lock's holder over a
 * unix socket. acquire() settles the role once; a later start alternates there between trying the
 * lock and sending its request. In the primary, listen() starts a thread that serves one client at
 * a time: it checks the user, reads the request, posts the callback to the main thread and
 * answers. stopListening() wakes and joins that thread and closes the socket, while the lock stays
 * until destruction.
 */
#include "app/SingleInstance.h"

#include "platform/Log.h"
#include "platform/MainThread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace vt {

namespace {

constexpr std::string_view kSingleInstanceTag = "Vellumtide";
// The holder serves one client at a time and may spend the whole request timeout on a silent one.
// 5000 ms therefore outlasts two such clients ahead of this one (2 × 2000 ms).
constexpr int kReplyTimeoutMs = 5000;
constexpr int kRequestTimeoutMs = 2000;

bool fillAddress(sockaddr_un& address, const std::filesystem::path& path) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // Equal length is refused too, because the terminating null needs a byte: with the 108 bytes
    // of Linux, a path may have 107.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool samePeerUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, not the peer. A failed lookup counts as another user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == ::geteuid();
}

// Reads until `expected` has arrived in full, the peer closes, or `timeoutMs` passes.
bool readExactly(int fd, std::string_view expected, int timeoutMs) {
    std::string received;
    // One deadline covers the whole message, so a peer that sends a byte at a time cannot stretch
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (received.size() < expected.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[64];
        // Asks for no more than is still missing: with 5 of the 14 bytes of the open-settings
        // request here, at most 9. Anything the peer sends beyond that stays unread.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - received.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received == expected;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which by
        // default ends the process. The call may take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path directory, std::chrono::milliseconds connectPatience)
    : lockPath_(directory / kLockFileName), socketPath_(directory / kSocketFileName), connectPatience_(connectPatience) {}

SingleInstance::~SingleInstance() {
    // Must come first: the listener thread polls wakeFd_ until it is joined.
    stopListening();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (lockFd_ >= 0) ::close(lockFd_);  // drops the lock
}

SingleInstance::Role SingleInstance::acquire() {
    if (role_) return *role_;
    std::error_code ignored;
    std::filesystem::create_directories(lockPath_.parent_path(), ignored);
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the lock held after this process has ended.
    int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logLine(kSingleInstanceTag, "WARNING: Cannot open the instance lock %@ (%@), starting anyway", lockPath_.string(),
                std::strerror(errno));
        role_ = Role::primary;
        return *role_;
    }
    // The holder may be starting (the lock taken, its socket not open yet) or quitting (its
    // socket closed, the lock held until its process ends): until one of them answers or the
    // lock comes free, this start keeps trying both.
    const auto deadline = std::chrono::steady_clock::now() + connectPatience_;
    bool waited = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        // EWOULDBLOCK means another holder, which is worth waiting for; other errors would not
        // pass by waiting.
        if (error != EWOULDBLOCK) {
            ::close(fd);
            logLine(kSingleInstanceTag, "WARNING: Cannot take the instance lock %@ (%@), starting anyway", lockPath_.string(),
                    std::strerror(error));
            role_ = Role::primary;
            return *role_;
        }
        if (askHolderToOpenSettings()) {
            ::close(fd);
            logLine(kSingleInstanceTag, "Vellumtide is already running; asked it to open its settings window");
            role_ = Role::secondary;
            return *role_;
        }
        // Checked only after the lock and the holder were both tried, so even a patience of zero
        // gives each one attempt. An attempt may itself wait for the reply timeout, so the total
        // can exceed the patience.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            logLine(kSingleInstanceTag, "Vellumtide is already running, but it did not answer the request to open its settings window");
            role_ = Role::secondary;
            return *role_;
        }
        if (!waited)
            logLine(kSingleInstanceTag, "The running Vellumtide does not answer (starting or quitting); waiting for it");
        waited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waited) logLine(kSingleInstanceTag, "The running Vellumtide has ended; this start takes its place");
    // Kept open from here on, since closing the descriptor would release the lock.
    lockFd_ = fd;
    // For people who look: the holder's process id.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first so that a shorter id leaves no digits of a longer one behind. Failure is
    // ignored because the lock, not this text, decides who runs.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t ignoredWrite = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    role_ = Role::primary;
    return *role_;
}

bool SingleInstance::askHolderToOpenSettings() {
    sockaddr_un address;
    if (!fillAddress(address, socketPath_)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = false;
    // Fails at once when no one listens at the path; acquire() then tries again. The peer's user
    // is checked before anything is sent.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        answered = samePeerUser(fd) && writeAll(fd, kOpenSettingsRequest) && readExactly(fd, kAcknowledgement, kReplyTimeoutMs);
    ::close(fd);
    return answered;
}

void SingleInstance::stopListening() {
    // The thread is joined before the socket is closed, as it could otherwise poll a descriptor
    // number that has since been reused.
    if (server_.joinable()) {
        server_.request_stop();
        server_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(socketPath_.c_str());
    }
}

bool SingleInstance::listen(MainThread& mainThread, std::function<void()> onOpenSettings) {
    // wakeFd_ stays open after stopListening(), so this also refuses to listen again on an object
    // that has stopped.
    if (role_ != Role::primary || listenFd_ >= 0 || wakeFd_ >= 0) return false;
    sockaddr_un address;
    if (!fillAddress(address, socketPath_)) {
        logLine(kSingleInstanceTag, "WARNING: The instance socket path is too long: %@", socketPath_.string());
        return false;
    }
    // We hold the lock, so whatever lies at the path was left by an instance that is gone.
    ::unlink(socketPath_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is set before listening starts: until then connections are refused, so no client
    // gets in under the default permissions.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        logLine(kSingleInstanceTag, "WARNING: Cannot open the instance socket %@ (%@)", socketPath_.string(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(fd);
        ::unlink(socketPath_.c_str());
        return false;
    }
    // The thread reads these members without a lock, so they must all be set before it starts.
    listenFd_ = fd;
    mainThread_ = &mainThread;
    onOpenSettings_ = std::move(onOpenSettings);
    server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    return true;
}

void SingleInstance::serve(std::stop_token stop) {
    // A stop request alone does not interrupt poll(), which waits here without a timeout; the
    // write makes wakeFd_ readable and ends the wait. If stop was requested already, the callback
    // runs at once, so the request is not missed.
    std::stop_callback onStop(stop, [fd = wakeFd_] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so clients still queued when stop is requested
        // get no answer.
        if (fds[1].revents) return;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (!samePeerUser(client)) {
            logLine(kSingleInstanceTag, "WARNING: Refused a request from another user on the instance socket");
        } else if (readExactly(client, kOpenSettingsRequest, kRequestTimeoutMs)) {
            logLine(kSingleInstanceTag, "Another start asked to open the settings window");
            // Passes a copy, as later requests need the function again. The answer follows the
            // posting, so "ok" says that the call was queued, not that the window is open.
            mainThread_->post(onOpenSettings_);
            writeAll(client, kAcknowledgement);
        }
        ::close(client);
    }
}

}  // namespace vt
