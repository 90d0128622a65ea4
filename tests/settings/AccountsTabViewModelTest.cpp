// The Accounts tab's view model over the real account store, mail agent and Dovecot, without a
// display: the first load, the live states, switching off and on, removal, reconnecting, and a
// new account's start, also while the model file is missing.
#include "settings/AccountsTabViewModel.h"

#include "QtTestSupport.h"
#include "SettingsHarness.h"

#include "accounts/KeychainError.h"
#include "app/AccountMonitoring.h"
#include "fixtures/ScriptedImapPeer.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <unistd.h>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::processEventsUntil;
using test::SettingsHarness;

SettingsHarness::Options withRawlog() {
    SettingsHarness::Options options;
    options.server.rawlog = true;
    return options;
}

class AccountsTabViewModelTest : public ::testing::Test {
protected:
    AccountsTabViewModelTest() : h_(withRawlog()) { h_.agent(); }

    std::unique_ptr<AccountsTabViewModel> makeTab() {
        auto tab = std::make_unique<AccountsTabViewModel>(h_.services());
        EXPECT_TRUE(processEventsUntil([&] { return !tab->isLoading(); }));
        return tab;
    }
    // Waits until the tab has read its list `count` times in all.
    bool loaded(AccountsTabViewModel& tab, int count) {
        return processEventsUntil([&] { return tab.loadCount() >= count && h_.services().tasks().running() == 0; }, 20s);
    }
    // No model file: starts from the tab wait for it, as the application's do, until modelArrives().
    void withoutTheModel() { h_.services().localModel = false; }
    void modelArrives() { h_.services().modelArrives(); }
    MonitoringState::Status statusOf(const UUID& id) { return h_.agent().ensureMonitoringState(id)->status(); }
    bool logsOut(const std::string& user) {
        auto lines = h_.server().clientLines(user);
        return std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("LOGOUT") != std::string::npos; });
    }

    SettingsHarness h_;
};

TEST_F(AccountsTabViewModelTest, TheFirstLoadShowsEveryAccountWithTheAgentsOwnState) {
    {
        auto empty = makeTab();  // an empty store ends the loading too
        EXPECT_TRUE(empty->isEmpty());
        EXPECT_EQ(empty->loadCount(), 1);
    }
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw", /*enabled=*/false);
    AccountsTabViewModel tab(h_.services());
    EXPECT_TRUE(tab.isLoading());
    EXPECT_TRUE(tab.rows().isEmpty());
    QSignalSpy loading(&tab, &AccountsTabViewModel::isLoadingChanged);
    ASSERT_TRUE(processEventsUntil([&] { return !tab.isLoading(); }));
    // The spinner goes once the states were collected, together with the rows.
    EXPECT_EQ(loading.count(), 1);
    EXPECT_EQ(tab.collectedStateCount(), 2u);
    ASSERT_EQ(tab.rows().size(), 2);
    EXPECT_EQ(tab.rows()[0]->email().toStdString(), alice.email);
    EXPECT_EQ(tab.rows()[1]->email().toStdString(), bob.email);
    EXPECT_FALSE(tab.rows()[1]->isEnabled());
    EXPECT_EQ(tab.rows()[0]->monitoringState()->state(), h_.agent().ensureMonitoringState(alice.id));
    EXPECT_EQ(tab.rows()[0]->statusText(), "Disconnected");

    // A change of the agent's state reaches the row at once.
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::reconnecting(3));
    EXPECT_EQ(tab.rows()[1]->statusText(), "Reconnecting (3)");
}

TEST_F(AccountsTabViewModelTest, SwitchingOffLogsOutAndKeepsTheStoredProgress) {
    auto alice = h_.addAccount("alice", "alicepw");
    test::runOffMainThread([&] { h_.agent().startMonitoring(alice.id); });
    ASSERT_TRUE(processEventsUntil([&] { return statusOf(alice.id).isConnected(); }, 20s));
    auto tab = makeTab();
    // It synced just now: the row says when, not "Connected".
    const QString synced = tab->rows()[0]->statusText();
    EXPECT_TRUE(synced == "now" || synced.endsWith(" ago")) << synced.toStdString();

    // The agent stores its progress after the tab read the list.
    h_.server().deliver("alice", "INBOX", test::DovecotServer::makeMessage("A note"));
    ASSERT_TRUE(processEventsUntil([&] { return h_.storedAccount(alice.id)->lastProcessedUID.has_value(); }, 20s));
    const auto progress = h_.storedAccount(alice.id)->lastProcessedUID;

    tab->toggleAccount(tab->rows()[0]->accountId());
    ASSERT_TRUE(loaded(*tab, 2));
    auto stored = h_.storedAccount(alice.id);
    EXPECT_FALSE(stored->isEnabled);
    EXPECT_EQ(stored->lastProcessedUID, progress);
    EXPECT_TRUE(stored->lastSyncDate.has_value());
    EXPECT_FALSE(h_.agent().isMonitoring(alice.id));
    EXPECT_TRUE(logsOut("alice"));
    EXPECT_FALSE(tab->rows()[0]->isEnabled());  // the new value, from the read after the switch

    // And on again: stored enabled, started by the application's start.
    tab->toggleAccount(tab->rows()[0]->accountId());
    ASSERT_TRUE(loaded(*tab, 3));
    EXPECT_TRUE(h_.storedAccount(alice.id)->isEnabled);
    EXPECT_TRUE(h_.agent().isMonitoring(alice.id));
    EXPECT_TRUE(tab->rows()[0]->isEnabled());
}

TEST_F(AccountsTabViewModelTest, AFailedStartLeavesTheAccountEnabledAndANewPasswordRestartsIt) {
    auto carol = h_.addAccount("carol", "wrong-password", /*enabled=*/false);
    auto tab = makeTab();
    tab->toggleAccount(tab->rows()[0]->accountId());
    ASSERT_TRUE(loaded(*tab, 2));
    EXPECT_TRUE(h_.storedAccount(carol.id)->isEnabled);
    EXPECT_EQ(tab->rows()[0]->statusText(), "Sign-in expired");  // what the agent made of it
    EXPECT_TRUE(tab->rows()[0]->showsReconnect());

    // The sheet stored the right password for carol: the account starts again with it.
    h_.accounts().saveCredentials(IMAPCredentials::password("carol", "carolpw"), carol.id);
    tab->credentialsReplacedCompletion()(*h_.storedAccount(carol.id));
    ASSERT_TRUE(loaded(*tab, 3));
    ASSERT_TRUE(processEventsUntil([&] { return statusOf(carol.id).isConnected(); }, 20s));
    EXPECT_TRUE(h_.agent().isMonitoring(carol.id));
    EXPECT_EQ(tab->rows()[0]->monitoringState()->kind(), "connected");
}

TEST_F(AccountsTabViewModelTest, RemovalStopsTheAccountAndDeletesItsSecret) {
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw");
    test::runOffMainThread([&] { h_.agent().startMonitoring(alice.id); });
    ASSERT_TRUE(h_.secretOf(alice.id));
    auto tab = makeTab();
    tab->removeAccount(tab->rows()[0]->accountId());
    ASSERT_TRUE(loaded(*tab, 2));
    EXPECT_FALSE(h_.storedAccount(alice.id));
    EXPECT_FALSE(h_.secretOf(alice.id));
    EXPECT_FALSE(h_.agent().isMonitoring(alice.id));
    EXPECT_TRUE(logsOut("alice"));
    ASSERT_EQ(tab->rows().size(), 1);
    EXPECT_EQ(tab->rows()[0]->email().toStdString(), bob.email);
    EXPECT_TRUE(h_.secretOf(bob.id));
}

// The settings file cannot be written (a read-only home): a switch or a removal that cannot be
// stored changes nothing, and the account's row says why until its next action.
TEST_F(AccountsTabViewModelTest, ASwitchOrRemovalThatCannotBeStoredChangesNothingAndTheRowSaysWhy) {
    auto alice = h_.addAccount("alice", "alicepw", /*enabled=*/false);
    auto bob = h_.addAccount("bob", "bobpw");
    test::runOffMainThread([&] { h_.agent().startMonitoring(bob.id); });
    ASSERT_TRUE(processEventsUntil([&] { return statusOf(bob.id).isConnected(); }, 20s));
    auto tab = makeTab();
    const QString aliceRow = QString::fromStdString(alice.id.string());
    const QString bobRow = QString::fromStdString(bob.id.string());
    const QString why = QStringLiteral("Could not save the account list: ") +
                        (::geteuid() == 0 ? QStringLiteral("Operation not permitted") : QStringLiteral("Permission denied"));
    auto idle = [&] { return h_.services().tasks().running() == 0; };
    {
        test::ReadOnlyFolder readOnly(h_.defaults().file().parent_path());

        tab->toggleAccount(aliceRow);
        ASSERT_TRUE(processEventsUntil([&] { return idle() && tab->row(aliceRow)->saveFailure() == why; }, 20s));
        EXPECT_FALSE(h_.storedAccount(alice.id)->isEnabled);
        EXPECT_FALSE(tab->row(aliceRow)->isEnabled());
        EXPECT_FALSE(h_.agent().isMonitoring(alice.id));

        tab->toggleAccount(bobRow);
        ASSERT_TRUE(processEventsUntil([&] { return idle() && tab->row(bobRow)->saveFailure() == why; }, 20s));
        EXPECT_TRUE(h_.storedAccount(bob.id)->isEnabled);
        EXPECT_TRUE(tab->row(bobRow)->isEnabled());
        EXPECT_TRUE(h_.agent().isMonitoring(bob.id));
        EXPECT_EQ(tab->row(aliceRow)->saveFailure(), why);  // each row its own

        tab->removeAccount(bobRow);
        ASSERT_TRUE(processEventsUntil(
            [&] { return idle() && h_.agent().isMonitoring(bob.id) && tab->row(bobRow) && tab->row(bobRow)->saveFailure() == why; },
            20s));
        EXPECT_TRUE(h_.storedAccount(bob.id));
        EXPECT_TRUE(h_.secretOf(bob.id));
        EXPECT_FALSE(logsOut("bob"));  // it ran on throughout
    }
    // Writable again: the next switch is stored, and the row's failure is gone.
    const int loads = tab->loadCount();
    tab->toggleAccount(aliceRow);
    EXPECT_EQ(tab->row(aliceRow)->saveFailure(), "");
    ASSERT_TRUE(loaded(*tab, loads + 2));
    EXPECT_TRUE(h_.storedAccount(alice.id)->isEnabled);
    EXPECT_EQ(tab->row(aliceRow)->saveFailure(), "");
    EXPECT_EQ(tab->row(bobRow)->saveFailure(), why);
}

TEST_F(AccountsTabViewModelTest, ReconnectSignsOAuthAccountsInAgainAndAsksForAPasswordOtherwise) {
    auto alice = h_.addAccount("alice", "alicepw");
    EmailAccount google;
    google.id = UUID::random();
    google.provider = EmailProvider::gmail;
    google.email = "someone@gmail.com";
    google.imapHost = "imap.gmail.com";
    google.authType = AuthType::oauth2;
    h_.accounts().addAccount(google, IMAPCredentials::oauth2(google.email, "at", "rt", Date::now()));
    auto tab = makeTab();
    QSignalSpy asked(tab.get(), &AccountsTabViewModel::passwordNeeded);

    tab->reconnectAccount(QString::fromStdString(google.id.string()));
    EXPECT_EQ(h_.services().reauthenticatedAccounts(), std::vector<UUID>{google.id});
    EXPECT_EQ(asked.count(), 0);
    ASSERT_TRUE(loaded(*tab, 2));  // the list is read again

    tab->reconnectAccount(QString::fromStdString(alice.id.string()));
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).toString().toStdString(), alice.id.string());
    EXPECT_EQ(h_.services().reauthenticatedAccounts().size(), 1u);
}

TEST_F(AccountsTabViewModelTest, ANewAccountIsStartedByItsOwnIdAndTheListReadAgain) {
    auto tab = makeTab();
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw");  // the store's last account is not the new one
    tab->accountAddedCompletion()(alice);
    ASSERT_TRUE(loaded(*tab, 2));
    EXPECT_TRUE(h_.agent().isMonitoring(alice.id));
    ASSERT_TRUE(processEventsUntil([&] { return statusOf(alice.id).isConnected(); }, 20s));
    EXPECT_EQ(tab->rows().size(), 2);
    EXPECT_EQ(tab->rows()[0]->monitoringState()->kind(), "connected");
    EXPECT_FALSE(h_.agent().isMonitoring(bob.id));

    // The start goes on when the tab has gone meanwhile.
    auto completion = tab->accountAddedCompletion();
    tab.reset();
    completion(bob);
    ASSERT_TRUE(processEventsUntil([&] { return h_.agent().isMonitoring(bob.id); }, 20s));
}

TEST_F(AccountsTabViewModelTest, AStartWaitingForTheModelSaysSoOnItsRow) {
    auto alice = h_.addAccount("alice", "alicepw", /*enabled=*/false);
    withoutTheModel();
    auto tab = makeTab();
    tab->toggleAccount(tab->rows()[0]->accountId());
    EXPECT_EQ(tab->rows()[0]->statusText(), "Waiting for AI model");
    EXPECT_TRUE(tab->rows()[0]->showsSpinner());
    test::processEventsFor(300ms);
    EXPECT_EQ(tab->rows()[0]->statusText(), "Waiting for AI model");
    // A read of the list meanwhile keeps saying so.
    tab->loadAccounts();
    ASSERT_TRUE(processEventsUntil([&] { return tab->loadCount() >= 2; }));
    EXPECT_EQ(tab->rows()[0]->statusText(), "Waiting for AI model");
    modelArrives();
    ASSERT_TRUE(loaded(*tab, 3));
    ASSERT_TRUE(processEventsUntil([&] { return tab->rows()[0]->monitoringState()->kind() == "connected"; }, 20s));
    EXPECT_NE(tab->rows()[0]->statusText(), "Waiting for AI model");
}

TEST_F(AccountsTabViewModelTest, ATabOpenedWhileAStartWaitsForTheModelSaysSoUntilTheWaitEnds) {
    auto alice = h_.addAccount("alice", "alicepw", /*enabled=*/false);
    auto bob = h_.addAccount("bob", "bobpw", /*enabled=*/false);
    withoutTheModel();
    auto tab = makeTab();
    tab->toggleAccount(tab->rows()[0]->accountId());
    ASSERT_TRUE(processEventsUntil([&] { return h_.accounts().accounts()[0].isEnabled; }));
    tab.reset();  // the window goes to another tab and comes back

    tab = makeTab();
    ASSERT_EQ(tab->rows().size(), 2u);
    EXPECT_EQ(tab->rows()[0]->statusText(), "Waiting for AI model");
    EXPECT_NE(tab->rows()[1]->statusText(), "Waiting for AI model");
    modelArrives();
    ASSERT_TRUE(processEventsUntil(
        [&] { return h_.services().tasks().running() == 0 && !tab->rows()[0]->isWaitingForModel(); }, 20s));
    ASSERT_TRUE(processEventsUntil([&] { return tab->rows()[0]->monitoringState()->kind() == "connected"; }, 20s));
    EXPECT_NE(tab->rows()[0]->statusText(), "Waiting for AI model");
}

TEST_F(AccountsTabViewModelTest, AStartWhoseModelCheckMissedTheArrivalByAMomentIsStarted) {
    auto alice = h_.addAccount("alice", "alicepw", /*enabled=*/false);
    // The file is installed just after the start's own check found none, and the arrival is
    // told before the start has left its account waiting.
    std::atomic<int> checks{0};
    h_.services().localModel = false;
    h_.services().modelCheck = [&] {
        if (checks++ > 0) return true;
        h_.services().accountMonitoring().startWaitingAccounts();
        return false;
    };
    auto tab = makeTab();
    tab->toggleAccount(tab->rows()[0]->accountId());
    ASSERT_TRUE(processEventsUntil([&] { return h_.agent().isMonitoring(alice.id); }, 10s));
    ASSERT_TRUE(processEventsUntil([&] { return !tab->rows()[0]->isWaitingForModel(); }, 10s));
}

// A server that takes 1.5 s to greet (TLS and login take seconds on a slow link): the account is
// switched off, or removed, while its start connects. Either way its session ends, no other comes
// and nothing of it is monitored.
TEST(AccountsTabViewModelSlowServer, AnAccountSwitchedOffOrRemovedWhileItsStartConnectsIsNotMonitored) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "switched off");
        test::ScriptedImapPeer peer({test::kSlowGreetingScript});
        SettingsHarness::Options options;
        options.dovecot = false;
        SettingsHarness h(options);
        test::ScopedEnv trust("SSL_CERT_FILE", peer.caCert().string());
        h.agent();
        EmailAccount dana;
        dana.id = UUID::random();
        dana.provider = EmailProvider::imap;
        dana.email = "dana@example.test";
        dana.imapHost = "127.0.0.1";
        dana.imapPort = peer.port();
        dana.isEnabled = false;
        h.accounts().addAccount(dana, IMAPCredentials::password("dana", "pw"));
        AccountsTabViewModel tab(h.services());
        ASSERT_TRUE(processEventsUntil([&] { return !tab.isLoading(); }));
        const QString id = QString::fromStdString(dana.id.string());

        tab.toggleAccount(id);
        ASSERT_TRUE(processEventsUntil([&] { return peer.handshakeCompleted(0) && tab.row(id) && tab.row(id)->isEnabled(); }));
        if (removed)
            tab.removeAccount(id);
        else
            tab.toggleAccount(id);
        ASSERT_TRUE(processEventsUntil(
            [&] {
                const auto stored = h.storedAccount(dana.id);
                return h.services().tasks().running() == 0 && (removed ? !stored : stored && !stored->isEnabled);
            },
            20s));
        EXPECT_FALSE(h.agent().isMonitoring(dana.id));
        test::processEventsFor(500ms);
        EXPECT_FALSE(h.agent().isMonitoring(dana.id));
        EXPECT_FALSE(h.agent().hasClient(dana.id));
        if (removed) {
            EXPECT_FALSE(h.secretOf(dana.id));
            EXPECT_FALSE(tab.row(id));
        }
        // The server saw the session end, and no other.
        EXPECT_TRUE(peer.waitForScripts(1, 5s));
        EXPECT_EQ(peer.connectionCount(), 1u);
        EXPECT_TRUE(peer.failures().empty()) << peer.failures().front();
        h.shutDown();
    }
}

}  // namespace
}  // namespace vt
