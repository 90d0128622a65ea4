#pragma once

#include "platform/Error.h"
#include "platform/Uuid.h"

#include <string>

namespace vt {

// A failure of the account list itself (the secret store's failures are KeychainError).
class AccountError : public Error {
public:
    enum class Kind { duplicateAccount, accountNotFound };

    // "Account already exists: " followed by the address.
    static AccountError duplicateAccount(const std::string& email);
    // "Account not found: " followed by the id in upper case.
    static AccountError accountNotFound(const UUID& id);

    Kind kind() const noexcept { return kind_; }

private:
    AccountError(Kind kind, std::string localized, std::string description);
    Kind kind_;
};

}  // namespace vt
