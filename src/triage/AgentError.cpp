/*
 * Makes the agent's errors through one factory function per kind, all ending in the private
 * constructor. Each error carries two texts: a sentence for the user, and a description that names
 * the kind with the account and, where there are any, the UID, numbers and cause. A cause is
 * turned into text at once, so the error keeps no reference to the caught exception.
 */
#include "triage/AgentError.h"

namespace vt {

// The texts go to the base class; the kind and the account stay here, so callers can tell failures
// apart without reading the words.
AgentError::AgentError(Kind kind, const UUID& accountId, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), kind_(kind), accountId_(accountId) {}

AgentError AgentError::accountNotFound(const UUID& accountId) {
    // Both texts carry the id here; the other kinds show it in the description only.
    const std::string id = accountId.string();
    return AgentError(Kind::accountNotFound, accountId, "Account not found: " + id,
                      "AgentError.accountNotFound(" + id + ")");
}

// The user's sentence says what to do instead, since the account exists but has no Google sign-in
// to renew.
AgentError AgentError::restartNeedsOAuth2(const UUID& accountId) {
    const std::string id = accountId.string();
    return AgentError(Kind::restartNeedsOAuth2, accountId,
                      "Signing in again needs a Google account; change a password in the account settings",
                      "AgentError.restartNeedsOAuth2(" + id + ")");
}

// Both numbers have the same type, so a swapped call would still compile: `expected` is the value
// the UID was read under, `found` the present one. With 7 and 9 the description ends in
// "uidValidity 7 -> 9)".
AgentError AgentError::mailboxRenumbered(const UUID& accountId, std::uint32_t expected, std::uint32_t found) {
    return AgentError(Kind::mailboxRenumbered, accountId,
                      "The server renumbered the inbox since the email was loaded, so it was not moved",
                      "AgentError.mailboxRenumbered(" + accountId.string() + ", uidValidity " +
                          std::to_string(expected) + " -> " + std::to_string(found) + ")");
}

// A message left in the inbox, its archive move not made: the user's words say why (`why`), and
// the description names the failure by `name` with the account, the UID and the cause.
AgentError AgentError::heldInInbox(Kind kind, const char* name, const UUID& accountId, std::uint32_t uid,
                                   const std::string& subject, const std::string& why, const std::exception& cause) {
    // `why` follows "inbox" with nothing between, so it must bring its own leading space or colon,
    // and the cause comes after another colon. The user's text takes the cause's localized words,
    // the description takes describe().
    return AgentError(kind, accountId, "'" + subject + "' stays in the inbox" + why + ": " + localizedDescriptionOf(cause),
                      std::string("AgentError.") + name + "(" + accountId.string() + ", UID " + std::to_string(uid) + ", " +
                          describe(cause) + ")");
}

AgentError AgentError::moveNotRecorded(const UUID& accountId, std::uint32_t uid, const std::string& subject,
                                       const std::exception& cause) {
    // For the subject Offer this reads "'Offer' stays in the inbox: its archive move could not be
    // recorded: " and then the cause.
    return heldInInbox(Kind::moveNotRecorded, "moveNotRecorded", accountId, uid, subject,
                       ": its archive move could not be recorded", cause);
}

AgentError AgentError::moveRefusedForNow(const UUID& accountId, std::uint32_t uid, const std::string& subject,
                                         const std::exception& cause) {
    // Begins with a space, not a colon, so that the sentence runs on as "stays in the inbox for
    // now".
    return heldInInbox(Kind::moveRefusedForNow, "moveRefusedForNow", accountId, uid, subject,
                       " for now: the server refused its archive move", cause);
}

AgentError AgentError::fetchGivenUp(const UUID& accountId, std::uint32_t uid, const std::exception& cause) {
    // The user's sentence leaves the cause out; the UID and the cause are found in the description
    // alone.
    return AgentError(Kind::fetchGivenUp, accountId,
                      "The server stopped answering while it sent this message, every time it was asked for it",
                      "AgentError.fetchGivenUp(" + accountId.string() + ", UID " + std::to_string(uid) + ", " +
                          describe(cause) + ")");
}

AgentError AgentError::summaryGivenUp(const UUID& accountId, std::uint32_t uid, const std::exception& cause) {
    // No subject is taken, because the summary that would have given it never arrived; the UID is
    // what identifies the message.
    return AgentError(Kind::summaryGivenUp, accountId,
                      "The server stopped answering while it sent this message's summary, every time it was asked for it",
                      "AgentError.summaryGivenUp(" + accountId.string() + ", UID " + std::to_string(uid) + ", " +
                          describe(cause) + ")");
}

}  // namespace vt
