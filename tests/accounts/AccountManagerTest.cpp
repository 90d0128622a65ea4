/*
 * Runs AccountManager against a secret service fixture and a settings file in a temporary folder,
 * and checks what ends up in the list, in the settings and in the keyring. Most tests change
 * accounts through one manager and then read them through a second one on the same settings file,
 * so that a change held just in memory does not pass for a saved one. Secrets are read back by
 * account id, through the manager or straight through KeychainHelper. Later tests break one store
 * at a time, by undecodable data, a locked keyring or an unwritable folder, and check that a
 * failed change leaves both stores as they were.
 */
#include "accounts/AccountError.h"
#include "accounts/AccountManager.h"
#include "accounts/KeychainError.h"
#include "accounts/KeychainHelper.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"

#include "ExpectError.h"
#include "fixtures/SecretService.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

namespace vt {
namespace {

using test::errorOf;
using test::SecretService;

// Each call draws a new random id, so two accounts made for the same address differ by id and
// their secrets can be told apart.
EmailAccount makeAccount(const std::string& email, AuthType authType = AuthType::password) {
    EmailAccount a;
    a.id = UUID::random();
    a.provider = EmailProvider::imap;
    a.email = email;
    a.imapHost = "imap.example.org";
    a.imapPort = 993;
    a.authType = authType;
    return a;
}

// Managers made here share one settings path, so a second manager shows what the first one stored.
// The members are built before a test body runs and destroyed after it, so a manager local to the
// body never outlives the secret service or the folder.
class AccountManagerTest : public ::testing::Test {
protected:
    Defaults& defaults() { return Defaults::forFile(dir_ / "suite.json"); }
    std::unique_ptr<AccountManager> makeManager() { return std::make_unique<AccountManager>(&defaults()); }

    SecretService secrets_;
    test::TempDir dir_{"accounts"};
};

TEST_F(AccountManagerTest, AddedAccountsPersistInOrderWithTheirCredentials) {
    auto first = makeAccount("one@example.org");
    auto second = makeAccount("two@example.org", AuthType::oauth2);
    {
        // The block ends this manager's life before the list is read again, so the second manager
        // has nothing but the stored data to go by.
        auto manager = makeManager();
        manager->addAccount(first, IMAPCredentials::password("one", "pw-1"));
        // The half second in the expiry date checks that fractions survive the trip through the
        // stored JSON.
        manager->addAccount(second, IMAPCredentials::oauth2("two@example.org", "at", "rt", Date{1000.5}));
    }
    auto stored = defaults().value(AccountManager::kAccountsKey);
    ASSERT_TRUE(stored && stored->is_array());
    EXPECT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0]["id"], first.id.string());

    auto manager = makeManager();
    auto accounts = manager->accounts();
    ASSERT_EQ(accounts.size(), 2u);
    // Comparing the JSON forms covers the serialized fields at once, and the index checks that the
    // order of adding is kept.
    EXPECT_EQ(accounts[0].toJSON(), first.toJSON());
    EXPECT_EQ(accounts[1].toJSON(), second.toJSON());
    EXPECT_EQ(manager->credentials(first.id), IMAPCredentials::password("one", "pw-1"));
    EXPECT_EQ(manager->credentials(second.id), IMAPCredentials::oauth2("two@example.org", "at", "rt", Date{1000.5}));
    // The secret is the credentials JSON, under the account's id in upper case.
    EXPECT_EQ(KeychainHelper().load(AccountManager::kKeychainService, first.id.string()),
              R"({"type":"password","username":"one","password":"pw-1"})");
}

TEST_F(AccountManagerTest, SameAddressTwiceFailsAndStoresNothingButLetterCaseCounts) {
    auto manager = makeManager();
    manager->addAccount(makeAccount("dup@example.org"), IMAPCredentials::password("u", "p"));
    auto again = makeAccount("dup@example.org");
    // The refused account has its own id, so looking up a secret under that id shows whether the
    // failed add left one behind.
    auto error = errorOf<AccountError>([&] { manager->addAccount(again, IMAPCredentials::password("u", "p2")); });
    EXPECT_EQ(error.localizedDescription(), "Account already exists: dup@example.org");
    EXPECT_EQ(errorOf<KeychainError>([&] { manager->credentials(again.id); }).kind(), KeychainError::Kind::itemNotFound);
    EXPECT_EQ(manager->accounts().size(), 1u);

    // "Dup" and "dup" count as two addresses: the comparison does not fold case, and the list
    // grows to 2.
    manager->addAccount(makeAccount("Dup@example.org"), IMAPCredentials::password("u", "p"));
    EXPECT_EQ(manager->accounts().size(), 2u);
}

TEST_F(AccountManagerTest, ConcurrentAddsOfOneAddressAddItOnce) {
    auto manager = makeManager();
    std::atomic<int> added{0}, duplicates{0};
    // The four threads wait for one another here, so that their adds start as close together as
    // possible and compete for the address.
    std::latch go(4);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            try {
                // Each thread builds an account with its own id, so the address is the one thing
                // that can collide. A KeychainError here would leave the thread uncaught and end
                // the test program.
                manager->addAccount(makeAccount("race@example.org"), IMAPCredentials::password("u", "p"));
                ++added;
            } catch (const AccountError&) {
                ++duplicates;
            }
        });
    }
    // Destroying a jthread joins it, so the counters and the list are read after the last add has
    // finished.
    threads.clear();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(duplicates, 3);
    EXPECT_EQ(manager->accounts().size(), 1u);
}

TEST_F(AccountManagerTest, AddOrUpdateKeepsTheKnownRecordAndStoresNewCredentialsUnderItsId) {
    auto manager = makeManager();
    // The known record gets a host and a UID that the incoming one does not have, so the checks
    // below can tell which record a field came from.
    auto known = makeAccount("g@gmail.com");
    known.imapHost = "imap.gmail.com";
    known.lastProcessedUID = 77;
    manager->addAccount(known, IMAPCredentials::password("g", "old"));

    auto incoming = makeAccount("g@gmail.com", AuthType::oauth2);
    incoming.imapHost = "other.host";
    auto creds = IMAPCredentials::oauth2("g@gmail.com", "new-access", "new-refresh", Date{5000});
    // The address matches a known account, so the result keeps that record's id, host and UID 77,
    // and takes just the sign-in type from the incoming one.
    auto stored = manager->addOrUpdateAccount(incoming, creds);
    EXPECT_EQ(stored.id, known.id);
    EXPECT_EQ(stored.imapHost, "imap.gmail.com");
    EXPECT_EQ(stored.lastProcessedUID, 77u);
    EXPECT_EQ(stored.authType, AuthType::oauth2);
    EXPECT_EQ(manager->credentials(known.id), creds);
    // The new secret replaces the one under the known id. A secret under the incoming id would
    // belong to no account in the list.
    EXPECT_EQ(errorOf<KeychainError>([&] { manager->credentials(incoming.id); }).kind(),
              KeychainError::Kind::itemNotFound);
    ASSERT_EQ(manager->accounts().size(), 1u);
    EXPECT_EQ(makeManager()->accounts()[0].authType, AuthType::oauth2);

    // With an address not yet in the list the same call acts as an add: the record comes back
    // unchanged and its secret is stored under its own id.
    auto fresh = makeAccount("new@gmail.com", AuthType::oauth2);
    EXPECT_EQ(manager->addOrUpdateAccount(fresh, creds).toJSON(), fresh.toJSON());
    EXPECT_EQ(manager->accounts().size(), 2u);
    EXPECT_EQ(manager->credentials(fresh.id), creds);
}

TEST_F(AccountManagerTest, RemoveAndUpdateFindAccountsById) {
    auto manager = makeManager();
    auto account = makeAccount("r@example.org");
    manager->addAccount(account, IMAPCredentials::password("u", "p"));

    auto unknown = UUID::random();
    EXPECT_EQ(errorOf<AccountError>([&] { manager->removeAccount(unknown); }).localizedDescription(),
              "Account not found: " + unknown.string());
    auto stranger = makeAccount("s@example.org");
    EXPECT_EQ(errorOf<AccountError>([&] { manager->updateAccount(stranger); }).kind(),
              AccountError::Kind::accountNotFound);

    // The copy keeps the id, which is how the update finds the record even though the address
    // changes as well.
    auto changed = account;
    changed.isEnabled = false;
    changed.email = "renamed@example.org";
    changed.lastSyncDate = Date{42};
    manager->updateAccount(changed);
    EXPECT_EQ(makeManager()->accounts()[0].toJSON(), changed.toJSON());
    EXPECT_EQ(manager->credentials(account.id), IMAPCredentials::password("u", "p"));  // untouched

    manager->removeAccount(account.id);
    EXPECT_TRUE(manager->accounts().empty());
    EXPECT_TRUE(makeManager()->accounts().empty());
    EXPECT_EQ(errorOf<KeychainError>([&] { manager->credentials(account.id); }).kind(), KeychainError::Kind::itemNotFound);

    // An account whose secret is already gone is removed all the same.
    auto orphan = makeAccount("o@example.org");
    // The secret is deleted behind the manager's back, so the removal meets a missing keyring item
    // and must still drop the account.
    manager->addAccount(orphan, IMAPCredentials::password("u", "p"));
    KeychainHelper().remove(AccountManager::kKeychainService, orphan.id.string());
    EXPECT_NO_THROW(manager->removeAccount(orphan.id));
    EXPECT_TRUE(manager->accounts().empty());
}

TEST_F(AccountManagerTest, SyncMarksChangeKnownAccountsOnlyAndSave) {
    auto manager = makeManager();
    // Unlike updateAccount and removeAccount, the progress calls ignore an unknown id without an
    // error. The missing settings file proves that they did not save either.
    manager->markSynced(UUID::random());
    manager->updateLastProcessedUID(UUID::random(), 5);
    EXPECT_FALSE(std::filesystem::exists(defaults().file())) << "nothing to save, nothing written";

    auto account = makeAccount("m@example.org");
    manager->addAccount(account, IMAPCredentials::password("u", "p"));
    // Taken before the call, so the stored date must lie between this moment and the one of the
    // check. The exact time is not predictable.
    auto before = Date::now();
    manager->markSynced(account.id);
    // The largest unsigned 32-bit value: stored through a signed 32-bit type it would come back as
    // -1 or be refused.
    manager->updateLastProcessedUID(account.id, 4294967295u);
    auto reread = makeManager()->accounts().at(0);
    ASSERT_TRUE(reread.lastSyncDate);
    EXPECT_GE(*reread.lastSyncDate, before);
    EXPECT_LE(*reread.lastSyncDate, Date::now());
    EXPECT_EQ(reread.lastProcessedUID, 4294967295u);
}

TEST_F(AccountManagerTest, SwitchingAnAccountChangesOnlyItsFlag) {
    auto manager = makeManager();
    auto account = makeAccount("e@example.org");
    auto other = makeAccount("f@example.org");
    manager->addAccount(account, IMAPCredentials::password("u", "p"));
    manager->addAccount(other, IMAPCredentials::password("v", "q"));
    // What the agent stores after a caller read the record: a switch must not roll it back.
    manager->updateLastProcessedUID(account.id, 41);
    manager->markSynced(account.id);
    // Read after the two progress calls, so it holds UID 41 and a sync date that the local account
    // copy lacks. A switch that wrote back an older copy would fail the comparison below.
    auto progressed = manager->accounts()[0];

    manager->setEnabled(account.id, false);
    auto stored = makeManager()->accounts();
    auto expected = progressed;
    expected.isEnabled = false;
    EXPECT_EQ(stored[0].toJSON(), expected.toJSON());
    EXPECT_EQ(stored[1].toJSON(), other.toJSON());
    manager->setEnabled(account.id, true);
    EXPECT_EQ(makeManager()->accounts()[0].toJSON(), progressed.toJSON());
    EXPECT_EQ(manager->credentials(account.id), IMAPCredentials::password("u", "p"));

    auto unknown = UUID::random();
    EXPECT_EQ(errorOf<AccountError>([&] { manager->setEnabled(unknown, false); }).localizedDescription(),
              "Account not found: " + unknown.string());
}

TEST_F(AccountManagerTest, ObserversHearOfChangesToTheListAndItsFlagsButNotOfProgress) {
    auto manager = makeManager();
    std::atomic<int> heard{0};
    std::size_t seen = 0;  // the list's size as the listener read it, from the change's own thread
    // The listener calls back into the manager, so the manager must not notify while holding a
    // lock that accounts() needs: a plain mutex would deadlock here.
    auto token = manager->observeList([&] {
        ++heard;
        seen = manager->accounts().size();
    });
    auto one = makeAccount("one@example.org");
    // The order matters: the steps work on the same account, so the add comes first and the
    // removal last.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"add", [&] { manager->addAccount(one, IMAPCredentials::password("one", "pw")); }},
        {"add or update", [&] { manager->addOrUpdateAccount(one, IMAPCredentials::password("one", "pw-2")); }},
        {"switch off", [&] { manager->setEnabled(one.id, false); }},
        {"update", [&] { manager->updateAccount(one); }},
        {"remove", [&] { manager->removeAccount(one.id); }},
    };
    int expected = 0;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        // Counting up by one per step demands exactly one notification for each change, neither a
        // missing nor a doubled one.
        EXPECT_EQ(heard, ++expected);
        // The listener read its size during the notification. Equality means the list had already
        // changed by then: 1 after the add, 0 after the removal.
        EXPECT_EQ(seen, manager->accounts().size());
    }

    auto two = makeAccount("two@example.org");
    manager->addAccount(two, IMAPCredentials::password("two", "pw"));
    // Adding the second account was itself heard, so the count starts again before the calls that
    // must stay silent.
    heard = 0;
    manager->markSynced(two.id);
    manager->updateLastProcessedUID(two.id, 9);
    manager->saveCredentials(IMAPCredentials::password("two", "pw-2"), two.id);
    EXPECT_EQ(heard, 0);
    // A failed change tells nothing; a dropped token hears nothing more.
    EXPECT_THROW(manager->setEnabled(UUID::random(), false), AccountError);
    EXPECT_EQ(heard, 0);
    token.reset();
    manager->setEnabled(two.id, false);
    EXPECT_EQ(heard, 0);
}

TEST_F(AccountManagerTest, UnreadableOrIncompleteCredentialsFailToDecode) {
    auto manager = makeManager();
    auto id = UUID::random();
    // A secret that does not exist is reported differently from one that exists but cannot be
    // read, which the loop below covers.
    auto missing = errorOf<KeychainError>([&] { manager->credentials(id); });
    EXPECT_EQ(missing.localizedDescription(), "Keychain item not found");

    KeychainHelper keychain;
    // Three ways to fail: a known type with its refresh token missing, text that is not JSON, and
    // JSON of an unknown type.
    for (const char* secret : {R"({"type":"oauth2","email":"e","accessToken":"a","expiresAt":1})", "garbage",
                               R"({"type":"kerberos"})"}) {
        SCOPED_TRACE(secret);
        // Written through the helper, since the manager takes credentials objects and could not be
        // made to store such text. Each round reuses the id, so it replaces the previous secret.
        keychain.save(secret, AccountManager::kKeychainService, id.string());
        auto error = errorOf<KeychainError>([&] { manager->credentials(id); });
        EXPECT_EQ(error.kind(), KeychainError::Kind::decodingFailed);
        EXPECT_EQ(error.localizedDescription(), "Failed to decode credentials");
    }
}

TEST_F(AccountManagerTest, CredentialsThatCannotBeEncodedFailWithoutTouchingTheStore) {
    auto manager = makeManager();
    auto account = makeAccount("enc@example.org");
    // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this password has no proper JSON
    // text. The error comes from encoding, and the account must not be in the list afterwards.
    auto error = errorOf<KeychainError>(
        [&] { manager->addAccount(account, IMAPCredentials::password("u", std::string("\xff\xfe", 2))); });
    EXPECT_EQ(error.localizedDescription(), "Failed to encode credentials");
    EXPECT_TRUE(manager->accounts().empty());
}

TEST_F(AccountManagerTest, UndecodableListStartsEmptyAndIsKeptAsideBeforeTheFirstSave) {
    // Valid JSON, but its one record has no email: parsing succeeds here, and it is the manager's
    // decoding of the record that fails.
    auto bad = nlohmann::json::parse(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","provider":"imap",)"
                                     R"("imapHost":"h","imapPort":993,"useSSL":true,"isEnabled":true}])");
    defaults().set(AccountManager::kAccountsKey, bad);
    // Capturing starts before the manager exists, so the warning is caught whether it is logged on
    // loading or on the first save.
    test::LogCapture log;
    auto manager = makeManager();
    EXPECT_TRUE(manager->accounts().empty());
    EXPECT_EQ(defaults().value(AccountManager::kAccountsKey), bad) << "not touched before a save";

    manager->addAccount(makeAccount("after@example.org"), IMAPCredentials::password("u", "p"));
    // The suffix of the side key is not known in advance, so the key is found by its prefix.
    std::string sideKey;
    for (auto& key : defaults().keys())
        if (key.starts_with(std::string(AccountManager::kAccountsKey) + ".undecodable-")) sideKey = key;
    ASSERT_FALSE(sideKey.empty());
    EXPECT_EQ(defaults().value(sideKey), bad);
    EXPECT_TRUE(log.contains("[Vellumtide] WARNING: Stored account list could not be decoded; kept it under " + sideKey))
        << log.joined();
    // The new list replaces the undecodable value under the main key, so the next manager finds
    // just the account added since.
    EXPECT_EQ(makeManager()->accounts().size(), 1u);
}

TEST_F(AccountManagerTest, LockedKeyringFailsAddsAndLoadsAndKeepsTheList) {
    auto manager = makeManager();
    auto account = makeAccount("l@example.org");
    manager->addAccount(account, IMAPCredentials::password("u", "p"));
    // Locked after the first add, so there is one stored secret that can be refused to a reader
    // and must survive a failed overwrite.
    secrets_.lock();

    // The secret cannot be stored, so the add fails as a whole and the list stays at 1. A failed
    // save reports saveFailed, whereas a load reports locked.
    auto save = errorOf<KeychainError>(
        [&] { manager->addAccount(makeAccount("l2@example.org"), IMAPCredentials::password("u", "p")); });
    EXPECT_EQ(save.kind(), KeychainError::Kind::saveFailed);
    EXPECT_EQ(manager->accounts().size(), 1u);
    EXPECT_EQ(errorOf<KeychainError>([&] { manager->credentials(account.id); }).kind(), KeychainError::Kind::locked);
    // A refresh that cannot be saved keeps the old secret.
    EXPECT_THROW(manager->saveCredentials(IMAPCredentials::password("u", "new"), account.id), KeychainError);
    // After the restart the keyring can be read again, and the old password "p" shows that the
    // failed save did not alter it.
    secrets_.restart();
    EXPECT_EQ(manager->credentials(account.id), IMAPCredentials::password("u", "p"));
}

// A settings file that cannot be written (a read-only home, a full disk): every change of the
// list fails with the reason and leaves the list and the secrets as they were, so that nothing
// is reported done that the next start would not find, and no secret outlives its account.
TEST_F(AccountManagerTest, ChangesThatCannotBeSavedFailAndLeaveTheListAndTheSecretsAsTheyWere) {
    auto manager = makeManager();
    auto kept = makeAccount("kept@example.org");
    manager->addAccount(kept, IMAPCredentials::password("kept", "pw"));
    std::atomic<int> heard{0};
    auto token = manager->observeList([&] { ++heard; });
    // Turns a failed load into nullopt, so that a missing secret can be compared like a value. It
    // reads the keyring directly and does not rely on the manager under test.
    auto secretOf = [](const UUID& id) -> std::optional<std::string> {
        try {
            return KeychainHelper().load(AccountManager::kKeychainService, id.string());
        } catch (const KeychainError&) {
            return std::nullopt;
        }
    };
    const auto keptSecret = secretOf(kept.id);
    ASSERT_TRUE(keptSecret);
    const auto stored = defaults().value(AccountManager::kAccountsKey);

    {
        // The folder is read-only for the length of this block. The first account was added before
        // it, so there is a saved state to fall back to.
        test::ReadOnlyFolder readOnly(dir_.path());
        auto fresh = makeAccount("new@example.org");
        auto google = makeAccount("google@example.org", AuthType::oauth2);
        // A copy with the same id and address, so the sign-in takes the path for a known account,
        // where the secret in place is at risk of being overwritten.
        auto asOAuth = kept;
        asOAuth.authType = AuthType::oauth2;
        auto renamed = kept;
        renamed.email = "renamed@example.org";
        const std::pair<const char*, std::function<void()>> changes[] = {
            {"add", [&] { manager->addAccount(fresh, IMAPCredentials::password("new", "pw")); }},
            {"add after a sign-in",
             [&] { manager->addOrUpdateAccount(google, IMAPCredentials::oauth2("google@example.org", "a", "r", Date{9})); }},
            {"sign in to a known account",
             [&] { manager->addOrUpdateAccount(asOAuth, IMAPCredentials::oauth2("kept@example.org", "a", "r", Date{9})); }},
            {"switch off", [&] { manager->setEnabled(kept.id, false); }},
            {"update", [&] { manager->updateAccount(renamed); }},
            {"remove", [&] { manager->removeAccount(kept.id); }},
        };
        // The rounds share one manager, so each change must leave the state that the next one
        // starts from. A change that was not undone would also upset later rounds.
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(name);
            heard = 0;
            auto error = errorOf<AccountError>(change);
            EXPECT_EQ(error.kind(), AccountError::Kind::saveFailed);
            // The reason is the system's own error text. An ordinary user is stopped by the
            // permission bits (EACCES); these do not hold back root, for whom the text of EPERM is
            // expected.
            EXPECT_EQ(error.localizedDescription(), std::string("Could not save the account list: ") +
                                                        (::geteuid() == 0 ? "Operation not permitted" : "Permission denied"));
            ASSERT_EQ(manager->accounts().size(), 1u);
            EXPECT_EQ(manager->accounts()[0].toJSON(), kept.toJSON());
            // Matters most for the removal and the sign-in: the first must not lose the secret,
            // the second must not leave the new one in its place.
            EXPECT_EQ(secretOf(kept.id), keptSecret);
            EXPECT_EQ(secretOf(fresh.id), std::nullopt);
            EXPECT_EQ(secretOf(google.id), std::nullopt);
            // Whoever read the list meanwhile reads it again.
            EXPECT_EQ(heard, 1);
        }
        // The agent's progress is kept in memory meanwhile, without a failure.
        EXPECT_NO_THROW(manager->updateLastProcessedUID(kept.id, 42));
        // The stored list still equals the copy taken before the block, so UID 42 exists in memory
        // alone at this point.
        EXPECT_EQ(defaults().value(AccountManager::kAccountsKey), stored);
    }
    // Once the file can be written again, the next save stores it.
    manager->markSynced(kept.id);
    // The sync mark saves the list with what memory holds, so UID 42 reaches the file with it. The
    // sign-in type is still password, so the failed sign-in was not saved late.
    auto reread = makeManager()->accounts();
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_EQ(reread[0].lastProcessedUID, 42u);
    EXPECT_EQ(reread[0].authType, AuthType::password);
}

// Stands outside the fixture because it needs the default-constructed manager, which picks its
// settings store itself.
TEST(AccountManagerDefaults, ListGoesToTheStandardDefaultsWhenTheSuiteCannotBeOpened) {
    SecretService secrets;
    auto suite = configDirectory() / (std::string(Defaults::kSuiteName) + ".json");
    // A directory at this path cannot be opened as a file. It is put there before the manager is
    // made, so the manager meets the obstacle from the start.
    std::filesystem::create_directories(suite);  // a folder where the file should be
    AccountManager manager;
    manager.addAccount(makeAccount("fallback@example.org"), IMAPCredentials::password("u", "p"));
    // Read from the standard defaults, not from the suite, to show where the list really went.
    auto stored = Defaults::standard().value(AccountManager::kAccountsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[0]["email"], "fallback@example.org");
}

}  // namespace
}  // namespace vt
