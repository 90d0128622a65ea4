#pragma once

#include "platform/Error.h"
#include "platform/Uuid.h"

#include <cstdint>

namespace vt {

// The failure of the triage agent's own operations.
class AgentError : public Error {
public:
    enum class Kind { accountNotFound, restartNeedsOAuth2, mailboxRenumbered };

    // The account is not in the account list, or it is disabled. Described as
    // "Account not found: " and the UUID in its upper-case hyphenated form.
    static AgentError accountNotFound(const UUID& accountId);
    // Monitoring is restarted with the tokens of a new Google sign-in only; password accounts
    // change their password in the account settings.
    static AgentError restartNeedsOAuth2(const UUID& accountId);
    // The inbox has another UIDVALIDITY than the one a UID was read under, so the UID may name
    // another message now: nothing was done with it.
    static AgentError mailboxRenumbered(const UUID& accountId, std::uint32_t expected, std::uint32_t found);

    Kind kind() const { return kind_; }
    const UUID& accountId() const { return accountId_; }

private:
    AgentError(Kind kind, const UUID& accountId, std::string localized, std::string description);
    Kind kind_;
    UUID accountId_;
};

}  // namespace vt
