#pragma once

#include "platform/Error.h"
#include "platform/Uuid.h"

#include <exception>
#include <string>

namespace vt {

// A failure of the account list itself (the secret store's failures are KeychainError).
class AccountError : public Error {
public:
    enum class Kind { duplicateAccount, accountNotFound, saveFailed };

    // "Account already exists: " followed by the address.
    static AccountError duplicateAccount(const std::string& email);
    // "Account not found: " followed by the id in upper case.
    static AccountError accountNotFound(const UUID& id);
    // "Could not save the account list: " followed by why (the system's text for a file error).
    static AccountError saveFailed(const std::exception& cause);

    Kind kind() const noexcept { return kind_; }

private:
    AccountError(Kind kind, std::string localized, std::string description);
    Kind kind_;
};

}  // namespace vt
