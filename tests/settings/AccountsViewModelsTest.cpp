// The rules of the Accounts tab's rows and of the setup sheet's steps, without a server.
#include "settings/AccountRowModel.h"
#include "settings/AccountSetupSheetModel.h"
#include "settings/AccountsTabViewModel.h"
#include "settings/BreakableAddress.h"
#include "settings/RelativeDateText.h"
#include "SetupServices.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace vt {
namespace {

using Status = MonitoringState::Status;

// The rows together fix which fact wins when several hold. Waiting for the model hides everything,
// even a sign-in error or a locked keyring. A start failure and a sign-in error or reconnect come
// before the last sync. An archive problem replaces the text of a connected account, including its
// orange detail, but not that of a disconnected, reconnecting or signed-out one. A new status or
// argument needs a row for its place in that order.
TEST(AccountRowStatus, EachStateShowsItsText) {
    const Date now = Date::fromTimeIntervalSince1970(1'750'000'000);
    // Five minutes before the fixed clock, so a row that falls through to the last sync must read
    // "5 minutes ago" on whatever day the test runs.
    const Date synced = now.addingTimeInterval(-5 * 60);
    struct Case {
        Status status;
        std::optional<Date> lastSync;
        bool waiting;
        AccountRowModel::Status shown;
        // The members from here on have defaults, so most rows can stop after the expected status
        // and spell out the later ones just when they set them.
        std::optional<QString> startFailure = std::nullopt;
        bool keyringLocked = false;
        std::optional<std::string> archiveProblem = std::nullopt;
    };
    // None of the expected texts contains these words: the status stays the short "No archive
    // folder", and the server's sentence is shown elsewhere in the row.
    const std::string noFolder = "The server refused to create \"INBOX.Archive\": Invalid mailbox name.";
    const Case cases[] = {
        {Status::connected(), std::nullopt, false, {"Connected", "green", false, false}},
        {Status::connected(), synced, false, {"5 minutes ago", "tertiary", false, false}},
        {Status::disconnected(), std::nullopt, false, {"Disconnected", "secondary", false, false}},
        {Status::disconnected(), synced, false, {"5 minutes ago", "tertiary", false, false}},
        {Status::reconnecting(3), synced, false, {"Reconnecting (3)", "orange", true, false}},
        {Status::reconnecting(2, "Login failed: [LIMIT] Maximum number of connections"), synced, false,
         {"Login failed: [LIMIT] Maximum number of connections", "orange", true, false}},
        {Status::authError("Login failed: bad"), synced, false, {"Sign-in expired", "red", false, true}},
        {Status::connected("'Deals' stays in the inbox: no space"), synced, false,
         {"'Deals' stays in the inbox: no space", "orange", false, false}},
        {Status::authError(""), std::nullopt, false, {"Sign-in expired", "red", false, true}},
        {Status::disconnected(), std::nullopt, true, {"Waiting for AI model", "secondary", true, false}},
        {Status::authError("x"), synced, true, {"Waiting for AI model", "secondary", true, false}},
        // A start being retried says why; a locked keyring in words of its own, with Reconnect.
        {Status::disconnected(), synced, false, {"Connection refused", "orange", true, false}, "Connection refused"},
        {Status::disconnected(), synced, false, {"Keyring locked", "orange", false, true}, "The keyring is locked", true},
        {Status::disconnected(), std::nullopt, true, {"Waiting for AI model", "secondary", true, false},
         "The keyring is locked", true},
        // No archive folder: a failure of its own, in red with the warning symbol, while connected.
        {Status::connected(), synced, false, {"No archive folder", "red", false, false, true}, std::nullopt, false, noFolder},
        {Status::connected("'Deals' stays in the inbox: no space"), std::nullopt, false,
         {"No archive folder", "red", false, false, true}, std::nullopt, false, noFolder},
        {Status::reconnecting(3), synced, false, {"Reconnecting (3)", "orange", true, false}, std::nullopt, false, noFolder},
        {Status::authError("x"), synced, false, {"Sign-in expired", "red", false, true}, std::nullopt, false, noFolder},
        {Status::disconnected(), synced, false, {"5 minutes ago", "tertiary", false, false}, std::nullopt, false, noFolder},
    };
    ::setenv("LANG", "en_US.UTF-8", 1);
    for (const auto& c : cases) {
        // The clock is passed in with the rest, so the result can be compared with fixed texts and
        // no row model or monitoring state has to be built.
        auto shown = AccountRowModel::describe(c.status, c.lastSync, c.waiting, now, c.startFailure, c.keyringLocked,
                                               c.archiveProblem);
        EXPECT_EQ(shown.text.toStdString(), c.shown.text.toStdString());
        // The expected text is added to the message because the loop sets no trace; without it a
        // failing tone or flag would not say which row it came from.
        EXPECT_EQ(shown.tone, c.shown.tone) << c.shown.text.toStdString();
        EXPECT_EQ(shown.spinner, c.shown.spinner) << c.shown.text.toStdString();
        EXPECT_EQ(shown.reconnect, c.shown.reconnect) << c.shown.text.toStdString();
        EXPECT_EQ(shown.warning, c.shown.warning) << c.shown.text.toStdString();
    }
}

TEST(AccountRowStatus, LastSyncReadsAsANamedRelativePhrase) {
    // Offsets are seconds from this moment, negative for the past. Units are cut down to whole
    // ones: 2 * 3600 + 59 seconds is still "2 hours ago", and 800 days, a little over 2.19 years,
    // is "2 years ago". A single day, week or month is named rather than counted, so 8 days read
    // "last week" and 40 days "last month".
    const Date now = Date::fromTimeIntervalSince1970(1'750'000'000);
    const std::pair<double, const char*> cases[] = {
        {0, "now"},
        {-45, "45 seconds ago"},
        {-60, "1 minute ago"},
        {-2 * 3600 - 59, "2 hours ago"},
        {-86400 - 60, "yesterday"},
        {-3 * 86400, "3 days ago"},
        {-8 * 86400, "last week"},
        {-40 * 86400, "last month"},
        {-800 * 86400, "2 years ago"},
        {2 * 3600, "in 2 hours"},
    };
    // The language is an argument here, so these phrases do not depend on the environment.
    for (auto [offset, text] : cases)
        EXPECT_EQ(relativeDateText(now.addingTimeInterval(offset), now, "en").toStdString(), text) << offset;
}

// MonitoringState needs a main thread to hop to; these tests are on it.
struct HereMainThread final : MainThread {
    // Runs the function before returning. A change to the state has therefore reached its
    // listeners when the setter comes back, and the tests below can read the row on the next line
    // without an event loop.
    void post(std::function<void()> fn) override { fn(); }
    bool isMainThread() const override { return true; }
};

// A change travels from the shared state through the object to the row, which words it anew and
// signals. The test writes at the first end and reads at the last, with a few looks at the object
// between them.
TEST(AccountRowStatus, TheRowFollowsItsState) {
    LoopMainThread unused;
    HereMainThread here;
    auto state = std::make_shared<MonitoringState>(here);
    // The row below is given a pointer to this object, so the object is declared first and
    // outlives it.
    MonitoringStateObject object(state);
    EmailAccount account;
    account.id = UUID::random();
    account.email = "row@example.test";
    account.provider = EmailProvider::gmail;
    account.authType = AuthType::oauth2;
    // The account has no last sync, which is why the texts below are "Disconnected" and
    // "Connected" and not a relative time.
    AccountRowModel row(account, &object, [] { return Date::now(); });
    EXPECT_EQ(row.providerName(), "Gmail");
    EXPECT_EQ(row.signInKind(), "OAuth");
    EXPECT_EQ(row.statusText(), "Disconnected");
    // Attached after the first reads, so the counts below cover just the changes the test makes
    // itself.
    QSignalSpy changes(&row, &AccountRowModel::statusChanged);
    state->setStatus(Status::reconnecting(2));
    EXPECT_EQ(row.statusText(), "Reconnecting (2)");
    EXPECT_EQ(object.kind(), "reconnecting");
    EXPECT_EQ(object.attempt(), 2);
    state->setStatus(Status::connected());
    EXPECT_EQ(row.statusText(), "Connected");
    // Two status changes, two signals: a change must not be announced twice on its way through the
    // object.
    EXPECT_EQ(changes.count(), 2);
    // The server refused to make the archive folder: the row says so, with the server's words
    // beneath the address, until a move works.
    const std::string words = "The server refused to create \"INBOX.Archive\": Invalid mailbox name.";
    // The status stays connected while the problem is set, so the red text comes from the archive
    // problem alone and "Connected" can return once it is cleared.
    state->setArchiveProblem(words);
    EXPECT_EQ(row.statusText(), "No archive folder");
    EXPECT_EQ(row.statusTone(), "red");
    EXPECT_TRUE(row.showsWarning());
    // Signing in again would not create a folder, so the row warns without offering Reconnect.
    EXPECT_FALSE(row.showsReconnect());
    EXPECT_EQ(row.archiveProblem().toStdString(), words);
    EXPECT_EQ(changes.count(), 3);
    state->setArchiveProblem(std::nullopt);
    EXPECT_EQ(row.statusText(), "Connected");
    EXPECT_FALSE(row.showsWarning());
    EXPECT_TRUE(row.archiveProblem().isEmpty());
    // Waiting is told to the row itself, not to the monitoring state, and covers the "Connected"
    // underneath.
    row.setWaitingForModel(true);
    EXPECT_EQ(row.statusText(), "Waiting for AI model");
    EXPECT_EQ(AccountRowModel::providerName(EmailProvider::imap), "IMAP");
    EXPECT_EQ(AccountRowModel::providerName(EmailProvider::outlook), "Outlook");
}

// Archived messages that stay in the inbox, marked deleted, are no failure: the row says so
// beneath the address, whatever its status says, beside an archive problem too, until a move
// takes its message out of the inbox again.
TEST(AccountRowStatus, TheRowNotesArchivedMessagesThatStayInTheInboxBesideItsStatus) {
    LoopMainThread unused;
    HereMainThread here;
    auto state = std::make_shared<MonitoringState>(here);
    // Set before the object and the row exist, so they start out connected and this change is not
    // among the counted ones.
    state->setStatus(Status::connected());
    MonitoringStateObject object(state);
    EmailAccount account;
    account.id = UUID::random();
    account.email = "row@example.test";
    AccountRowModel row(account, &object, [] { return Date::now(); });
    EXPECT_TRUE(row.archiveNote().isEmpty());
    QSignalSpy changes(&row, &AccountRowModel::statusChanged);
    const std::string note = "Archived messages also stay in the inbox, marked deleted, until your mail program removes them.";

    // The note has its own text beside the status: tone, status text and warning must stay as they
    // were, though the row still signals so that the note appears.
    state->setArchivedStayInInbox(true);
    EXPECT_EQ(row.archiveNote().toStdString(), note);
    EXPECT_TRUE(object.archivedStayInInbox());
    EXPECT_EQ(row.statusText(), "Connected");
    EXPECT_EQ(row.statusTone(), "green");
    EXPECT_FALSE(row.showsWarning());
    EXPECT_EQ(changes.count(), 1);
    // Setting the value it already has is no change and must not signal; the count stays at 1.
    state->setArchivedStayInInbox(true);
    EXPECT_EQ(changes.count(), 1);
    // Not monitored any more: the messages stay all the same.
    state->setStatus(Status::reconnecting(2));
    EXPECT_EQ(row.statusText(), "Reconnecting (2)");
    EXPECT_EQ(row.archiveNote().toStdString(), note);
    state->setStatus(Status::connected());
    state->setArchiveProblem("The server refused to create \"Archive\": Permission denied");
    EXPECT_EQ(row.statusText(), "No archive folder");
    EXPECT_EQ(row.archiveNote().toStdString(), note);

    // Both are cleared separately, because neither one implies the other: the note outlasts a
    // problem that is gone, and the reverse holds too.
    state->setArchiveProblem(std::nullopt);
    state->setArchivedStayInInbox(false);
    EXPECT_TRUE(row.archiveNote().isEmpty());
    EXPECT_FALSE(object.archivedStayInInbox());
    EXPECT_EQ(row.statusText(), "Connected");
    // One signal for each real change: the note on, reconnecting, connected, the archive problem,
    // its end, and the note off make 6. The repeated setting of the note adds none.
    EXPECT_EQ(changes.count(), 6);
}

// A long address in a wrapped headline breaks before a dot or its "@", never inside a word,
// and reads as the address.
TEST(RemovalTitle, MarksWhereALongAddressMayBreakAndReadsAsTheAddress) {
    // U+200B is the zero-width space: it lets a line wrap at its place and draws nothing.
    const QString z(QChar(0x200B));
    // A mark goes before a dot or an "@", except at the very start, where a break would leave an
    // empty line: ".leading@" gets one mark, not two. Neighbouring dots each get their own, so
    // "a..b" holds two.
    const struct {
        QString address, breakable;
    } rows[] = {
        {"dana@example.test", "dana" + z + "@example" + z + ".test"},
        {"first.last-name@mail.example", "first" + z + ".last-name" + z + "@mail" + z + ".example"},
        {"nodots", "nodots"},
        {".leading@", ".leading" + z + "@"},
        {"a..b", "a" + z + "." + z + ".b"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address.toStdString());
        EXPECT_EQ(breakableAddress(row.address), row.breakable);
        // Taking the marks out must give back the address exactly, so no character was replaced or
        // dropped.
        EXPECT_EQ(breakableAddress(row.address).remove(z), row.address);
    }
    AccountsTabViewModel tab;
    // The title puts the marks into the address and leaves its own words alone. The model is built
    // without services, since this text needs none.
    EXPECT_EQ(tab.removalTitle("dana@example.test"), "Remove dana" + z + "@example" + z + ".test?");
}

// A sheet without services: its steps need none until it connects.
class SheetSteps : public ::testing::Test {
protected:
    // Setting the text and reporting the edit are two calls, and the sheet is to be tested after
    // both, as when someone types in the field.
    void type(const char* email) {
        sheet_.setup()->setEmail(email);
        sheet_.setup()->emailDidChange();
    }
    AccountSetupSheetModel sheet_;
};

TEST_F(SheetSteps, ContinueNeedsADotAfterTheLastAt) {
    EXPECT_EQ(sheet_.step(), "email");
    EXPECT_EQ(sheet_.sheetHeight(), 280);
    for (const char* address : {"", "dana", "dana@example", "a.b@example", "dana@example.test@host"}) {
        type(address);
        EXPECT_FALSE(sheet_.canContinue()) << address;
        // Called although the button would be disabled: the step itself must refuse, since the
        // Return key can reach it without the button.
        sheet_.continueFromEmail();
        EXPECT_EQ(sheet_.step(), "email") << address;
    }
    // An empty or odd part before the last "@" is accepted here; the check is no full validation.
    // The sheet is not moved on, so it stays at the email step for the next address.
    for (const char* address : {"@example.test", "a@b@example.test", "dana@example.test"}) {
        type(address);
        EXPECT_TRUE(sheet_.canContinue()) << address;
    }
}

TEST_F(SheetSteps, TheGuideLeadsToThePasswordAndBack) {
    type("dana@gmail.com");
    // Attached once the address is in, so that it counts the moves between steps and nothing from
    // typing.
    QSignalSpy steps(&sheet_, &AccountSetupSheetModel::stepChanged);
    sheet_.continueFromEmail();
    EXPECT_EQ(sheet_.step(), "appPasswordGuide");
    EXPECT_EQ(sheet_.sheetHeight(), 480);
    EXPECT_EQ(sheet_.setup()->guideProviderName(), "Gmail");
    sheet_.goBack();
    EXPECT_EQ(sheet_.step(), "email");
    sheet_.continueFromEmail();
    sheet_.chooseStandardPassword();
    EXPECT_EQ(sheet_.step(), "connect");
    EXPECT_EQ(sheet_.passwordPlaceholder(), "Password");
    EXPECT_EQ(sheet_.sheetHeight(), 360);  // a preset: no manual fields
    EXPECT_FALSE(sheet_.showsManualSettingsButton());
    // Back from the password step leads to the guide, not straight to the email, so the other kind
    // of password can be chosen.
    sheet_.goBack();
    EXPECT_EQ(sheet_.step(), "appPasswordGuide");
    sheet_.chooseAppPassword();
    EXPECT_EQ(sheet_.passwordPlaceholder(), "App-Specific Password");
    // The six moves are: to the guide, back to the email, to the guide, to connect, back to the
    // guide, to connect.
    EXPECT_EQ(steps.count(), 6);
    EXPECT_EQ(sheet_.setup()->email(), "dana@gmail.com");  // going back keeps what was typed
}

// This provider's guide says that no app password is needed, so Continue passes over the guide and
// the ordinary password is preselected.
TEST_F(SheetSteps, AProviderWithoutAppPasswordsSkipsTheGuide) {
    type("dana@posteo.de");
    sheet_.continueFromEmail();
    EXPECT_EQ(sheet_.step(), "connect");
    EXPECT_FALSE(sheet_.useAppPassword());
    EXPECT_EQ(sheet_.passwordPlaceholder(), "Password");
    sheet_.goBack();
    EXPECT_EQ(sheet_.step(), "appPasswordGuide");  // also when the guide was skipped
}

// With no preset for the domain the server has to be entered, so the fields open by themselves
// with a first suggestion: "imap." before the domain.
TEST_F(SheetSteps, AnUnknownDomainOpensThePasswordStepWithTheManualFields) {
    type("dana@example.test");
    sheet_.continueFromEmail();
    sheet_.chooseAppPassword();
    EXPECT_EQ(sheet_.sheetHeight(), 440);
    EXPECT_TRUE(sheet_.setup()->showManualSettings());
    EXPECT_EQ(sheet_.setup()->manualHost(), "imap.example.test");
    EXPECT_FALSE(sheet_.showsManualSettingsButton());
    // Hiding the fields brings the button that reopens them and takes the height from 440 back to
    // 360, so button and fields are not shown together.
    sheet_.setup()->setShowManualSettings(false);
    EXPECT_TRUE(sheet_.showsManualSettingsButton());
    EXPECT_EQ(sheet_.sheetHeight(), 360);
}

// Return in the password field connects as the button does: never with an empty password, never
// while a save runs. The sheet has what a connect needs, so only that rule holds it back.
TEST(SheetConnect, ReturnInThePasswordFieldObeysTheButtonsRule) {
    test::SetupServices s;
    AccountSetupSheetModel sheet(s.services);
    AccountSetupModel& setup = *sheet.setup();
    setup.setEmail("dana@example.test");
    setup.emailDidChange();
    sheet.continueFromEmail();
    sheet.chooseAppPassword();
    setup.setManualHost("127.0.0.1");
    // A port on this machine where nothing listens: the connect fails by itself, without a mail
    // server or the network.
    setup.setManualPort(s.closedPortText());
    QSignalSpy saving(&setup, &AccountSetupModel::isSavingChanged);

    // Address, host and port are all there, so the empty password is what makes this false.
    EXPECT_FALSE(sheet.canConnect());
    sheet.connectAccount();  // Return in the empty field: nothing is tried
    EXPECT_FALSE(setup.isSaving());
    EXPECT_EQ(saving.count(), 0);

    setup.setPassword("secret");
    EXPECT_TRUE(sheet.canConnect());
    sheet.connectAccount();
    // The connect goes on after the call returns, which gives the test a moment in which a save is
    // running and can be interrupted by a second Return.
    EXPECT_TRUE(setup.isSaving());
    EXPECT_FALSE(sheet.canConnect());
    sheet.connectAccount();  // Return again while the save runs: no second one
    // Runs the event loop until the attempt has ended. It asserts because the message and the
    // signal count below mean nothing before that.
    ASSERT_TRUE(test::processEventsUntil([&] { return !setup.isSaving(); }));
    EXPECT_EQ(saving.count(), 2);  // one save, on and off
    EXPECT_TRUE(setup.errorMessage().startsWith("Connection failed: ")) << setup.errorMessage().toStdString();
    // A failed connection must leave no half-made account behind.
    EXPECT_TRUE(s.accounts.accounts().empty());

    // Closing drops the typed password from the model, so it does not stay in memory for the next
    // opening.
    sheet.close();
    EXPECT_EQ(setup.password(), "");
}

}  // namespace
}  // namespace vt
