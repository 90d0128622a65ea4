/*
 * Creates the process-wide instance on first use; concurrent first callers get the same one.
 */
#include "accounts/KeyringUnlockRequests.h"

namespace vt {

const std::shared_ptr<KeyringUnlockRequests>& KeyringUnlockRequests::shared() {
    static const std::shared_ptr<KeyringUnlockRequests> requests = std::make_shared<KeyringUnlockRequests>();
    return requests;
}

}  // namespace vt
