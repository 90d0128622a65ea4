#pragma once

#include "mail/IdleSettings.h"
#include "mail/ServerEvent.h"

#include "platform/Channel.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vt {

class ImapConnection;
struct ImapResponse;

// A running IDLE watch of one mailbox, on a connection of its own (so that commands on the
// session's command connection never end it). A thread of its own reads the server's notices and
// renews IDLE (DONE, then IDLE again) before `renewalInterval` passes.
//
// The event sequence ends, for good, when the server says BYE (the `bye` event is the last one),
// when the connection drops or the server ends IDLE, when a renewal fails, and after end() or
// close(). It is never re-established: the caller decides whether to watch again.
//
// Thread-safe: one thread may take events while another ends the watch.
class IdleSession {
public:
    // Made by MailServerSession::idle() on a connection with the mailbox selected: issues IDLE
    // and waits for the server to accept it (throws MailServerError when it does not), then
    // starts the thread. Without `idleSupported` the watch polls with NOOP every `noopInterval`.
    // `initialEvents` are handed out first.
    static std::shared_ptr<IdleSession> start(std::shared_ptr<ImapConnection> connection, IdleSettings settings,
                                              bool idleSupported, std::vector<ServerEvent> initialEvents,
                                              std::stop_token stop);
    ~IdleSession();
    IdleSession(const IdleSession&) = delete;
    IdleSession& operator=(const IdleSession&) = delete;

    // The next event; nullopt once the sequence has ended (or when stop is requested).
    std::optional<ServerEvent> next(std::stop_token stop = {});

    // Ends the watch: DONE, and waits up to `doneTimeout` for the server to complete IDLE; then
    // the connection is closed and the sequence ends. Throws MailServerError (timeout, or the
    // connection's failure) when the server did not complete IDLE. A second call does nothing.
    void end(std::stop_token stop = {});

    // Ends the watch at once, without DONE (the session is going away).
    void close();

    // Why the sequence ended ("BYE: Server shutting down.", the connection's failure, ...);
    // nullopt while it runs.
    std::optional<std::string> endReason() const;
    bool isRunning() const;

    // The event a server notice stands for, if any.
    static std::optional<ServerEvent> eventFrom(const ImapResponse& response);

private:
    IdleSession(std::shared_ptr<ImapConnection> connection, IdleSettings settings, bool idling);
    void run();
    void finish(std::string reason);
    // Hands an unsolicited response on; returns the reason when it ends the watch.
    std::optional<std::string> forward(const ImapResponse& response);
    void waitForCompletion(const std::string& tag, std::chrono::milliseconds timeout);
    void startIdle(std::stop_token stop);
    void noop();

    std::shared_ptr<ImapConnection> connection_;
    IdleSettings settings_;
    bool idling_;
    std::string idleTag_;
    Channel<ServerEvent> events_;

    mutable std::mutex m_;
    std::condition_variable_any cv_;
    bool finished_ = false;
    bool ended_ = false;
    std::optional<std::string> endReason_;
    std::exception_ptr endFailure_;
    std::stop_source endRequest_;
    std::thread pump_;
};

}  // namespace vt
