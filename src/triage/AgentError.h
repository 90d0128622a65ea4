#pragma once

#include "platform/Error.h"
#include "platform/Uuid.h"

#include <cstdint>
#include <exception>
#include <string>

namespace vt {

// The failure of the triage agent's own operations.
class AgentError : public Error {
public:
    enum class Kind {
        accountNotFound,
        restartNeedsOAuth2,
        mailboxRenumbered,
        moveNotRecorded,
        moveRefusedForNow,
        fetchGivenUp,
        summaryGivenUp,
    };

    // The account is not in the account list, or it is disabled. Described as
    // "Account not found: " and the UUID in its upper-case hyphenated form.
    static AgentError accountNotFound(const UUID& accountId);
    // Monitoring is restarted with the tokens of a new Google sign-in only; password accounts
    // change their password in the account settings.
    static AgentError restartNeedsOAuth2(const UUID& accountId);
    // The inbox has another UIDVALIDITY than the one a UID was read under, so the UID may name
    // another message now: nothing was done with it.
    static AgentError mailboxRenumbered(const UUID& accountId, std::uint32_t expected, std::uint32_t found);

    // The archive move of the message `subject` (INBOX UID `uid`) was not sent because the record
    // that makes it safe could not be written (`cause`): the message stays in the inbox, without a
    // log entry, to be decided again once writing works.
    static AgentError moveNotRecorded(const UUID& accountId, std::uint32_t uid, const std::string& subject,
                                      const std::exception& cause);
    // The server refused the archive move of the message `subject` (INBOX UID `uid`) for the
    // moment (`cause`, isPassingServerRefusal): the message stays in the inbox, without a log
    // entry, and its move goes again later with the decision already made.
    static AgentError moveRefusedForNow(const UUID& accountId, std::uint32_t uid, const std::string& subject,
                                        const std::exception& cause);

    // The fetch of the message at INBOX UID `uid` was given up for its link (`cause`) time after
    // time, while the server sent other messages between those times: the server stops answering
    // whenever it sends this one. Its failed entry says so.
    static AgentError fetchGivenUp(const UUID& accountId, std::uint32_t uid, const std::exception& cause);
    // The same for the summary of the message at INBOX UID `uid`: the server stops answering
    // whenever it sends this message's summary, so nothing of it (sender, subject) is known.
    static AgentError summaryGivenUp(const UUID& accountId, std::uint32_t uid, const std::exception& cause);

    Kind kind() const { return kind_; }
    const UUID& accountId() const { return accountId_; }

private:
    AgentError(Kind kind, const UUID& accountId, std::string localized, std::string description);
    static AgentError heldInInbox(Kind kind, const char* name, const UUID& accountId, std::uint32_t uid,
                                  const std::string& subject, const std::string& why, const std::exception& cause);
    Kind kind_;
    UUID accountId_;
};

}  // namespace vt
