// The setup model's own rules, without a server: what an edit of the address does to the
// manual server fields, which server a save would use, and the texts of failed Google sign-ins.
#include "settings/AccountSetupModel.h"

#include "accounts/DecodingError.h"
#include "accounts/OAuth2Error.h"
#include "SetupServices.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace vt {
namespace {

// A fresh model already holds the port text "993", while the address, host and user name start
// empty. No credentials from a Google sign-in exist until one has taken place.
TEST(AccountSetupModel, StartsEmptyWithPort993) {
    AccountSetupModel model;
    EXPECT_EQ(model.email(), "");
    EXPECT_EQ(model.password(), "");
    EXPECT_EQ(model.manualHost(), "");
    EXPECT_EQ(model.manualPort(), "993");
    EXPECT_EQ(model.manualUsername(), "");
    EXPECT_FALSE(model.isSaving());
    EXPECT_FALSE(model.connectionSucceeded());
    EXPECT_FALSE(model.hasErrorMessage());
    EXPECT_FALSE(model.isSigningIn());
    EXPECT_FALSE(model.showManualSettings());
    EXPECT_FALSE(model.oauthCredentials());
}

struct EmailCase {
    const char* email;
    bool showsManual;
    const char* host;  // the effective host afterwards
};

TEST(AccountSetupModel, AnEditShowsTheManualFieldsOnlyForADottedDomainWithoutPreset) {
    const EmailCase cases[] = {
        {"me@gmail.com", false, "imap.gmail.com"},
        {"me@posteo.de", false, "posteo.de"},
        {"me@example.org", true, "imap.example.org"},
        {"me@Example.ORG", true, "imap.example.org"},
        {"me@localhost", false, "imap.localhost"},  // no dot: hidden, host still detected
        {"no-at-sign.org", false, "imap.no-at-sign.org"},
        {"a@b@c.example", true, "imap.c.example"},
    };
    for (const auto& c : cases) {
        AccountSetupModel model;
        // Starts from the opposite of the expected value, so the edit has to set the flag in both
        // directions; a model that left it alone would fail every row.
        model.setShowManualSettings(!c.showsManual);
        model.setEmail(c.email);
        model.emailDidChange();
        EXPECT_EQ(model.showManualSettings(), c.showsManual) << c.email;
        EXPECT_EQ(model.effectiveHost(), c.host) << c.email;
        EXPECT_EQ(model.effectivePort(), 993) << c.email;
    }
}

// An edit that ends at an unknown domain overwrites typed values: mail.example.org with port 143
// becomes imap.example.net with 993.
TEST(AccountSetupModel, EachEditOfAnUnknownDomainRefillsTheManualFields) {
    AccountSetupModel model;
    model.setEmail("me@example.org");
    model.emailDidChange();
    model.setManualHost("mail.example.org");
    model.setManualPort("143");
    model.setEmail("me@example.net");
    model.emailDidChange();
    EXPECT_EQ(model.manualHost(), "imap.example.net");
    EXPECT_EQ(model.manualPort(), "993");

    // A preset hides the fields and leaves what they held.
    model.setManualHost("typed.example.net");
    model.setEmail("me@gmail.com");
    model.emailDidChange();
    EXPECT_FALSE(model.showManualSettings());
    EXPECT_EQ(model.manualHost(), "typed.example.net");
    // While the fields are hidden, their text has no say in the server: the preset's host counts,
    // not typed.example.net.
    EXPECT_EQ(model.effectiveHost(), "imap.gmail.com");
}

TEST(AccountSetupModel, TheBridgePresetUsesItsLocalPort) {
    AccountSetupModel model;
    model.setEmail("me@proton.me");
    model.emailDidChange();
    EXPECT_EQ(model.effectiveHost(), "127.0.0.1");
    EXPECT_EQ(model.effectivePort(), 1143);
    // Opens the fields with the detected server copied into them, so the port text reads 1143 and
    // not the default 993.
    model.showDetectedManualSettings();
    EXPECT_TRUE(model.showManualSettings());
    EXPECT_EQ(model.manualHost(), "127.0.0.1");
    EXPECT_EQ(model.manualPort(), "1143");
}

TEST(AccountSetupModel, AnEditClearsTheErrorAndAnnouncesItsChanges) {
    test::SetupServices s;
    AccountSetupModel model(s.services);
    // First an error: a save against a port where nothing listens. Then the server fields are
    // closed again.
    model.setEmail("me@example.test");
    // Has to come before the host and port are set: example.test has no preset, so this call
    // refills both fields and would overwrite the closed port.
    model.emailDidChange();
    model.setManualHost("127.0.0.1");
    model.setManualPort(s.closedPortText());
    model.setPassword("secret");
    // The save goes on after this call returns, so its outcome can be read only once events have
    // been processed and isSaving() is false again.
    model.saveAccount(s.accounts, {});
    ASSERT_TRUE(test::processEventsUntil([&] { return !model.isSaving(); }));
    ASSERT_TRUE(model.errorMessage().startsWith("Connection failed: "));
    // With the fields closed, the edit below turns the flag from false to true, which is the one
    // change the manual spy counts. The error outlives the closing; it is the edit that clears it.
    model.setShowManualSettings(false);

    // The spies are made after the failed save, so their counts hold the signals of the edit
    // alone.
    QSignalSpy email(&model, &AccountSetupModel::emailChanged);
    QSignalSpy server(&model, &AccountSetupModel::serverChanged);
    QSignalSpy manual(&model, &AccountSetupModel::showManualSettingsChanged);
    QSignalSpy error(&model, &AccountSetupModel::errorMessageChanged);
    model.setEmail("me@example.org");
    model.emailDidChange();
    EXPECT_FALSE(model.hasErrorMessage());
    EXPECT_EQ(model.errorMessage(), "");
    EXPECT_EQ(error.count(), 1);
    EXPECT_EQ(email.count(), 1);
    // Only a lower bound: the edit may announce the server more than once.
    EXPECT_GE(server.count(), 1);
    EXPECT_EQ(manual.count(), 1);
    EXPECT_TRUE(model.isEmailValid());
    EXPECT_FALSE(model.isKnownProvider());
    EXPECT_EQ(model.guideProviderName(), "your email provider");
    // No emailDidChange() follows here: the guide's answers depend on the address itself and are
    // right as soon as it is set.
    model.setEmail("me@posteo.de");
    EXPECT_EQ(model.guidePasswordType(), "notNeeded");
    EXPECT_EQ(model.guideSteps().size(), 2);
}

// Text that gives no port number falls back to 993, as 70000 does for being above 65535. This is a
// reading, not a check: "0" gives 0 and "+143" gives 143, though isValidPortText refuses both.
TEST(AccountSetupModel, ManualPortTextGivesItsNumberOr993) {
    const std::pair<const char*, int> cases[] = {
        {"", 993}, {"abc", 993}, {"70000", 993}, {"143", 143}, {"+143", 143}, {" 143", 993}, {"0", 0}, {"65535", 65535},
    };
    AccountSetupModel model;
    model.setEmail("me@example.org");
    // Shows the manual fields; while they are hidden the effective port is the detected one and
    // the typed text would not count.
    model.emailDidChange();
    for (auto [text, port] : cases) {
        model.setManualPort(text);
        EXPECT_EQ(model.effectivePort(), port) << text;
    }
}

// The user name a save signs in with: the one typed in the manual fields while they are shown,
// without the spaces around it; else, and when none is typed, the address. An edit of the address
// keeps what was typed.
TEST(AccountSetupModel, TheUserNameTypedInTheManualFieldsSignsInElseTheAddress) {
    struct Case {
        const char* email;
        const char* typed;
        bool manualShown;
        const char* username;
    };
    const Case cases[] = {
        {"john@example.org", "", true, "john@example.org"},
        {"john@example.org", "john", true, "john"},
        {"john@example.org", "  john\t", true, "john"},
        {"john@example.org", "   ", true, "john@example.org"},
        {"john@example.org", "DOMAIN\\John Smith", true, "DOMAIN\\John Smith"},
        {"john@gmail.com", "john", false, "john@gmail.com"},  // a preset, the fields hidden
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        AccountSetupModel model;
        QSignalSpy changed(&model, &AccountSetupModel::manualUsernameChanged);
        // Typed before the address is set, so the later check of manualUsername() shows that the
        // edit does not refill it as it does host and port.
        model.setManualUsername(c.typed);
        // Setting the value already held emits nothing, hence 0 for the empty text. Spaces alone
        // are a change and count 1, since the setter stores them as typed.
        EXPECT_EQ(changed.count(), std::string_view(c.typed).empty() ? 0 : 1);
        model.setEmail(c.email);
        model.emailDidChange();
        EXPECT_EQ(model.showManualSettings(), c.manualShown);
        EXPECT_EQ(model.manualUsername(), c.typed);
        // Trimming happens only here: "  john\t" signs in as john, and three spaces count as none
        // typed. Spaces inside a name stay, as in "DOMAIN\John Smith".
        EXPECT_EQ(model.effectiveUsername(), c.username);
    }
}

TEST(AccountSetupModel, TypedServersMustBeHostNamesOrAddressesAndPortsInRange) {
    for (const char* host : {"imap.example.org", "imap.example.org.", "127.0.0.1", "::1", "fe80::1", "mail-1.example",
                             "localhost", "a_b.example"})
        EXPECT_TRUE(AccountSetupModel::isValidHost(host)) << host;
    for (const char* host : {"", "imap example.org", "imap.example.org\r\nA1 LOGOUT", "exa\tmple.org", "-bad.example",
                             "a..b", "[::1]", "300.1.1.1", "1.2.3", "imap.exämple.org", "host:993"})
        EXPECT_FALSE(AccountSetupModel::isValidHost(host)) << host;
    // An empty port is valid because effectivePort() then gives 993.
    for (const char* port : {"", "1", "143", "993", "65535"}) EXPECT_TRUE(AccountSetupModel::isValidPortText(port)) << port;
    for (const char* port : {"0", "65536", "abc", "+143", "-1", " 993", "99 3", "1e3"})
        EXPECT_FALSE(AccountSetupModel::isValidPortText(port)) << port;
}

// An authorization failure is told apart by its text: access_denied gets the long explanation, the
// timeout is shown as it stands, and others follow "Sign-in failed: ". For a failed token exchange
// or refresh the detail, such as "HTTP 400: invalid_grant", is left out.
TEST(AccountSetupModel, FailedGoogleSignInsReadAsTheirTexts) {
    const std::pair<std::exception_ptr, const char*> cases[] = {
        {std::make_exception_ptr(OAuth2Error::authorizationFailed("access_denied")),
         "You denied access. Vellumtide needs full email permissions (\"See, compose, send and permanently delete all "
         "your Gmail\") to monitor and archive emails. Please try again and grant the required permissions."},
        {std::make_exception_ptr(OAuth2Error::authorizationFailed("Sign-in timed out. Please try again.")),
         "Sign-in timed out. Please try again."},
        {std::make_exception_ptr(OAuth2Error::authorizationFailed("Could not open the web browser.")),
         "Sign-in failed: Could not open the web browser."},
        {std::make_exception_ptr(OAuth2Error::tokenExchangeFailed("HTTP 400: invalid_grant")),
         "Could not complete sign-in. Please try again."},
        {std::make_exception_ptr(OAuth2Error::refreshFailed("invalid_grant")), "Session expired. Please sign in again."},
        {std::make_exception_ptr(OAuth2Error::invalidResponse()), "Unexpected response from Google. Please try again."},
        {std::make_exception_ptr(OAuth2Error::missingRefreshToken()),
         "Google did not provide offline access. Please try again."},
    };
    for (auto& [error, text] : cases) {
        try {
            // Rethrowing keeps the error's real type behind the std::exception reference, and
            // signInErrorMessage has to recognise it from there.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            EXPECT_EQ(AccountSetupModel::signInErrorMessage(e), text);
        }
    }
    // An error that is no OAuth2Error takes the general text, followed by its own description.
    auto decoding = DecodingError::keyNotFound("email");
    EXPECT_EQ(AccountSetupModel::signInErrorMessage(decoding),
              "Google sign-in failed: " + decoding.localizedDescription());
}

}  // namespace
}  // namespace vt
