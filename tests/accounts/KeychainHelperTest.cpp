#include "accounts/KeychainError.h"
#include "accounts/KeychainHelper.h"

#include "ExpectError.h"
#include "fixtures/SecretService.h"
#include "fixtures/TestSupport.h"
#include "fixtures/UnlockPrompts.h"

#include <gtest/gtest.h>

#include <functional>

namespace vt {
namespace {

using test::SecretService;

constexpr const char* kService = "com.vellumtide.imap";

template <class Fn>
KeychainError keychainErrorOf(Fn&& fn) {
    return test::errorOf<KeychainError>(std::forward<Fn>(fn));
}

TEST(KeychainHelper, SavesLoadsReplacesAndDeletes) {
    SecretService secrets;
    KeychainHelper keychain;
    keychain.save(R"({"type":"password"})", kService, "ACCOUNT-1");
    EXPECT_EQ(keychain.load(kService, "ACCOUNT-1"), R"({"type":"password"})");

    // A second save replaces the secret: one item, the second data.
    keychain.save(std::string("second\0with nul", 15), kService, "ACCOUNT-1");
    EXPECT_EQ(keychain.load(kService, "ACCOUNT-1"), std::string("second\0with nul", 15));
    auto search = test::runCommand({"secret-tool", "search", "--all", "service", kService, "account", "ACCOUNT-1"});
    std::size_t items = 0;
    for (std::size_t at = search.output.find("[/"); at != std::string::npos; at = search.output.find("[/", at + 1)) ++items;
    EXPECT_EQ(items, 1u) << search.output;

    keychain.remove(kService, "ACCOUNT-1");
    auto missing = keychainErrorOf([&] { keychain.load(kService, "ACCOUNT-1"); });
    EXPECT_EQ(missing.kind(), KeychainError::Kind::itemNotFound);
    EXPECT_EQ(missing.localizedDescription(), "Keychain item not found");

    // Deleting what is not there succeeds.
    EXPECT_NO_THROW(keychain.remove(kService, "ACCOUNT-1"));
    EXPECT_NO_THROW(keychain.remove(kService, "NEVER-SAVED"));
}

TEST(KeychainHelper, OtherServicesWithTheSameAccountAreUntouched) {
    SecretService secrets;
    KeychainHelper keychain;
    keychain.save("ours", kService, "SHARED");
    keychain.save("theirs", "org.example.other", "SHARED");
    keychain.save("ours-2", kService, "SHARED");
    EXPECT_EQ(keychain.load("org.example.other", "SHARED"), "theirs");
    keychain.remove(kService, "SHARED");
    EXPECT_EQ(keychain.load("org.example.other", "SHARED"), "theirs");
    EXPECT_EQ(keychainErrorOf([&] { keychain.load(kService, "SHARED"); }).kind(), KeychainError::Kind::itemNotFound);
}

TEST(KeychainHelper, SecretIsFoundAgainAfterTheKeyringRestartsAndFromAnotherProcess) {
    SecretService secrets;
    KeychainHelper keychain;
    keychain.save(R"({"type":"password","username":"u","password":"p"})", kService, "RESTART");
    auto firstPid = secrets.keyringPid();
    secrets.restart();
    ASSERT_NE(secrets.keyringPid(), firstPid);
    EXPECT_EQ(keychain.load(kService, "RESTART"), R"({"type":"password","username":"u","password":"p"})");
    // Stored under the documented schema and attributes, readable by any Secret Service client.
    EXPECT_EQ(secrets.lookupInOtherProcess(kService, "RESTART"), R"({"type":"password","username":"u","password":"p"})");
    auto schema = test::runCommand({"secret-tool", "search", "--all", "service", kService, "account", "RESTART"});
    EXPECT_NE(schema.output.find("schema = com.vellumtide.imap"), std::string::npos) << schema.output;
}

TEST(KeychainHelper, LockedCollectionFailsEveryCallAndKeepsTheSecret) {
    SecretService secrets;
    KeychainHelper keychain;
    keychain.save("before", kService, "LOCKED");
    secrets.lock();

    auto save = keychainErrorOf([&] { keychain.save("after", kService, "LOCKED"); });
    EXPECT_EQ(save.kind(), KeychainError::Kind::saveFailed);
    EXPECT_EQ(save.localizedDescription(), "Keychain save failed: " + std::to_string(save.status()));
    EXPECT_NE(save.status(), 0);

    // A locked item is not reported as missing.
    auto load = keychainErrorOf([&] { keychain.load(kService, "LOCKED"); });
    EXPECT_EQ(load.kind(), KeychainError::Kind::locked);
    EXPECT_EQ(load.localizedDescription(), "The keyring is locked");

    auto del = keychainErrorOf([&] { keychain.remove(kService, "LOCKED"); });
    EXPECT_EQ(del.kind(), KeychainError::Kind::deleteFailed);

    // Unlocked again (a restart unlocks with the password), the old secret is still there.
    secrets.restart();
    EXPECT_EQ(keychain.load(kService, "LOCKED"), "before");
}

// A keyring locked at the start (a desktop that logs in by itself leaves it so): the first read
// asks to unlock it, once (on a desktop, one dialog); every later read fails at once in words of
// its own until the user asks again; once it is unlocked the secret reads as before.
TEST(KeychainHelper, ALockedKeyringIsAskedToUnlockOnceAndAgainOnlyWhenTheUserAsks) {
    SecretService secrets;
    auto unlocks = std::make_shared<KeyringUnlockRequests>();
    KeychainHelper keychain(unlocks);
    keychain.save("kept", kService, "ASKED");
    secrets.lock();
    test::UnlockPrompts prompts;

    // No prompter can show here: the unlock is dismissed at once.
    auto first = keychainErrorOf([&] { keychain.load(kService, "ASKED"); });
    EXPECT_EQ(first.kind(), KeychainError::Kind::locked);
    EXPECT_EQ(first.localizedDescription(), "The keyring is locked");
    EXPECT_EQ(first.description(), "KeychainError.locked: the unlock was dismissed");
    EXPECT_TRUE(test::eventually([&] { return prompts.count() == 1; })) << prompts.count();

    for (int i = 0; i < 3; ++i) {
        auto later = keychainErrorOf([&] { keychain.load(kService, "ASKED"); });
        EXPECT_EQ(later.kind(), KeychainError::Kind::locked);
        EXPECT_EQ(later.description(), "KeychainError.locked: an unlock was asked for before in this run");
    }
    // Another store of the same run asks the same requests.
    EXPECT_EQ(keychainErrorOf([&] { KeychainHelper(unlocks).load(kService, "ASKED"); }).kind(), KeychainError::Kind::locked);

    unlocks->allowAnother();
    EXPECT_EQ(keychainErrorOf([&] { keychain.load(kService, "ASKED"); }).description(),
              "KeychainError.locked: the unlock was dismissed");
    EXPECT_EQ(keychainErrorOf([&] { keychain.load(kService, "ASKED"); }).description(),
              "KeychainError.locked: an unlock was asked for before in this run");

    secrets.unlock();
    EXPECT_EQ(keychain.load(kService, "ASKED"), "kept");
    // A missing secret of an unlocked keyring is still missing, not locked.
    EXPECT_EQ(keychainErrorOf([&] { keychain.load(kService, "NEVER-SAVED"); }).kind(), KeychainError::Kind::itemNotFound);
    EXPECT_TRUE(test::eventually([&] { return prompts.count() >= 2; }));
    EXPECT_EQ(prompts.count(), 2u);
}

void expectEveryCallFails(const char* detail) {
    KeychainHelper keychain;
    struct Case {
        const char* name;
        std::function<void()> call;
        KeychainError::Kind kind;
        const char* prefix;
    };
    const Case cases[] = {
        {"save", [&] { keychain.save("x", kService, "A"); }, KeychainError::Kind::saveFailed, "Keychain save failed: "},
        {"load", [&] { keychain.load(kService, "A"); }, KeychainError::Kind::loadFailed, "Keychain load failed: "},
        {"delete", [&] { keychain.remove(kService, "A"); }, KeychainError::Kind::deleteFailed,
         "Keychain delete failed: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = keychainErrorOf(c.call);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.localizedDescription(), c.prefix + std::to_string(error.status()));
        EXPECT_NE(error.description().find(detail), std::string::npos) << error.description();
    }
}

TEST(KeychainHelper, NoSecretServiceOnTheBusFailsEveryCall) {
    SecretService bus(SecretService::Keyring::absent);
    expectEveryCallFails("org.freedesktop.secrets");
}

TEST(KeychainHelper, NoSessionBusFailsEveryCall) {
    // Nothing to find and nothing to start one with. (libsecret keeps the first bus a process
    // met; run alone, as ctest runs it, this process has met none.)
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv display("DISPLAY", std::nullopt);
    expectEveryCallFails("KeychainError.");
}

TEST(KeychainHelper, StatusIsPrintedInSignedDecimal) {
    EXPECT_EQ(KeychainError::saveFailed(-25299).localizedDescription(), "Keychain save failed: -25299");
    EXPECT_EQ(KeychainError::loadFailed(-25308).localizedDescription(), "Keychain load failed: -25308");
    EXPECT_EQ(KeychainError::deleteFailed(-1).localizedDescription(), "Keychain delete failed: -1");
    EXPECT_EQ(KeychainError::encodingFailed().localizedDescription(), "Failed to encode credentials");
    EXPECT_EQ(KeychainError::decodingFailed().localizedDescription(), "Failed to decode credentials");
}

}  // namespace
}  // namespace vt
