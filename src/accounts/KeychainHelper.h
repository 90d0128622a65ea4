#pragma once

#include "accounts/KeychainProtocol.h"

namespace vt {

// The secret store over the Secret Service (libsecret): items of the schema
// "com.vellumtide.imap" with the string attributes "service" and "account", in the default
// collection. There is no other store: with no Secret Service, or a locked collection, every
// call fails (saveFailed, loadFailed, deleteFailed with the error's code).
//
// Each call takes the session bus and the service afresh, so a restarted keyring daemon is found
// again; the process's session-bus connection is kept from ending the process when the bus goes.
// A value without state.
class KeychainHelper final : public KeychainProtocol {
public:
    void save(std::string_view data, std::string_view service, std::string_view account,
              std::stop_token stop = {}) override;
    std::string load(std::string_view service, std::string_view account, std::stop_token stop = {}) override;
    void remove(std::string_view service, std::string_view account, std::stop_token stop = {}) override;

    static constexpr const char* kSchemaName = "com.vellumtide.imap";
};

}  // namespace vt
