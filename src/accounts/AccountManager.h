#pragma once

#include "accounts/EmailAccount.h"
#include "accounts/IMAPCredentials.h"
#include "accounts/KeychainProtocol.h"
#include "platform/Uuid.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

class Defaults;

// The one owner of the account list and of the accounts' credentials. The list lives in memory,
// is read once at construction from the defaults key "vellumtide.imapAccounts" and written back
// whole after every change; each account's credentials are one secret (service
// "com.vellumtide.imap", account = the id in upper case) holding the credentials JSON.
//
// An actor: every method is safe from any thread. Methods that reach the secret store block on
// it (D-Bus) and so must not run on the UI thread; the list's own lock is never held across that.
// Readers see changes the next time they read accounts(); those that must know at once (the
// tray's no-account warning) observe the list.
class AccountManager {
public:
    static constexpr std::string_view kAccountsKey = "vellumtide.imapAccounts";
    static constexpr std::string_view kKeychainService = "com.vellumtide.imap";

    // `defaults` absent: the shared suite (which itself falls back to the standard defaults);
    // `keychain` absent: the Secret Service. A stored list that cannot be decoded gives an empty
    // list; its value is kept under a side key (logged) before the first save replaces it.
    explicit AccountManager(Defaults* defaults = nullptr, std::shared_ptr<KeychainProtocol> keychain = nullptr);

    // Every configured account, enabled or not, in the order added.
    std::vector<EmailAccount> accounts() const;

    // Fails with AccountError::duplicateAccount when an account has exactly this address
    // (case-sensitive), storing nothing; else stores the credentials (their KeychainError
    // passes on, and the list stays unchanged), appends the account and saves. When the list
    // cannot be saved, the account is taken out again, its credentials are deleted and the call
    // fails with AccountError::saveFailed: nothing of it is left for the next start.
    void addAccount(const EmailAccount& account, const IMAPCredentials& credentials, std::stop_token stop = {});
    // For a known address: stores the credentials under the existing account's id and takes
    // over the new authType only; returns the existing account as now stored. Otherwise adds the
    // account as addAccount does and returns it. A list that cannot be saved fails it with
    // saveFailed and puts back what was there: no new account, the old authType and secret.
    EmailAccount addOrUpdateAccount(const EmailAccount& account, const IMAPCredentials& credentials,
                                    std::stop_token stop = {});
    // Fails with accountNotFound. Removes the account and saves, then deletes its credentials (a
    // failure of that is ignored). A list that cannot be saved fails it with saveFailed, with the
    // account and its credentials kept.
    void removeAccount(const UUID& id, std::stop_token stop = {});
    // Replaces the stored record with the same id, all fields; fails with accountNotFound, and
    // with saveFailed (the old record kept) when the list cannot be saved.
    void updateAccount(const EmailAccount& account);
    // Sets only isEnabled of the stored record (what the agent stored meanwhile, such as the
    // last processed UID, stays) and saves; fails with accountNotFound, and with saveFailed (the
    // flag as it was) when the list cannot be saved.
    void setEnabled(const UUID& id, bool enabled);

    // Looks up by id only (the account need not be in the list). KeychainError::itemNotFound and
    // loadFailed pass on; an unreadable or incomplete secret gives decodingFailed.
    IMAPCredentials credentials(const UUID& id, std::stop_token stop = {}) const;
    // KeychainError::encodingFailed or saveFailed.
    void saveCredentials(const IMAPCredentials& credentials, const UUID& id, std::stop_token stop = {});

    // Set lastSyncDate to now / lastProcessedUID to `uid` and save; an unknown id changes nothing.
    // Never fail: a list that cannot be saved is logged and keeps the mark in memory, and the
    // next save that succeeds stores it.
    void markSynced(const UUID& id);
    void updateLastProcessedUID(const UUID& id, std::uint32_t uid);

    // Writes the whole list. Never fails: a write failure is logged.
    void saveAccounts();

    // Runs `listener` after every add, removal, update or enabled switch (not after the progress
    // marks above), on the thread that made the change, with no lock held, for as long as the
    // returned token lives (a call under way when it goes still finishes).
    using ListListener = std::function<void()>;
    [[nodiscard]] std::shared_ptr<const ListListener> observeList(ListListener listener);

    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

private:
    void loadAccounts();
    // Writes the list as it is now unless what is on disk is as new; throws what the write threw
    // (logged). writeMutex_ held.
    void writeLatestLocked();
    // Writes the list; a failure is logged only.
    void persist();
    // Writes the list unless the change of `changeVersion` is on disk already. When the write
    // fails, runs `undo` (with mutex_ held) before any other write, and throws saveFailed.
    void saveChange(std::uint64_t changeVersion, const std::function<void()>& undo);
    // saveChange, then tells the observers, on success and on failure alike.
    void commitChange(std::uint64_t changeVersion, const std::function<void()>& undo);
    void eraseLocked(const UUID& id);
    // The secret stored for `id`, nullopt when there is none.
    std::optional<std::string> storedSecret(const UUID& id, std::stop_token stop) const;
    void forgetCredentials(const UUID& id) noexcept;
    void restoreSecret(const std::string& secret, const UUID& id) noexcept;
    void reserveEmailLocked(std::unique_lock<std::mutex>& lock, const std::string& email);
    void releaseEmail(const std::string& email);
    void listChanged();

    Defaults& defaults_;
    std::shared_ptr<KeychainProtocol> keychain_;

    mutable std::mutex mutex_;
    std::condition_variable emailReleased_;
    std::vector<EmailAccount> accounts_;
    std::set<std::string> emailsInFlight_;  // addresses an add is storing credentials for
    std::uint64_t version_ = 0;

    std::mutex writeMutex_;  // orders the writes of the list; taken before mutex_, never inside it
    std::uint64_t writtenVersion_ = 0;
    std::optional<nlohmann::json> undecodableList_;  // guarded by writeMutex_

    std::mutex listenersMutex_;
    std::vector<std::weak_ptr<const ListListener>> listeners_;
};

}  // namespace vt
