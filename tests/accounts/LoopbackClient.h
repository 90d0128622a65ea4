#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::test {

// What a browser does to the loopback listener, at the byte level.

// Connects to 127.0.0.1:port, sends `bytes` and reads until the server closes. nullopt when the
// connection is refused; the bytes received otherwise (empty when the server closed without an
// answer). Gives up reading after `timeout`.
std::optional<std::string> exchangeBytes(std::uint16_t port, std::string_view bytes,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same, sending `bytes` in pieces of `pieceSize` with `pause` between them.
std::optional<std::string> exchangeInPieces(std::uint16_t port, std::string_view bytes, std::size_t pieceSize,
                                            std::chrono::milliseconds pause);

// "GET <target> HTTP/1.1" with the headers a browser sends.
std::string browserRequest(std::string_view target);

// A connection that is opened and kept silent (a browser's spare connection) until destroyed
// or closed.
class SilentConnection {
public:
    explicit SilentConnection(std::uint16_t port);
    ~SilentConnection();
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;
    bool connected() const { return fd_ >= 0; }
    // Waits until the server closes its end; true when it did within `timeout` without sending.
    bool closedByServerWithoutAnswer(std::chrono::milliseconds timeout);
    void close();

private:
    int fd_ = -1;
};

// Whether the kernel has a socket listening on 127.0.0.1:port (and on no other address).
bool listensOnLoopbackOnly(std::uint16_t port);

}  // namespace vt::test
