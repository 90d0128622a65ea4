#include "accounts/AccountError.h"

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

}  // namespace vt
