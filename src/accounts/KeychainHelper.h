#pragma once

#include "accounts/KeychainProtocol.h"
#include "accounts/KeyringUnlockRequests.h"

#include <memory>

namespace vt {

// The secret store over the Secret Service (libsecret): items of the schema
// "com.vellumtide.imap" with the string attributes "service" and "account", in the default
// collection. There is no other store: with no Secret Service every call fails (saveFailed,
// loadFailed, deleteFailed with the error's code).
//
// A locked keyring: a load asks the Secret Service to unlock the item (a dialog on a desktop)
// only when `unlocks` lets it (once per run, and again when the user asks); otherwise, and when
// the unlock is dismissed, it fails with KeychainError::locked. A save or a removal, which only
// the user's own actions and a token refresh after a load make, asks as libsecret does.
//
// Each call takes the session bus and the service afresh, so a restarted keyring daemon is found
// again; the process's session-bus connection is kept from ending the process when the bus goes.
// Holds nothing but the unlock requests it asks.
class KeychainHelper final : public KeychainProtocol {
public:
    explicit KeychainHelper(std::shared_ptr<KeyringUnlockRequests> unlocks = KeyringUnlockRequests::shared())
        : unlocks_(std::move(unlocks)) {}

    void save(std::string_view data, std::string_view service, std::string_view account,
              std::stop_token stop = {}) override;
    std::string load(std::string_view service, std::string_view account, std::stop_token stop = {}) override;
    void remove(std::string_view service, std::string_view account, std::stop_token stop = {}) override;

    static constexpr const char* kSchemaName = "com.vellumtide.imap";

private:
    std::shared_ptr<KeyringUnlockRequests> unlocks_;
};

}  // namespace vt
