#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vt {

// The one-shot HTTP endpoint on 127.0.0.1 that receives the browser's redirect at the end of a
// sign-in. One server serves one authorization attempt and is never restarted.
//
// It answers only the redirect that belongs to this attempt: a GET of "/" whose "state" equals
// the expected one (compared in constant time). That request gets the success page when it
// carries a code (and no error), an error page otherwise, and completes the wait with the
// callback URL "http://127.0.0.1:<port>" + the request target; then the server stops listening.
// Every other request is answered 400 (404 for another path, such as /favicon.ico) and the wait
// goes on. A connection must send its request headers (at most maxRequestBytes) within
// requestTimeoutSeconds; connections that send nothing (browsers open such spare connections)
// are dropped without an answer.
//
// The network work runs on a thread of the server's own. All methods are safe from any thread.
class LoopbackServer {
public:
    struct Options {
        double requestTimeoutSeconds = 10;
        std::size_t maxRequestBytes = 8192;
        std::size_t maxConnections = 16;  // further connections are closed at once
    };

    static constexpr std::string_view kLoopbackBase = "http://127.0.0.1:";

    explicit LoopbackServer(std::string expectedState);
    LoopbackServer(std::string expectedState, Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Listens on 127.0.0.1 at a port the system picks. Throws LoopbackServerError.
    void start();
    // The port start() got; 0 before.
    std::uint16_t assignedPort() const;

    // Blocks until the redirect arrives and returns its callback URL. A redirect that came
    // before the call is returned at once. Fails with OAuth2Error::authorizationFailed:
    // "Sign-in timed out. Please try again." once `timeoutSeconds` have passed on the boot clock
    // (a later request completes nothing), "Sign-in was cancelled." after stop() or a stop
    // request; LoopbackServerError when listening fails.
    std::string waitForCallback(double timeoutSeconds, std::stop_token stop = {});

    // Ends a pending wait with "Sign-in was cancelled." (unless it has its outcome already) and
    // closes the listener and every connection. May be called at any time, more than once.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt
