/*
 * Drives the wizard's account step against a real Dovecot server, with the account store and agent
 * behind it. One test connects a new account after a failed try; the other starts from a stored
 * account with an outdated password and follows the wizard from the trial to the account step and
 * back. Network work is awaited by processing events, while the wizard's own delays pass on a
 * clock the test advances by hand.
 */
#include "WizardHarness.h"

#include "EngineHarness.h"
#include "onboarding/AccountConnectionController.h"
#include "onboarding/InboxCleanupController.h"
#include "settings/AccountSetupModel.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::WizardHarness;
using Step = OnboardingStep;
using Phase = InboxCleanupController::Phase;

constexpr const char* kDana = "dana@example.test";
constexpr const char* kDanaPassword = "dana-Pass-1";

// The account step over Dovecot (its user dana@example.test), the account store and the agent.
struct AccountFlow {
    // Declared first so that it outlives the wizard, which is given pointers to its account store
    // and agent. The lambda fills in the options, with the extra user, before the harness is
    // constructed.
    test::EngineHarness engine{[] {
        test::EngineHarness::Options options;
        options.server.extraUsers = {{kDana, kDanaPassword}};
        return options;
    }()};
    std::unique_ptr<WizardHarness> wizard;
    std::unique_ptr<OnboardingCoordinator> coordinator;

    AccountFlow() {
        WizardHarness::Parts parts;
        parts.accounts = &engine.accounts();
        parts.agent = &engine.agent();
        wizard = std::make_unique<WizardHarness>(parts);
        coordinator = wizard->makeCoordinator();
    }
    // The coordinator goes before the wizard that made it; the engine follows as a member, after
    // this body.
    ~AccountFlow() {
        coordinator.reset();
        wizard.reset();
    }
    // Dana's address and the test server typed in, with `password`.
    void typeDana(AccountConnectionController& screen, const char* password) {
        screen.model()->setEmail(kDana);
        screen.emailEdited();
        screen.continueFromEmail();
        screen.chooseStandardPassword();
        screen.model()->setManualHost("127.0.0.1");
        screen.model()->setManualPort(QString::number(engine.server().port()));
        screen.model()->setPassword(password);
    }
    // Waits for the model to stop saving and for the wizard's background tasks to end. True means
    // the attempt is over, not that it worked: a wrong password gives true as well.
    bool saved(AccountConnectionController& screen) {
        return test::processUntil([&] { return !screen.model()->isSaving() && wizard->services().tasks().running() == 0; },
                                  std::chrono::seconds(30));
    }
};

TEST(AccountFlow, AConnectedAccountIsStoredAndTheWizardMovesOnOnce) {
    AccountFlow f;
    WizardHarness::walkTo(*f.coordinator, Step::accountConnection);
    auto screen = f.wizard->show<AccountConnectionController>(*f.coordinator);

    // The failed try must leave the panel open and store nothing, so the second one can go on from
    // the same screen with a new password alone.
    f.typeDana(*screen, "wrong");
    screen->connectAccount();
    ASSERT_TRUE(f.saved(*screen));
    EXPECT_TRUE(screen->model()->errorMessage().startsWith("Connection failed: ")) << screen->model()->errorMessage().toStdString();
    EXPECT_EQ(screen->panel(), "connect");
    EXPECT_TRUE(f.engine.accounts().accounts().empty());

    screen->model()->setPassword(kDanaPassword);
    screen->connectAccount();
    ASSERT_TRUE(f.saved(*screen));
    EXPECT_EQ(screen->panel(), "success");
    ASSERT_EQ(f.engine.accounts().accounts().size(), 1u);
    EXPECT_EQ(f.engine.accounts().accounts()[0].email, kDana);

    // The success panel stays for 1.5 s: at 1.49 s the step is unchanged, and the last hundredth
    // moves it. The five further seconds would show a second advance.
    f.wizard->clock().advance(1.49);
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    f.wizard->clock().advance(0.01);
    EXPECT_EQ(f.coordinator->currentStep(), Step::customizePrompt);
    f.wizard->clock().advance(5);
    EXPECT_EQ(f.coordinator->currentStep(), Step::customizePrompt);
}

TEST(AccountFlow, ARefusedLoginInTheTrialReconnectsThatAccount) {
    AccountFlow f;
    f.engine.server().deliver(kDana, "INBOX", test::DovecotServer::makeMessage("Hello Dana"));
    // Stored with a password the server no longer takes.
    EmailAccount stored = f.engine.addAccountAt("127.0.0.1", f.engine.server().port(), "dana", "old-password");
    // The account was created under the user name "dana", so the address is changed and the
    // credentials are saved again under the same id.
    stored.email = kDana;
    f.engine.accounts().updateAccount(stored);
    f.engine.accounts().saveCredentials(IMAPCredentials::password(kDana, "old-password"), stored.id);

    f.wizard->models().updateStatus(ModelStatus::downloaded("/models/qwen.gguf"));
    WizardHarness::walkTo(*f.coordinator, Step::inboxCleanup);
    {
        // The block ends the trial's screen before the account screen is shown. Its refused login
        // is what changes the step.
        auto trial = f.wizard->show<InboxCleanupController>(*f.coordinator);
        ASSERT_TRUE(test::processUntil([&] { return f.coordinator->currentStep() == Step::accountConnection; }));
    }

    auto screen = f.wizard->show<AccountConnectionController>(*f.coordinator);
    EXPECT_TRUE(screen->isReconnecting());
    EXPECT_EQ(screen->model()->email(), kDana);
    EXPECT_EQ(screen->panel(), "appPasswordGuide");
    screen->chooseStandardPassword();
    EXPECT_EQ(screen->passwordSubtitle(),
              "The server did not accept the stored password. Enter it again to reconnect this account.");
    // The same domain offers manual settings to a new account. Here no server is typed, and the
    // connection still reaches the one stored with the account.
    EXPECT_FALSE(screen->showsManualSection());
    screen->showEmail();  // the address stays the stored account's
    EXPECT_EQ(screen->panel(), "connect");
    screen->model()->setPassword(kDanaPassword);
    screen->connectAccount();
    ASSERT_TRUE(f.saved(*screen));
    EXPECT_EQ(screen->model()->errorMessage(), "");
    EXPECT_EQ(screen->panel(), "success");

    // The same account, with the new password: no second account.
    const auto accounts = f.engine.accounts().accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].id, stored.id);
    EXPECT_EQ(f.engine.accounts().credentials(stored.id), IMAPCredentials::password(kDana, kDanaPassword));

    f.wizard->clock().advance(AccountConnectionController::kAdvanceDelay);
    EXPECT_EQ(f.coordinator->currentStep(), Step::customizePrompt);
    screen.reset();
    // From the prompt step one advance leads back to the trial, which now loads with the new
    // password.
    f.coordinator->advance();
    auto trial = f.wizard->show<InboxCleanupController>(*f.coordinator);
    ASSERT_TRUE(test::processUntil([&] { return trial->phase() != Phase::loading; }));
    EXPECT_EQ(trial->phase(), Phase::list);
    ASSERT_EQ(trial->emails().size(), 1u);
    EXPECT_EQ(trial->emails()[0].subject, "Hello Dana");
}

}  // namespace
}  // namespace vt
