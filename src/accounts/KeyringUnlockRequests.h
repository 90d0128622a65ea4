#pragma once

#include <atomic>
#include <memory>

namespace vt {

// Whether the secret store may ask the Secret Service to unlock a locked keyring, which on a
// desktop puts an unlock dialog in front of the user: once in a run of the application, and once
// more each time the user asks for it (an account's Reconnect). Every other read of a locked
// keyring fails at once with KeychainError::locked, and whoever needs the secret waits for the
// unlock the Secret Service announces (KeyringWatch). Thread-safe.
class KeyringUnlockRequests {
public:
    // The process's own, which every KeychainHelper asks unless it is given another.
    static const std::shared_ptr<KeyringUnlockRequests>& shared();

    // True for the one caller that may ask now; false for every other until allowAnother().
    bool claim() noexcept { return allowed_.exchange(false); }
    // The user asked: the next read that finds the keyring locked asks to unlock it again.
    void allowAnother() noexcept { allowed_ = true; }

private:
    std::atomic<bool> allowed_{true};
};

}  // namespace vt
