#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace vt {

// A store of one opaque secret per (service, account) pair. Calls block the calling thread
// (never call from the UI thread); a stop request ends a call that waits (an unlock prompt, say)
// with its failure. Implementations are safe to call from several threads at once.
class KeychainProtocol {
public:
    virtual ~KeychainProtocol();

    // Stores `data`, replacing the previous secret of the pair in one step: a failed save leaves
    // the previous secret as it was. Throws KeychainError::saveFailed.
    virtual void save(std::string_view data, std::string_view service, std::string_view account,
                      std::stop_token stop = {}) = 0;
    // Throws KeychainError::itemNotFound when the pair has no secret, loadFailed otherwise.
    virtual std::string load(std::string_view service, std::string_view account, std::stop_token stop = {}) = 0;
    // Removes the pair's secret; a missing one is no error. Throws KeychainError::deleteFailed.
    virtual void remove(std::string_view service, std::string_view account, std::stop_token stop = {}) = 0;
};

}  // namespace vt
