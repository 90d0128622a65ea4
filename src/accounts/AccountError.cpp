/*
 * Builds the account list's errors with two texts each: a sentence for the user and a description
 * that names the error case. The constructor is private, so the factories here are the way to get
 * one, and each sets the kind that callers can branch on.
 */
#include "accounts/AccountError.h"

#include "platform/FileIO.h"

#include <cstring>

namespace vt {

AccountError::AccountError(Kind kind, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), kind_(kind) {}

AccountError AccountError::duplicateAccount(const std::string& email) {
    return AccountError(Kind::duplicateAccount, "Account already exists: " + email,
                        "AccountError.duplicateAccount(\"" + email + "\")");
}

AccountError AccountError::accountNotFound(const UUID& id) {
    return AccountError(Kind::accountNotFound, "Account not found: " + id.string(),
                        "AccountError.accountNotFound(" + id.string() + ")");
}

AccountError AccountError::saveFailed(const std::exception& cause) {
    // The path of the settings file says nothing to the user; what went wrong with it does.
    const auto* file = dynamic_cast<const FileError*>(&cause);
    // A full disk, for instance, reads "No space left on device" here, while the description below
    // takes describe(cause) whatever the type.
    const std::string reason = file ? std::string(std::strerror(file->errnoValue())) : localizedDescriptionOf(cause);
    return AccountError(Kind::saveFailed, "Could not save the account list: " + reason,
                        "AccountError.saveFailed(" + describe(cause) + ")");
}

}  // namespace vt
