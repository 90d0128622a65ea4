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

AccountManager::AccountManager(Defaults* defaults, std::shared_ptr<KeychainProtocol> keychain)
    : defaults_(defaults ? *defaults : Defaults::shared()),
      keychain_(keychain ? std::move(keychain) : std::make_shared<KeychainHelper>()) {
    loadAccounts();
}

void AccountManager::loadAccounts() {
    auto stored = defaults_.value(kAccountsKey);
    if (!stored) return;
    try {
        if (!stored->is_array()) throw DecodingError::dataCorrupted("not a JSON array");
        std::vector<EmailAccount> list;
        list.reserve(stored->size());
        for (auto& record : *stored) list.push_back(EmailAccount::fromJSON(record));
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

AccountManager::Snapshot AccountManager::changedLocked() { return Snapshot{accounts_, ++version_}; }

void AccountManager::persist(const Snapshot& snapshot) {
    std::lock_guard write(writeMutex_);
    if (snapshot.version <= writtenVersion_) return;  // a newer list is on disk already
    if (undecodableList_) {
        std::string sideKey = std::string(kAccountsKey) + ".undecodable-" + compactTimestamp();
        try {
            defaults_.set(sideKey, *undecodableList_);
        } catch (const std::exception& e) {
            logLine(kLogTag, "ERROR: Failed to keep the undecodable account list, not saving accounts: %@", describe(e));
            return;
        }
        logLine(kLogTag, "WARNING: Stored account list could not be decoded; kept it under %@", sideKey);
        undecodableList_.reset();
    }
    nlohmann::json list;
    try {
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (auto& account : snapshot.accounts) records.push_back(account.toJSON());
        list = nlohmann::json::parse(records.dump());
    } catch (const nlohmann::json::exception&) {
        logLine(kLogTag, "ERROR: Failed to encode accounts");
        return;
    }
    try {
        defaults_.set(kAccountsKey, std::move(list));
        writtenVersion_ = snapshot.version;
    } catch (const std::exception& e) {
        logLine(kLogTag, "ERROR: Failed to save accounts: %@", describe(e));
    }
}

void AccountManager::saveAccounts() {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = changedLocked();
    }
    persist(snapshot);
}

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
    for (const auto& listener : live) (*listener)();
}

void AccountManager::reserveEmailLocked(std::unique_lock<std::mutex>& lock, const std::string& email) {
    emailReleased_.wait(lock, [&] { return !emailsInFlight_.contains(email); });
    emailsInFlight_.insert(email);
}

void AccountManager::releaseEmail(const std::string& email) {
    {
        std::lock_guard lock(mutex_);
        emailsInFlight_.erase(email);
    }
    emailReleased_.notify_all();
}

void AccountManager::addAccount(const EmailAccount& account, const IMAPCredentials& credentials, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Two adds of one address at once: the second waits for the first, then finds the duplicate.
    reserveEmailLocked(lock, account.email);
    bool duplicate =
        findIf(accounts_, [&](const EmailAccount& a) { return a.email == account.email; }) != accounts_.end();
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
    Snapshot snapshot = changedLocked();
    lock.unlock();
    releaseEmail(account.email);
    persist(snapshot);
    listChanged();
}

EmailAccount AccountManager::addOrUpdateAccount(const EmailAccount& account, const IMAPCredentials& credentials,
                                                std::stop_token stop) {
    std::unique_lock lock(mutex_);
    reserveEmailLocked(lock, account.email);
    auto byEmail = [&](const EmailAccount& a) { return a.email == account.email; };
    EmailAccount result;
    Snapshot snapshot;
    while (true) {
        auto existing = findIf(accounts_, byEmail);
        bool known = existing != accounts_.end();
        UUID target = known ? existing->id : account.id;
        lock.unlock();
        try {
            saveCredentials(credentials, target, stop);
        } catch (...) {
            releaseEmail(account.email);
            throw;
        }
        lock.lock();
        auto now = findIf(accounts_, byEmail);
        if (known && now != accounts_.end() && now->id == target) {
            now->authType = account.authType;
            result = *now;
            break;
        }
        if (!known && now == accounts_.end()) {
            accounts_.push_back(account);
            result = account;
            break;
        }
        // The list changed while the credentials were stored (the account was removed, or an
        // update gave another account this address): store them for what is there now.
    }
    snapshot = changedLocked();
    lock.unlock();
    releaseEmail(account.email);
    persist(snapshot);
    listChanged();
    return result;
}

void AccountManager::removeAccount(const UUID& id, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; }) == accounts_.end())
            throw AccountError::accountNotFound(id);
    }
    try {
        keychain_->remove(kKeychainService, id.string(), stop);
    } catch (const std::exception&) {
        // The account goes anyway; its secret stays behind in the store.
    }
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        snapshot = changedLocked();
    }
    persist(snapshot);
    listChanged();
}

void AccountManager::updateAccount(const EmailAccount& account) {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == account.id; });
        if (it == accounts_.end()) throw AccountError::accountNotFound(account.id);
        *it = account;
        snapshot = changedLocked();
    }
    persist(snapshot);
    listChanged();
}

void AccountManager::setEnabled(const UUID& id, bool enabled) {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) throw AccountError::accountNotFound(id);
        it->isEnabled = enabled;
        snapshot = changedLocked();
    }
    persist(snapshot);
    listChanged();
}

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
        bytes = StoredCredentials(credentials).encode();
    } catch (const nlohmann::json::exception&) {
        throw KeychainError::encodingFailed();
    }
    keychain_->save(bytes, kKeychainService, id.string(), stop);
}

void AccountManager::markSynced(const UUID& id) {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) return;
        it->lastSyncDate = Date::now();
        snapshot = changedLocked();
    }
    persist(snapshot);
}

void AccountManager::updateLastProcessedUID(const UUID& id, std::uint32_t uid) {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = findIf(accounts_, [&](const EmailAccount& a) { return a.id == id; });
        if (it == accounts_.end()) return;
        it->lastProcessedUID = uid;
        snapshot = changedLocked();
    }
    persist(snapshot);
}

}  // namespace vt
