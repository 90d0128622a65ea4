#pragma once

#include "platform/MainThread.h"
#include "triage/ObserverList.h"

#include <optional>
#include <string>
#include <variant>

namespace vt {

// The observable connection status of one monitored account. A shared object confined to the
// main thread: created there, read there, and every change happens there (setStatus() hops over
// from other threads), after which the observers are notified on the main thread. The agent
// holds it in its per-account map and the settings window shows it; the agent never sets it
// back to disconnected, and stopping monitoring leaves it as it was.
class MonitoringState {
public:
    // A plain value. Two statuses are equal when they are the same case with equal payloads.
    class Status {
    public:
        struct Reconnecting {
            int attempt = 0;  // counting from 1
            // The server's refusal of the last login, when it refused one for the moment (too
            // many connections, say): the user-facing text, shown while the attempts go on.
            std::optional<std::string> failure;
            bool operator==(const Reconnecting&) const = default;
        };
        struct AuthError {
            std::string message;  // the failure's user-facing description
            bool operator==(const AuthError&) const = default;
        };
        struct Disconnected {
            bool operator==(const Disconnected&) const = default;
        };
        struct Connected {
            // The failure that left a message in the inbox to be taken again (the user-facing
            // text), while the account is connected all the same; none when all went well.
            std::optional<std::string> failure;
            bool operator==(const Connected&) const = default;
        };
        using Value = std::variant<Reconnecting, AuthError, Disconnected, Connected>;

        Status() : value_(Disconnected{}) {}
        Status(Value value) : value_(std::move(value)) {}

        static Status reconnecting(int attempt, std::optional<std::string> failure = std::nullopt) {
            return Status(Reconnecting{attempt, std::move(failure)});
        }
        static Status authError(std::string message) { return Status(AuthError{std::move(message)}); }
        static Status disconnected() { return Status(Disconnected{}); }
        static Status connected(std::optional<std::string> failure = std::nullopt) {
            return Status(Connected{std::move(failure)});
        }

        const Value& value() const { return value_; }
        bool isConnected() const { return std::holds_alternative<Connected>(value_); }
        bool isDisconnected() const { return std::holds_alternative<Disconnected>(value_); }
        std::optional<int> reconnectAttempt() const;
        std::optional<std::string> reconnectFailure() const;
        std::optional<std::string> authErrorMessage() const;
        std::optional<std::string> connectedFailure() const;

        bool operator==(const Status&) const = default;

    private:
        Value value_;
    };

    using Token = ObserverList<Status>::Token;

    // `mainThread` must outlive this object. The status starts as disconnected.
    explicit MonitoringState(MainThread& mainThread);
    MonitoringState(const MonitoringState&) = delete;
    MonitoringState& operator=(const MonitoringState&) = delete;

    // Main thread only.
    const Status& status() const;
    // Why the account has no archive folder (the server refused to make one: what the user reads,
    // with the server's words), whatever the status; none once a move to its archive folder works.
    // Main thread only.
    const std::optional<std::string>& archiveProblem() const;
    // Whether the account's archived messages also stay in its inbox, flagged deleted, until the
    // user's own mail program removes them (the server can remove only every deleted message at
    // once, and the user has messages of their own marked deleted there); false once a move
    // removes its message from the inbox again. Information, not a failure: the messages are in
    // the archive folder. Main thread only.
    bool archivedStayInInbox() const;

    // Any thread: runs on the main thread and returns once the change is made and the observers
    // have run. Observers hear of a change only, not of a status set to the value it had.
    void setStatus(Status status);
    // The same for the archive problem; the observers are called with the status as it stands.
    void setArchiveProblem(std::optional<std::string> problem);
    // The same for archivedStayInInbox().
    void setArchivedStayInInbox(bool stay);

    // Main thread only. `callback` runs on the main thread with the new status after every
    // change (of the status, of the archive problem or of archivedStayInInbox()), for as long as
    // the token lives.
    [[nodiscard]] Token observe(std::function<void(const Status&)> callback);

private:
    MainThread& mainThread_;
    Status status_;
    std::optional<std::string> archiveProblem_;
    bool archivedStayInInbox_ = false;
    ObserverList<Status> observers_;
};

}  // namespace vt
