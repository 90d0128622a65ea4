// The setup model against a real IMAP server and the real account store on a private Secret
// Service: the connection test, the storing, and what a failure leaves for the screen.
#include "settings/AccountSetupModel.h"

#include "QtTestSupport.h"
#include "SettingsHarness.h"

#include "platform/Error.h"
#include "triage/IMAPClient.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <unistd.h>

#include <tuple>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::processEventsUntil;
using test::SettingsHarness;

constexpr const char* kDana = "dana@example.test";
constexpr const char* kDanaPassword = "dana-Pass-1";
// A user the server knows by a local name only, as a host with system users signs them in.
constexpr const char* kJohn = "john";
constexpr const char* kJohnAddress = "john@example.test";
constexpr const char* kJohnPassword = "john-Pass-1";

SettingsHarness::Options withDana() {
    SettingsHarness::Options options;
    options.server.extraUsers = {{kDana, kDanaPassword}, {kJohn, kJohnPassword}};
    options.server.rawlog = true;
    return options;
}

class AccountSetupModelDovecotTest : public ::testing::Test {
protected:
    AccountSetupModelDovecotTest() : AccountSetupModelDovecotTest(withDana()) {}
    explicit AccountSetupModelDovecotTest(SettingsHarness::Options options) : h_(std::move(options)), model_(h_.services()) {}

    // The address typed, then the manual server pointed at the test's Dovecot.
    void typeDanaAtTheTestServer(const char* password) { typeAtTheTestServer(model_, kDana, password); }
    void typeAtTheTestServer(AccountSetupModel& model, const char* email, const char* password) {
        model.setEmail(email);
        model.emailDidChange();
        ASSERT_TRUE(model.showManualSettings());  // example.test has no preset
        model.setManualHost("127.0.0.1");
        model.setManualPort(QString::number(h_.server().port()));
        model.setPassword(password);
    }
    // Saves with `model` and waits for the attempt to end; the account stored, if any.
    std::optional<EmailAccount> saveWith(AccountSetupModel& model) {
        std::optional<EmailAccount> stored;
        model.saveAccount(h_.accounts(), [&](const EmailAccount& account) { stored = account; });
        EXPECT_TRUE(processEventsUntil([&] { return !model.isSaving() && h_.services().tasks().running() == 0; }));
        test::processEventsFor(50ms);
        return stored;
    }
    // Whether the server's log tells a login, or a refused one, of exactly this user name.
    bool serverSawLoginAs(const std::string& user) {
        return test::eventually([&] {
            const std::string log = test::readTextFile(h_.server().dir() / "dovecot.log");
            return log.find("user=<" + user + ">") != std::string::npos;
        });
    }

    // Saves and waits for the attempt to end; the number of completions.
    int save() {
        int completions = 0;
        bool succeededBeforeCompletion = false;
        model_.saveAccount(h_.accounts(), [&](const EmailAccount& stored) {
            ++completions;
            succeededBeforeCompletion = model_.connectionSucceeded();
            lastStored_ = stored;
        });
        EXPECT_TRUE(model_.isSaving());
        EXPECT_TRUE(processEventsUntil([&] { return !model_.isSaving() && h_.services().tasks().running() == 0; }));
        test::processEventsFor(50ms);
        EXPECT_TRUE(completions == 0 || succeededBeforeCompletion);
        return completions;
    }

    // What the client library says about a refused login, as the model shows it.
    std::string refusedLoginText() {
        IMAPClient client("127.0.0.1", h_.server().port());
        try {
            client.connect(IMAPCredentials::password(kDana, "wrong"));
        } catch (const std::exception& e) {
            return "Connection failed: " + localizedDescriptionOf(e);
        }
        ADD_FAILURE() << "the wrong password was accepted";
        return {};
    }

    SettingsHarness h_;
    AccountSetupModel model_;
    std::optional<EmailAccount> lastStored_;
};

TEST_F(AccountSetupModelDovecotTest, AWrongPasswordFailsAndTheRightOneStoresTheAccountAndItsSecret) {
    typeDanaAtTheTestServer(kDanaPassword);
    // A typed server that is no host or port is not tried at all.
    model_.setManualHost("127.0.0.1\r\nA LOGOUT");
    model_.setManualPort("70000");
    model_.saveAccount(h_.accounts(), [](const EmailAccount&) { ADD_FAILURE() << "completed"; });
    EXPECT_FALSE(model_.isSaving());
    EXPECT_EQ(h_.services().tasks().running(), 0u);
    EXPECT_EQ(model_.manualHostError(), "Enter a host name or an IP address.");
    EXPECT_EQ(model_.manualPortError(), "Enter a port number from 1 to 65535.");
    EXPECT_FALSE(model_.hasErrorMessage());
    model_.setManualHost("127.0.0.1");
    EXPECT_EQ(model_.manualHostError(), "");  // an edit clears its field's error
    EXPECT_EQ(model_.manualPortError(), "Enter a port number from 1 to 65535.");
    model_.setManualPort(QString::number(h_.server().port()));

    model_.setPassword("wrong");
    EXPECT_EQ(save(), 0);
    EXPECT_EQ(model_.errorMessage().toStdString(), refusedLoginText());
    EXPECT_TRUE(model_.errorMessage().startsWith("Connection failed: "));
    EXPECT_TRUE(model_.showManualSettings());
    EXPECT_EQ(model_.manualHost(), "127.0.0.1");  // a failure with the fields shown keeps what was typed
    EXPECT_EQ(model_.manualPort(), QString::number(h_.server().port()));
    EXPECT_FALSE(model_.connectionSucceeded());
    EXPECT_EQ(model_.password(), "wrong");  // kept for a correction
    EXPECT_TRUE(h_.accounts().accounts().empty());

    model_.setPassword(kDanaPassword);
    EXPECT_EQ(save(), 1);
    EXPECT_TRUE(model_.connectionSucceeded());
    EXPECT_FALSE(model_.hasErrorMessage());
    EXPECT_EQ(model_.password(), "");  // not kept once stored
    auto accounts = h_.accounts().accounts();
    ASSERT_EQ(accounts.size(), 1u);
    const EmailAccount& stored = accounts[0];
    EXPECT_EQ(stored.id, lastStored_->id);
    EXPECT_EQ(stored.provider, EmailProvider::imap);
    EXPECT_EQ(stored.email, kDana);
    EXPECT_EQ(stored.imapHost, "127.0.0.1");
    EXPECT_EQ(stored.imapPort, h_.server().port());
    EXPECT_TRUE(stored.useSSL);
    EXPECT_TRUE(stored.isEnabled);
    EXPECT_FALSE(stored.lastSyncDate);
    EXPECT_FALSE(stored.lastProcessedUID);
    EXPECT_EQ(stored.authType, AuthType::password);
    EXPECT_EQ(h_.secretOf(stored.id),
              std::string(R"({"type":"password","username":")") + kDana + R"(","password":")" + kDanaPassword + "\"}");
    // The test logged in and out again.
    auto lines = h_.server().clientLines(kDana);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("LOGOUT") != std::string::npos; }));
}

TEST_F(AccountSetupModelDovecotTest, AFailureWithHiddenFieldsOpensThemWithTheServerTried) {
    // "localhost" has no dot: no manual fields, and the preset host "imap.localhost" resolves nowhere.
    model_.setEmail("dana@localhost");
    model_.emailDidChange();
    model_.setPassword(kDanaPassword);
    ASSERT_FALSE(model_.showManualSettings());
    EXPECT_EQ(save(), 0);
    EXPECT_TRUE(model_.errorMessage().startsWith("Connection failed: ")) << model_.errorMessage().toStdString();
    EXPECT_FALSE(model_.errorMessage().contains("Connection failed: Connection failed"))
        << model_.errorMessage().toStdString();
    EXPECT_TRUE(model_.showManualSettings());
    EXPECT_EQ(model_.manualHost(), "imap.localhost");
    EXPECT_EQ(model_.manualPort(), "993");
    EXPECT_TRUE(h_.accounts().accounts().empty());
}

TEST_F(AccountSetupModelDovecotTest, AStoredAddressIsRefusedAfterTheLoginAndASecondSaveWaitsForTheFirst) {
    // The QML save: the services' store, the stored account's id signalled. A second press while
    // the first save runs does nothing (no duplicate attempt fails behind it).
    typeDanaAtTheTestServer(kDanaPassword);
    QSignalSpy saved(&model_, &AccountSetupModel::accountSaved);
    model_.saveAccount();
    model_.saveAccount();
    ASSERT_TRUE(processEventsUntil([&] { return !model_.isSaving() && h_.services().tasks().running() == 0; }));
    test::processEventsFor(50ms);
    ASSERT_EQ(saved.count(), 1);
    EXPECT_FALSE(model_.hasErrorMessage());
    auto accounts = h_.accounts().accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(saved.at(0).at(0).toString().toStdString(), accounts[0].id.string());

    AccountSetupModel again(h_.services());
    again.setEmail(kDana);
    again.emailDidChange();
    again.setManualHost("127.0.0.1");
    again.setManualPort(QString::number(h_.server().port()));
    again.setPassword(kDanaPassword);
    bool completed = false;
    again.saveAccount(h_.accounts(), [&](const EmailAccount&) { completed = true; });
    ASSERT_TRUE(processEventsUntil([&] { return !again.isSaving(); }));
    EXPECT_EQ(again.errorMessage().toStdString(), std::string("Connection failed: Account already exists: ") + kDana);
    EXPECT_FALSE(completed);
    EXPECT_FALSE(again.connectionSucceeded());
    auto after = h_.accounts().accounts();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, accounts[0].id);
}

// The settings file cannot be written (a read-only home): the login passes, the storing fails,
// and the sheet's error line says why; nothing is left of the account, its secret included.
TEST_F(AccountSetupModelDovecotTest, AnAccountListThatCannotBeSavedIsAFailureThatLeavesNoSecret) {
    typeDanaAtTheTestServer(kDanaPassword);
    {
        test::ReadOnlyFolder readOnly(h_.defaults().file().parent_path());
        EXPECT_EQ(save(), 0);
    }
    EXPECT_EQ(model_.errorMessage().toStdString(),
              std::string("Connection failed: Could not save the account list: ") +
                  (::geteuid() == 0 ? "Operation not permitted" : "Permission denied"));
    EXPECT_FALSE(model_.connectionSucceeded());
    EXPECT_EQ(model_.password(), kDanaPassword);  // kept for the next try
    EXPECT_TRUE(h_.accounts().accounts().empty());
    auto secrets = test::runCommand({"secret-tool", "search", "--all", "service", std::string(AccountManager::kKeychainService)});
    EXPECT_EQ(secrets.output.find("[/"), std::string::npos) << "an item of the service is left";

    // The next try, once the file can be written, stores it.
    EXPECT_EQ(save(), 1);
    EXPECT_EQ(h_.accounts().accounts().size(), 1u);
}

TEST_F(AccountSetupModelDovecotTest, AReconnectReplacesTheCredentialsOfThatAccount) {
    EmailAccount stale;
    stale.id = UUID::random();
    stale.email = kDana;
    stale.imapHost = "127.0.0.1";
    stale.imapPort = h_.server().port();
    stale.lastProcessedUID = 7;
    h_.accounts().addAccount(stale, IMAPCredentials::password(kDana, "stale-password"));
    auto other = h_.addAccount("bob", "bobpw");

    AccountSetupModel model(h_.services());
    EXPECT_FALSE(model.prepareReconnect(QString::fromStdString(UUID::random().string())));
    ASSERT_TRUE(model.prepareReconnect(QString::fromStdString(stale.id.string())));
    EXPECT_TRUE(model.isReconnecting());
    EXPECT_TRUE(model.replacesExistingAccount());
    EXPECT_EQ(model.email().toStdString(), kDana);
    EXPECT_FALSE(model.showManualSettings());
    EXPECT_EQ(model.effectiveHost(), "127.0.0.1");  // the account's own server, not the preset
    EXPECT_EQ(model.effectivePort(), h_.server().port());

    // A failure leaves the server as it is.
    model.setPassword("still-wrong");
    model.saveAccount(h_.accounts(), {});
    ASSERT_TRUE(processEventsUntil([&] { return !model.isSaving(); }));
    EXPECT_TRUE(model.errorMessage().startsWith("Connection failed: "));
    EXPECT_FALSE(model.showManualSettings());

    std::optional<EmailAccount> stored;
    model.setPassword(kDanaPassword);
    model.saveAccount(h_.accounts(), [&](const EmailAccount& account) { stored = account; });
    ASSERT_TRUE(processEventsUntil([&] { return stored.has_value() || !model.isSaving(); }));
    ASSERT_TRUE(stored) << model.errorMessage().toStdString();
    EXPECT_EQ(stored->id, stale.id);
    auto accounts = h_.accounts().accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].id, stale.id);
    EXPECT_EQ(accounts[0].lastProcessedUID, 7u);  // only the credentials changed
    EXPECT_EQ(accounts[1].id, other.id);
    EXPECT_EQ(h_.accounts().credentials(stale.id), IMAPCredentials::password(kDana, kDanaPassword));
    EXPECT_EQ(h_.accounts().credentials(other.id), IMAPCredentials::password("bob", "bobpw"));
}

// A server that signs its users in by a local name ("john" for john@example.test): the user name
// given in the manual fields is what LOGIN sends and what is stored with the credentials; with
// none given, the address is sent, which such a server refuses, and which is right for one that
// knows its users by their addresses.
TEST_F(AccountSetupModelDovecotTest, TheUserNameGivenInTheManualFieldsIsWhatTheFirstSignInSendsElseTheAddress) {
    struct Case {
        const char* email;
        const char* typed;
        const char* password;
        const char* login;  // what LOGIN sends
        bool accepted;
    };
    const Case cases[] = {
        {kJohnAddress, "", kJohnPassword, kJohnAddress, false},
        {kJohnAddress, " john ", kJohnPassword, kJohn, true},
        {kDana, "", kDanaPassword, kDana, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + " as '" + c.typed + "'");
        AccountSetupModel model(h_.services());
        typeAtTheTestServer(model, c.email, c.password);
        model.setManualUsername(c.typed);
        const auto stored = saveWith(model);
        EXPECT_TRUE(serverSawLoginAs(c.login));
        ASSERT_EQ(stored.has_value(), c.accepted) << model.errorMessage().toStdString();
        if (!c.accepted) {
            EXPECT_TRUE(model.errorMessage().startsWith("Connection failed: ")) << model.errorMessage().toStdString();
            EXPECT_FALSE(h_.storedAccount(std::string(c.email)));
            continue;
        }
        EXPECT_EQ(stored->email, c.email);
        EXPECT_EQ(h_.secretOf(stored->id),
                  std::string(R"({"type":"password","username":")") + c.login + R"(","password":")" + c.password + "\"}");
    }
}

// A reconnect signs in with the user name stored with the account's credentials, not with the
// address; where the stored secret is gone, with the address.
TEST_F(AccountSetupModelDovecotTest, AReconnectSignsInWithTheStoredUserName) {
    auto john = h_.addAccountAs(kJohnAddress, kJohn, "stale-password");
    auto dana = h_.addAccountAs(kDana, kDana, "stale-password");
    test::runCommand({"secret-tool", "clear", "service", std::string(AccountManager::kKeychainService), "account",
                      dana.id.string()});
    ASSERT_FALSE(h_.secretOf(dana.id));

    for (const auto& [account, login, password] : {std::tuple{john, kJohn, kJohnPassword}, std::tuple{dana, kDana, kDanaPassword}}) {
        SCOPED_TRACE(account.email);
        AccountSetupModel model(h_.services());
        ASSERT_TRUE(model.prepareReconnect(QString::fromStdString(account.id.string())));
        model.setPassword(password);
        const auto stored = saveWith(model);
        ASSERT_TRUE(stored) << model.errorMessage().toStdString();
        EXPECT_EQ(stored->id, account.id);
        EXPECT_EQ(h_.accounts().credentials(account.id), IMAPCredentials::password(login, password));
        EXPECT_TRUE(serverSawLoginAs(login));
    }
    EXPECT_EQ(h_.accounts().accounts().size(), 2u);
}

class CertificateNameTest : public AccountSetupModelDovecotTest {
protected:
    static SettingsHarness::Options twoAddresses() {
        auto options = withDana();
        // Also on 127.0.0.2, which the server's certificate does not name.
        options.server.extraConfig = {"listen = 127.0.0.1, 127.0.0.2"};
        return options;
    }
    CertificateNameTest() : AccountSetupModelDovecotTest(twoAddresses()) {}
};

TEST_F(CertificateNameTest, AHostTheCertificateDoesNotNameFailsBeforeTheLogin) {
    typeDanaAtTheTestServer(kDanaPassword);
    model_.setManualHost("127.0.0.2");
    EXPECT_EQ(save(), 0);
    EXPECT_TRUE(model_.errorMessage().startsWith("Connection failed: "));
    EXPECT_TRUE(model_.errorMessage().contains("TLS certificate verification failed for 127.0.0.2"))
        << model_.errorMessage().toStdString();
    EXPECT_TRUE(h_.accounts().accounts().empty());
    // The server never saw a login attempt: the client refused the handshake. Dovecot writes its
    // line for that connection when it has closed it, and its wording depends on whether its
    // auth process was ready yet, so wait for the line and read the refusal from it.
    std::string log;
    auto refusal = [&] {
        log = test::readTextFile(h_.server().dir() / "dovecot.log");
        for (std::size_t at = log.find("lip=127.0.0.2"); at != std::string::npos; at = log.find("lip=127.0.0.2", at + 1)) {
            auto begin = log.rfind('\n', at);
            auto line = log.substr(begin == std::string::npos ? 0 : begin, log.find('\n', at) - begin);
            if (line.find("bad certificate") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(test::eventually(refusal)) << log;
    EXPECT_EQ(log.find("Login: user=<"), std::string::npos) << log;
    EXPECT_TRUE(h_.server().clientLines(kDana).empty());

    // The named address works with the same settings.
    model_.setManualHost("127.0.0.1");
    EXPECT_EQ(save(), 1);
}

}  // namespace
}  // namespace vt
