/*
 * Plays the browser's side of a loopback HTTP exchange over blocking IPv4 sockets. Both exchange
 * functions run through one helper that connects, sends, then reads until the peer closes, an
 * error comes or the deadline passes. SilentConnection shares only the connecting step and then
 * owns the descriptor. The listening check opens no socket and reads the kernel's socket tables
 * instead.
 */
#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>

namespace vt::test {

namespace {

// The caller owns the returned descriptor and must close it; -1 stands for any failure.
int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace {

std::optional<std::string> exchange(std::uint16_t port, std::string_view bytes, std::size_t pieceSize,
                                    std::chrono::milliseconds pause, std::chrono::milliseconds timeout) {
    int fd = connectTo(port);
    if (fd < 0) return std::nullopt;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (sent > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
        // the test process. With 10 bytes and a piece size of 7, the sends offer 7 and then 3.
        ssize_t n = ::send(fd, bytes.data() + sent, std::min(pieceSize, bytes.size() - sent), MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered before it took the
        // whole request, so reading still follows.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        // Each poll gets only what is left of the one deadline, so a peer that trickles bytes
        // cannot stretch the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

}  // namespace

std::optional<std::string> exchangeBytes(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
    // One more than the length lets the first send offer everything.
    return exchange(port, bytes, bytes.size() + 1, std::chrono::milliseconds(0), timeout);
}

std::optional<std::string> exchangeInPieces(std::uint16_t port, std::string_view bytes, std::size_t pieceSize,
                                            std::chrono::milliseconds pause) {
    return exchange(port, bytes, pieceSize, pause, std::chrono::seconds(5));
}

std::string browserRequest(std::string_view target) {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
           "Accept: text/html,application/xhtml+xml\r\nConnection: keep-alive\r\n\r\n";
}

SilentConnection::SilentConnection(std::uint16_t port) : fd_(connectTo(port)) {}

SilentConnection::~SilentConnection() { close(); }

void SilentConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor keeps the destructor from closing it again after an explicit
    // close, when its number may belong to another file.
    fd_ = -1;
}

bool SilentConnection::closedByServerWithoutAnswer(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // End of stream and a reset both count as closed; a single readable byte means there was an
    // answer.
    return ::recv(fd_, &c, 1, 0) <= 0;
}

bool listensOnLoopbackOnly(std::uint16_t port) {
    // /proc/net/tcp: "sl local_address rem_address st ..." with addresses as hex IP:port, state 0A = LISTEN.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[16];
    // Port 8080 becomes ":1F90", the form the tables use.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int loopback = 0, other = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "0A" || !local.ends_with(wanted)) continue;
        (local.starts_with("0100007F:") ? loopback : other)++;
    }
    std::ifstream in6("/proc/net/tcp6");
    std::getline(in6, line);
    while (std::getline(in6, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(wanted)) other++;
    }
    return loopback == 1 && other == 0;
}

}  // namespace vt::test
