#pragma once

#include "platform/Uuid.h"

#include <optional>
#include <string>
#include <variant>

namespace vt {

// What the triage agent reports to its listeners. A plain value: produced on the agent's worker
// threads, consumed on the main thread. Every case carries the account's identifier first.
class TriageEvent {
public:
    struct Connected {
        UUID accountId{};
        bool operator==(const Connected&) const = default;
    };
    // No reason when monitoring was stopped; "Server closed connection" when the server hung up.
    struct Disconnected {
        UUID accountId{};
        std::optional<std::string> reason{};
        bool operator==(const Disconnected&) const = default;
    };
    // Sender and subject are known; the body has not been extracted yet.
    struct Processing {
        UUID accountId{};
        std::string subject{};
        bool operator==(const Processing&) const = default;
    };
    struct Decided {
        UUID accountId{};
        std::string subject{};
        bool shouldArchive = false;
        std::optional<std::string> reasoning{};
        bool operator==(const Decided&) const = default;
    };
    // A failure that is no authentication failure (a failed reconnection, a failed triage).
    struct Error {
        UUID accountId{};
        std::string message{};
        bool operator==(const Error&) const = default;
    };
    struct AuthError {
        UUID accountId{};
        std::string message{};
        bool operator==(const AuthError&) const = default;
    };
    struct Reconnecting {
        UUID accountId{};
        int attempt = 0;
        bool operator==(const Reconnecting&) const = default;
    };
    // The account has no archive folder and the server refused to make one (`problem`: what the
    // user reads, with the server's words), or, with no problem, a move to its archive folder
    // worked again. Told once per change.
    struct ArchiveFolder {
        UUID accountId{};
        std::optional<std::string> problem{};
        bool operator==(const ArchiveFolder&) const = default;
    };

    using Value = std::variant<Connected, Disconnected, Processing, Decided, Error, AuthError, Reconnecting, ArchiveFolder>;

    TriageEvent(Value value) : value_(std::move(value)) {}

    static TriageEvent connected(UUID accountId) { return TriageEvent(Connected{accountId}); }
    static TriageEvent disconnected(UUID accountId, std::optional<std::string> reason = std::nullopt) {
        return TriageEvent(Disconnected{accountId, std::move(reason)});
    }
    static TriageEvent processing(UUID accountId, std::string subject) {
        return TriageEvent(Processing{accountId, std::move(subject)});
    }
    static TriageEvent decided(UUID accountId, std::string subject, bool shouldArchive,
                               std::optional<std::string> reasoning) {
        return TriageEvent(Decided{accountId, std::move(subject), shouldArchive, std::move(reasoning)});
    }
    static TriageEvent error(UUID accountId, std::string message) { return TriageEvent(Error{accountId, std::move(message)}); }
    // The error of a message recorded as failed: "Triage failed for '<subject>': <message>".
    static TriageEvent triageFailed(UUID accountId, const std::string& subject, const std::string& message) {
        return error(accountId, "Triage failed for '" + subject + "': " + message);
    }
    static TriageEvent authError(UUID accountId, std::string message) {
        return TriageEvent(AuthError{accountId, std::move(message)});
    }
    static TriageEvent reconnecting(UUID accountId, int attempt) { return TriageEvent(Reconnecting{accountId, attempt}); }
    static TriageEvent archiveFolder(UUID accountId, std::optional<std::string> problem) {
        return TriageEvent(ArchiveFolder{accountId, std::move(problem)});
    }

    const Value& value() const { return value_; }
    UUID accountId() const;

    // The case, or nullptr when the event is another case: `if (auto* d = e.as<TriageEvent::Decided>())`.
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }
    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value_);
    }

    bool operator==(const TriageEvent&) const = default;

private:
    Value value_;
};

}  // namespace vt
