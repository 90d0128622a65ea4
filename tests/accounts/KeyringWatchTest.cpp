#include "accounts/KeyringWatch.h"

#include "fixtures/SecretService.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vt {
namespace {

using test::eventually;
using test::SecretService;

// The keyring locked at the start, then unlocked, locked, its daemon restarted (unlocked with
// the password) and stopped: told of each opening, of nothing else.
TEST(KeyringWatch, TellsEachTimeTheKeyringOpensAndOfNothingElse) {
    SecretService secrets(SecretService::Keyring::locked);
    std::atomic<int> opened{0};
    KeyringWatch watch([&] { ++opened; });
    ASSERT_TRUE(eventually([&] { return watch.looks() >= 1; }));
    EXPECT_EQ(watch.locked(), true);

    secrets.unlock();
    EXPECT_TRUE(eventually([&] { return opened == 1; }));
    EXPECT_EQ(watch.locked(), false);

    secrets.lock();
    EXPECT_TRUE(eventually([&] { return watch.locked() == true; }));
    EXPECT_EQ(opened, 1);

    secrets.restart();
    EXPECT_TRUE(eventually([&] { return opened == 2; }));
    EXPECT_EQ(watch.locked(), false);

    secrets.stopKeyring();
    EXPECT_TRUE(eventually([&] { return watch.locked() == std::nullopt; }));
    EXPECT_EQ(opened, 2);
}

// Unlocked when first looked at is an opening too: what failed on the keyring just before
// the watch began is started.
TEST(KeyringWatch, AKeyringUnlockedAtTheFirstLookIsToldOnce) {
    SecretService secrets;
    std::atomic<int> opened{0};
    KeyringWatch watch([&] { ++opened; });
    EXPECT_TRUE(eventually([&] { return opened == 1; }));
    EXPECT_EQ(watch.locked(), false);
}

TEST(KeyringWatch, WithoutASessionBusItSaysTheUnlockGoesUnheard) {
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::LogCapture log;
    KeyringWatch watch([] {});
    EXPECT_TRUE(eventually([&] { return log.contains("[Vellumtide] Cannot watch the keyring, its unlock goes unheard: "); }))
        << log.joined();
    EXPECT_EQ(watch.locked(), std::nullopt);
}

}  // namespace
}  // namespace vt
