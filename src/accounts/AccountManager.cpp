/*
 * Keeps the account list in memory, its JSON copy in the defaults and each account's secret in the
 * keychain, and holds the three in step when a write fails. A change is made under mutex_, gets
 * the next version number, and is then written under writeMutex_ with mutex_ released in between.
 * Where both are held, writeMutex_ is taken first; the reverse order could deadlock. User changes
 * are undone and reported when the list cannot be saved, whereas sync progress stays in memory for
 * a later write. Listeners are called last, with no lock held.
 */
#include "accounts/AccountManager.h"

#include "accounts/AccountError.h"
#include "accounts/DecodingError.h"
#include "accounts/KeychainError.h"
#include "accounts/KeychainHelper.h"
#include "accounts/StoredCredentials.h"
#include "platform/Dates.h"
#include "platform/Defaults.h"
#include "platform/Log.h"

#include <algorithm>

namespace vt {

namespace {

constexpr const char* kLogTag = "Vellumtide";

template <class List, class Pred>
auto findIf(List& list, Pred pred) {
    return std::find_if(list.begin(), list.end(), pred);
}

// "20240101T100000Z": the time in a side key's name.
std::string compactTimestamp() {
    std::string iso = iso8601String(Date::now());
    std::erase_if(iso, [](char c) { return c == '-' || c == ':'; });
    return iso;
}

}  // namespace

// Null arguments select the shared defaults and a new KeychainHelper. Loading comes last because
// it reads defaults_.
AccountManager::AccountManager(Defaults* defaults, std::shared_ptr<KeychainProtocol> keychain)
    : defaults_(defaults ? *defaults : Defaults::shared()),
      keychain_(keychain ? std::move(keychain) : std::make_shared<KeychainHelper>()) {
    loadAccounts();
}

// Runs from the constructor, before another thread can have the object, and so takes no lock. With
// nothing stored the list stays empty.
void AccountManager::loadAccounts() {
    auto stored = defaults_.value(kAccountsKey);
    if (!stored) return;
    try {
        if (!stored->is_array()) throw DecodingError::dataCorrupted("not a JSON array");
        std::vector<EmailAccount> list;
        list.reserve(stored->size());
        for (auto& record : *stored) list.push_back(EmailAccount::fromJSON(record));
        // Reached only when every record has decoded, so a partly read list is never taken over.
        accounts_ = std::move(list);
    } catch (const DecodingError&) {
        // One bad record is enough to start without accounts; the value is set aside before the
        // first save, so that nothing the user had is overwritten unseen.
        undecodableList_ = std::move(*stored);
    }
}

std::vector<EmailAccount> AccountManager::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

// Writes the current list, not the one a particular caller changed; the caller must hold
// writeMutex_, which also guards writtenVersion_ and undecodableList_. The list and its version
// are copied together under mutex_, so readers are not held up by the disk.
void AccountManager::writeLatestLocked() {
    std::vector<EmailAccount> accounts;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        accounts = accounts_;
        version = version_;
    }
    // Two changes can share one write: if versions 5 and 6 are both made before the first write,
    // that write stores 6, and the caller with 5 or 6 that comes next has nothing left to do.
    if (version <= writtenVersion_) return;  // this list, or a newer one, is on disk already
    if (undecodableList_) {
        std::string sideKey = std::string(kAccountsKey) + ".undecodable-" + compactTimestamp();
        try {
            // This must succeed before the accounts key is overwritten below. If it throws, the
            // old value is still in its place and undecodableList_ is kept for the next try.
            defaults_.set(sideKey, *undecodableList_);
        } catch (const std::exception& e) {
            logLine(kLogTag, "ERROR: Failed to keep the undecodable account list, not saving accounts: %@", describe(e));
            throw;
        }
        logLine(kLogTag, "WARNING: Stored account list could not be decoded; kept it under %@", sideKey);
        // Cleared so that later saves do not make another side copy.
        undecodableList_.reset();
    }
    nlohmann::json list;
    try {
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (auto& account : accounts) records.push_back(account.toJSON());
        list = nlohmann::json::parse(records.dump());
    } catch (const nlohmann::json::exception&) {
        logLine(kLogTag, "ERROR: Failed to encode accounts");
        return;
    }
    try {
        defaults_.set(kAccountsKey, std::move(list));
        // Advanced only after the write went through, so a failed version still counts as
        // unwritten.
        writtenVersion_ = version;
    } catch (const std::exception& e) {
        logLine(kLogTag, "ERROR: Failed to save accounts: %@", describe(e));
        throw;
    }
}

// For changes that are not worth failing the caller over: a write error ends here.
void AccountManager::persist() {
    std::lock_guard write(writeMutex_);
    try {
        writeLatestLocked();
    } catch (const std::exception&) {
        // Logged; the list in memory keeps the change, and the next write that succeeds stores it.
    }
}

// Stores a change or takes it back. The caller must have released mutex_, and undo runs with
// mutex_ held, so it may touch accounts_ but must not lock again. Because the lock was free in
// between, undo has to cope with a list that others have changed since.
void AccountManager::saveChange(std::uint64_t changeVersion, const std::function<void()>& undo) {
    std::lock_guard write(writeMutex_);
    if (changeVersion <= writtenVersion_) return;  // another write took the change to disk
    try {
        writeLatestLocked();
    } catch (const std::exception& e) {
        // Undone while no other write can run: the next one stores the list without it.
        {
            std::lock_guard lock(mutex_);
            undo();
            // The list after the undo is a new state and gets its own number: if 6 failed and 4 is
            // on disk, it becomes 7 and the next write stores it.
            ++version_;
        }
        throw AccountError::saveFailed(e);
    }
}

void AccountManager::saveAccounts() {
    {
        std::lock_guard lock(mutex_);
        // Without a new version the write would be skipped when the list is already on disk.
        ++version_;
    }
    persist();
}

// The returned token owns the listener and listeners_ holds only a weak reference, so dropping the
// token ends the subscription. Expired entries are swept out at the next registration.
std::shared_ptr<const AccountManager::ListListener> AccountManager::observeList(ListListener listener) {
    auto token = std::make_shared<const ListListener>(std::move(listener));
    std::lock_guard lock(listenersMutex_);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(token);
    return token;
}

void AccountManager::listChanged() {
    std::vector<std::shared_ptr<const ListListener>> live;
    {
        std::lock_guard lock(listenersMutex_);
        for (const auto& weak : listeners_)
            if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
    // Called outside listenersMutex_, so a listener may register another one. The shared pointers
    // in live keep each listener alive during the call, even if its token is dropped meanwhile.
    for (const auto& listener : live) (*listener)();
}

// Claims an address for one add at a time. The wait gives up mutex_, so anything read from
// accounts_ before the call may be out of date after it. Each claim needs a releaseEmail on every
// way out, or later adds of that address wait forever.
void AccountManager::reserveEmailLocked(std::unique_lock<std::mutex>& lock, const std::string& email) {
    emailReleased_.wait(lock, [&] { return !emailsInFlight_.contains(email); });
    emailsInFlight_.insert(email);
}

// Takes mutex_ itself, so the caller must not hold it.
void AccountManager::releaseEmail(const std::string& email) {
    {
        std::lock_guard lock(mutex_);
        emailsInFlight_.erase(email);
    }
    // Waiters may want different addresses; waking just one could pick a thread whose address is
    // still taken.
    emailReleased_.notify_all();
}

// Stores the secret first and the list second, so that a saved list does not name an account whose
// secret was never stored. If the secret cannot be saved, the list has not been touched.
void AccountManager::addAccount(const EmailAccount& account, const IMAPCredentials& credentials, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Two adds of one address at once: the second waits for the first, then finds the duplicate.
    reserveEmailLocked(lock, account.email);
    bool duplicate =
        findIf(accounts_, [&](const EmailAccount& a) { return a.email == account.email; }) != accounts_.end();
    // The keychain may be slow, so it is used without mutex_; the reservation keeps other adds of
    // this address out.
    lock.unlock();
    if (duplicate) {
        releaseEmail(account.email);
        throw AccountError::duplicateAccount(account.email);
    }
    try {
        saveCredentials(credentials, account.id, stop);
    } catch (...) {
        releaseEmail(account.email);
        throw;
    }
    lock.lock();
    accounts_.push_back(account);
    const std::uint64_t version = ++version_;
    lock.unlock();
    try {
        saveChange(version, [&] { eraseLocked(account.id); });
    } catch (...) {
        forgetCredentials(account.id);
        releaseEmail(account.email);
        // The account was visible in memory while the save ran, so listeners are told of its
        // disappearance too.
        listChanged();
        throw;
    }
    releaseEmail(account.email);
    listChanged();
}

// Adds the account, or gives the account that already has this address the new credentials and
// authType; that account keeps its own id and other fields, and the returned record shows them.
// Each round picks a target, stores the secret without the lock, then checks that the target still
// holds.
EmailAccount AccountManager::addOrUpdateAccount(const EmailAccount& account, const IMAPCredentials& credentials,
                                                std::stop_token stop) {
    std::unique_lock lock(mutex_);
    reserveEmailLocked(lock, account.email);
    auto byEmail = [&](const EmailAccount& a) { return a.email == account.email; };
    EmailAccount result;
    bool added = false;
    std::optional<AuthType> previousAuthType;  // of a known account whose authType changes
    std::optional<std::string> previousSecret;
    // Stays 0 when the list itself does not change, as when only the password is new; then no save
    // of the list is needed.
    std::uint64_t version = 0;
    while (true) {
        auto existing = findIf(accounts_, byEmail);
        bool known = existing != accounts_.end();
        UUID target = known ? existing->id : account.id;
        const bool authTypeChanges = known && existing->authType != account.authType;
        lock.unlock();
        std::optional<std::string> secret;
        try {
            // What a failed save of the list puts back.
            if (authTypeChanges) secret = storedSecret(target, stop);
            saveCredentials(credentials, target, stop);
        } catch (...) {
            releaseEmail(account.email);
            throw;
        }
        lock.lock();
        // Looked up again because the iterator from before the unlock may no longer be valid.
        auto now = findIf(accounts_, byEmail);
        if (known && now != accounts_.end() && now->id == target) {
            if (now->authType != account.authType) {
                previousAuthType = now->authType;
                previousSecret = std::move(secret);
                now->authType = account.authType;
                version = ++version_;
            }
            result = *now;
            break;
        }
        if (!known && now == accounts_.end()) {
            accounts_.push_back(account);
            version = ++version_;
            result = account;
            added = true;
            break;
        }
        // The list changed while the credentials were stored (the account was removed, or an
        // update gave another account this address): store them for what is there now.
    }
    lock.unlock();
    if (version != 0) {
        try {
            saveChange(version, [&] {
                if (added) {
                    eraseLocked(result.id);
                    return;
                }
                auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == result.id; });
                if (it != accounts_.end() && previousAuthType) it->authType = *previousAuthType;
            });
        } catch (...) {
            // With no earlier secret to return to, the new one is removed; otherwise the old one
            // goes back, to match the restored authType.
            if (added || !previousSecret)
                forgetCredentials(result.id);
            else
                restoreSecret(*previousSecret, result.id);
            releaseEmail(account.email);
            listChanged();
            throw;
        }
    }
    releaseEmail(account.email);
    listChanged();
    return result;
}

void AccountManager::removeAccount(const UUID& id, std::stop_token stop) {
    std::optional<EmailAccount> removed;
    std::size_t index = 0;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) throw AccountError::accountNotFound(id);
        // Remembered so that an undo puts the account back where it was.
        index = static_cast<std::size_t>(it - accounts_.begin());
        removed = *it;
        accounts_.erase(it);
        version = ++version_;
    }
    // The secret goes once the list without the account is stored: a list that could not be
    // saved still names the account at the next start, and its secret must be there then.
    try {
        saveChange(version, [&] {
            // The list may have shrunk since: with index 3 and two accounts left, the account goes
            // in at position 2, the end.
            accounts_.insert(accounts_.begin() + static_cast<std::ptrdiff_t>(std::min(index, accounts_.size())), *removed);
        });
    } catch (...) {
        listChanged();
        throw;
    }
    try {
        keychain_->remove(kKeychainService, id.string(), stop);
    } catch (const std::exception&) {
        // The account goes anyway; its secret stays behind in the store.
    }
    listChanged();
}

// Replaces the whole record with the same id; an unknown id throws before anything changes.
void AccountManager::updateAccount(const EmailAccount& account) {
    std::optional<EmailAccount> previous;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == account.id; });
        if (it == accounts_.end()) throw AccountError::accountNotFound(account.id);
        previous = *it;
        *it = account;
        version = ++version_;
    }
    commitChange(version, [&] {
        // Searched by id again, since the earlier iterator may be stale once mutex_ was released;
        // if the account has gone, there is nothing to undo.
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == account.id; });
        if (it != accounts_.end()) *it = *previous;
    });
}

void AccountManager::setEnabled(const UUID& id, bool enabled) {
    bool previous = false;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) throw AccountError::accountNotFound(id);
        previous = it->isEnabled;
        it->isEnabled = enabled;
        version = ++version_;
    }
    // The undo resets only this flag and leaves other fields as they are by then.
    commitChange(version, [&] {
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it != accounts_.end()) it->isEnabled = previous;
    });
}

// Tells listeners after a failure as well, because they may have read the change before it was
// undone. Call it without mutex_.
void AccountManager::commitChange(std::uint64_t changeVersion, const std::function<void()>& undo) {
    try {
        saveChange(changeVersion, undo);
    } catch (...) {
        listChanged();
        throw;
    }
    listChanged();
}

void AccountManager::eraseLocked(const UUID& id) {
    std::erase_if(accounts_, [&](const EmailAccount& a) { return a.id == id; });
}

// Only a missing item becomes nullopt. Other keychain errors pass through, which stops
// addOrUpdateAccount before it overwrites a secret it could not read.
std::optional<std::string> AccountManager::storedSecret(const UUID& id, std::stop_token stop) const {
    try {
        return keychain_->load(kKeychainService, id.string(), stop);
    } catch (const KeychainError& e) {
        if (e.kind() == KeychainError::Kind::itemNotFound) return std::nullopt;
        throw;
    }
}

// Clean-up on the way out of a failed save: a keychain error is logged, so the caller's own
// exception is the one that gets out. The empty stop token keeps a cancelled request from cutting
// the removal short.
void AccountManager::forgetCredentials(const UUID& id) noexcept {
    try {
        keychain_->remove(kKeychainService, id.string(), {});
    } catch (const std::exception& e) {
        logLine(kLogTag, "ERROR: Failed to remove the credentials of an account that could not be saved: %@", describe(e));
    }
}

void AccountManager::restoreSecret(const std::string& secret, const UUID& id) noexcept {
    try {
        keychain_->save(secret, kKeychainService, id.string(), {});
    } catch (const std::exception& e) {
        logLine(kLogTag, "ERROR: Failed to put back the credentials of an account that could not be saved: %@",
                describe(e));
    }
}

// Errors of the keychain itself pass through unchanged, while stored bytes that do not decode, or
// do not make usable credentials, both end as decodingFailed.
IMAPCredentials AccountManager::credentials(const UUID& id, std::stop_token stop) const {
    std::string bytes = keychain_->load(kKeychainService, id.string(), stop);
    StoredCredentials stored;
    try {
        stored = StoredCredentials::decode(bytes);
    } catch (const DecodingError&) {
        throw KeychainError::decodingFailed();
    }
    auto credentials = IMAPCredentials::fromStored(stored);
    if (!credentials) throw KeychainError::decodingFailed();
    return *credentials;
}

void AccountManager::saveCredentials(const IMAPCredentials& credentials, const UUID& id, std::stop_token stop) {
    std::string bytes;
    try {
        // Encoded before the keychain is touched, so a failure here leaves the earlier secret in
        // place.
        bytes = StoredCredentials(credentials).encode();
    } catch (const nlohmann::json::exception&) {
        throw KeychainError::encodingFailed();
    }
    keychain_->save(bytes, kKeychainService, id.string(), stop);
}

// An unknown id is ignored, unlike in updateAccount and setEnabled. The new date stays in memory
// if the write fails, and listeners are not called.
void AccountManager::markSynced(const UUID& id) {
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) return;
        it->lastSyncDate = Date::now();
        ++version_;
    }
    persist();
}

void AccountManager::updateLastProcessedUID(const UUID& id, std::uint32_t uid) {
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) return;
        // Set as given, without comparing it to the earlier value, so a lower number is stored
        // too.
        it->lastProcessedUID = uid;
        ++version_;
    }
    persist();
}

}  // namespace vt
