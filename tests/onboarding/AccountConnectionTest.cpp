/*
 * Exercises the account screen without a mail server: which panel an address leads to, which texts
 * and manual fields each panel offers, and when connecting is refused. A test types an address,
 * continues, and then picks a password kind where the provider's guide asks for one. The last test
 * enters from the trial instead, with a stored account to reconnect.
 */
#include "WizardHarness.h"

#include "onboarding/AccountConnectionController.h"
#include "settings/AccountSetupModel.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::WizardHarness;
using Step = OnboardingStep;

// The members are in order of need: the coordinator is made by the harness, and the screen only
// after the coordinator has reached the account step. They are destroyed in reverse.
struct AccountScreen {
    WizardHarness harness;
    std::unique_ptr<OnboardingCoordinator> coordinator = harness.makeCoordinator();
    std::unique_ptr<AccountConnectionController> screen;
    AccountScreen() {
        WizardHarness::walkTo(*coordinator, Step::accountConnection);
        screen = harness.show<AccountConnectionController>(*coordinator);
    }
    AccountSetupModel& model() { return *screen->model(); }
    // An edit has two halves: the model takes the text, then the controller is told that it
    // changed.
    void type(const QString& email) {
        model().setEmail(email);
        screen->emailEdited();
    }
};

TEST(AccountScreen, PanelsFollowTheAddressAndItsProvidersGuide) {
    AccountScreen s;
    EXPECT_EQ(s.screen->panel(), "email");
    // Nothing typed, no @, a domain without a dot, and two @ signs. Continuing with any of them
    // must leave the email panel open.
    for (const char* invalid : {"", "someone", "someone@example", "a@b@host"}) {
        s.type(QString::fromUtf8(invalid));
        EXPECT_FALSE(s.model().isEmailValid()) << invalid;
        s.screen->continueFromEmail();  // Return in the field
        EXPECT_EQ(s.screen->panel(), "email") << invalid;
    }

    // A provider that needs no app password: straight to the regular password.
    s.type("me@posteo.de");
    s.screen->continueFromEmail();
    EXPECT_EQ(s.screen->panel(), "connect");
    EXPECT_FALSE(s.screen->useAppPassword());
    EXPECT_EQ(s.screen->passwordSubtitle(), "Enter your regular email password.");
    EXPECT_EQ(s.screen->passwordPlaceholder(), "Password");
    EXPECT_FALSE(s.screen->showsManualSection());  // a known provider
    s.screen->showGuide();  // the back control, also when the guide was skipped
    EXPECT_EQ(s.screen->panel(), "appPasswordGuide");
    EXPECT_EQ(s.model().guideProviderName(), "Posteo");

    // A domain without a guide of its own: the fallback guide, the manual settings at once.
    s.screen->showEmail();
    s.type("me@example.test");
    s.screen->continueFromEmail();
    EXPECT_EQ(s.screen->panel(), "appPasswordGuide");
    EXPECT_EQ(s.model().guideProviderName(), "your email provider");
    // With no preset for the domain, the manual section is open on arrival and its host is guessed
    // by putting "imap." before the domain.
    s.screen->chooseAppPassword();
    EXPECT_EQ(s.screen->panel(), "connect");
    EXPECT_EQ(s.screen->passwordSubtitle(), "Paste the app-specific password you just created.");
    EXPECT_EQ(s.screen->passwordPlaceholder(), "App-Specific Password");
    EXPECT_TRUE(s.screen->showsManualSection());
    EXPECT_TRUE(s.model().showManualSettings());
    EXPECT_EQ(s.model().manualHost(), "imap.example.test");
    // Folding the fields hides them but not the section that offers them.
    s.screen->toggleManualSettings();
    EXPECT_FALSE(s.model().showManualSettings());
    EXPECT_TRUE(s.screen->showsManualSection());  // still offered: no preset knows the domain
    s.model().setManualHost("typed.example.test");
    s.screen->toggleManualSettings();  // opened again from detection, the edit discarded
    EXPECT_EQ(s.model().manualHost(), "imap.example.test");

    // "Change" keeps the password.
    s.model().setPassword("secret");
    s.screen->showEmail();
    EXPECT_EQ(s.screen->panel(), "email");
    s.screen->continueFromEmail();
    s.screen->chooseStandardPassword();
    EXPECT_EQ(s.model().password(), "secret");
    EXPECT_FALSE(s.screen->useAppPassword());
}

TEST(AccountScreen, ReturnInThePasswordFieldObeysTheButtonsRule) {
    AccountScreen s;
    s.type("me@example.test");
    s.screen->continueFromEmail();
    s.screen->chooseStandardPassword();
    EXPECT_FALSE(s.screen->canConnect());
    // Called directly, as the Return key would, past the disabled button. Without a password no
    // save may start.
    s.screen->connectAccount();
    EXPECT_FALSE(s.model().isSaving());
}

TEST(AccountScreen, AGoogleAccountSentBackByTheTrialIsOfferedTheSignInAgain) {
    WizardHarness harness;
    auto coordinator = harness.makeCoordinator();
    // The redirect is made from the trial's step, so the wizard has to be there first.
    WizardHarness::walkTo(*coordinator, Step::inboxCleanup);
    // The stored account's sign-in type decides the panel: OAuth2 leads to the Google sign-in, not
    // to a password.
    coordinator->redirectToAccountConnection(test::makeAccount("me@gmail.com", true, AuthType::oauth2));
    auto screen = harness.show<AccountConnectionController>(*coordinator);
    EXPECT_EQ(screen->panel(), "googleSignIn");
    EXPECT_TRUE(screen->isReconnecting());
    EXPECT_EQ(screen->model()->email(), "me@gmail.com");
    // Going back to the address is refused while reconnecting, so the panel does not change.
    screen->showEmail();  // the address is the stored account's
    EXPECT_EQ(screen->panel(), "googleSignIn");
}

}  // namespace
}  // namespace vt
