#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <string>

namespace vt {

// A failure of the secret store. The user sees "Keychain save failed: 2" and the like; the log
// text (description()) adds what the Secret Service said, which never holds a secret.
class KeychainError : public Error {
public:
    enum class Kind { saveFailed, loadFailed, deleteFailed, encodingFailed, decodingFailed, itemNotFound, locked };

    static constexpr const char* kLockedText = "The keyring is locked";

    // `status` is the failing call's error code (GLib's code of the D-Bus or Secret Service error).
    static KeychainError saveFailed(std::int32_t status, const std::string& detail = {});
    static KeychainError loadFailed(std::int32_t status, const std::string& detail = {});
    static KeychainError deleteFailed(std::int32_t status, const std::string& detail = {});
    static KeychainError encodingFailed();
    static KeychainError decodingFailed();
    static KeychainError itemNotFound();
    // A read found the keyring locked, and it stayed so: no unlock could be asked for (see
    // KeyringUnlockRequests), or the one asked for was dismissed. `detail` says which.
    static KeychainError locked(const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }

private:
    KeychainError(Kind kind, std::int32_t status, std::string localized, std::string description);
    static KeychainError withStatus(Kind kind, const char* name, const char* text, std::int32_t status,
                                    const std::string& detail);
    Kind kind_;
    std::int32_t status_;
};

}  // namespace vt
