#pragma once

#include "mail/ImapCommand.h"
#include "mail/ImapResponse.h"
#include "mail/ImapResponseParser.h"
#include "mail/MailServerError.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vt {

// Timeouts of one connection. Every wait ends at its timeout or when its stop token fires.
struct ConnectionTimeouts {
    std::chrono::milliseconds connect{30'000};   // resolve + TCP connect + TLS handshake
    // The rule a greeting or a response is held to once it is awaited (ResponsePace): no byte of
    // it for `read` (counted from the end of the response before it or the last write, whichever
    // came later, then from each arrival), and once it has begun, each further `progressBytes`
    // of it (or its whole rest) within `read` of the ones before. A link gone dead is given up
    // within `read` whatever the response's size, a server that sends a byte now and then
    // within about twice that, while a slow but steady link carries a message of any size.
    std::chrono::milliseconds read{60'000};
    std::uint64_t progressBytes{1024};
    std::chrono::milliseconds write{30'000};
};

class IoLoop;

// One implicit-TLS connection to an IMAP server, driven by the IoLoop's thread. The loop reads
// continuously and parses what arrives; callers on other threads write commands and take the
// parsed responses in order. Internal to the library: MailServerSession and IdleSession use it.
//
// Every method may be called from any thread but the loop's own. Once the connection has failed
// (closed by either side, reset, timed out, unparseable input) it stays failed, and every call
// throws MailServerError::connectionFailed with a text saying it is not connected.
class ImapConnection : public std::enable_shared_from_this<ImapConnection> {
public:
    using ContinuationHandler = std::function<std::string(const ImapResponse& continuation)>;
    struct Result {
        ImapResponse completion;             // the tagged response
        std::vector<ImapResponse> untagged;  // what arrived before it
    };

    // Resolves, connects, and completes a verified TLS handshake (SNI, chain against the system
    // trust store, host name or IP address checked). Does not read the greeting.
    static std::shared_ptr<ImapConnection> open(std::shared_ptr<IoLoop> loop, const std::string& host,
                                                std::uint16_t port, ConnectionTimeouts timeouts,
                                                ImapResponseParser::Limits limits, std::stop_token stop);
    ~ImapConnection();

    // The next response. Throws on failure, when the connection's ResponsePace gives it up (a
    // time-out: silence or slowness, logged with which) or its deadline passes, and when stop is
    // requested (the last two close the connection: its state is unknown after them).
    ImapResponse read(std::stop_token stop);
    // Waits up to `wait` for the next response; nullopt when the time passed or stop was
    // requested (the connection stays open). Throws when the connection failed.
    std::optional<ImapResponse> readFor(std::chrono::milliseconds wait, std::stop_token stop);
    void write(std::string bytes, std::stop_token stop);

    // What a command expects of the literals in its replies: none larger than `maxBytes`. One
    // that is announced larger ends the connection at its marker (the stream cannot be followed
    // past it without reading every byte), and the command fails with `refusal` of the size the
    // marker announced. It is called on the connection's thread.
    struct LiteralBound {
        std::uint64_t maxBytes = 0;
        std::function<MailServerError(std::uint64_t announced)> refusal;
    };

    // Sends the command and reads up to its completion. Literals follow LITERAL+ when
    // `literalPlus`, else each waits for the server's "+". Other continuations go to
    // `onContinuation`, whose return value is sent as one line (CRLF added); without a handler
    // a continuation is a protocol fault. `bound` holds from the command's first byte out to its
    // completion.
    Result execute(const ImapCommand& command, bool literalPlus, std::stop_token stop,
                   const ContinuationHandler& onContinuation = {}, const std::optional<LiteralBound>& bound = {});
    std::string nextTag();
    // From now on read() waits past `at` for nothing, however the response comes: for a command
    // bounded as a whole (the logout). Only the connection's one reader may call it.
    void setDeadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
    const ConnectionTimeouts& timeouts() const { return timeouts_; }

    // Closes the socket (idempotent, from any thread); pending and later calls fail.
    void close();
    bool isOpen() const;
    // Runs `listener` once the connection is over (closed by either side, failed, timed out), on
    // the thread that ended it, or at once when it already is. It must not block.
    void whenClosed(std::function<void()> listener);

private:
    struct State;
    explicit ImapConnection(std::shared_ptr<IoLoop> loop, std::string host, ConnectionTimeouts timeouts,
                            ImapResponseParser::Limits limits);
    std::shared_ptr<State> state_;
    std::shared_ptr<IoLoop> loop_;
    const std::string host_;  // for the log
    ConnectionTimeouts timeouts_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::uint32_t tagCounter_ = 0;
};

// The event loop of one session: an io_context run by one thread, and the TLS client context.
// Shared by the session's connections so that each outlives neither.
class IoLoop {
public:
    IoLoop();
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // Closes every connection still open, lets the thread finish and joins it. Afterwards no
    // new work is accepted. Idempotent.
    void finish();
    void track(const std::shared_ptr<ImapConnection>& connection);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt
