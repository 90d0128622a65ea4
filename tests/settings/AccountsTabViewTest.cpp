// The Accounts tab and the account setup sheet as QML views with their real view models under a
// virtual display, driven by keyboard and clicks as a person would, against Dovecot, the real
// account store and the mail agent. Screenshots of every sheet step and of the tab go to the
// screenshot folder, light and dark.
#include "QtTestSupport.h"
#include "SettingsHarness.h"

#include "accounts/KeychainError.h"
#include "app/ui/Appearance.h"
#include "fixtures/LongTexts.h"
#include "fixtures/ScriptedImapPeer.h"
#include "shell/ApplicationStyle.h"
#include "shell/ColourCheck.h"
#include "shell/QmlModules.h"
#include "shell/QtAppShell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQmlEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <atomic>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::processEventsUntil;
using test::SettingsHarness;

constexpr const char* kDana = "dana@example.test";
constexpr const char* kDanaPassword = "dana-Pass-1";
const std::string kLongAddress(test::kLongAddress);
constexpr const char* kLongPassword = "long-Pass-1";
// A user the server knows by a local name only ("john" for john@example.test).
constexpr const char* kJohn = "john";
constexpr const char* kJohnAddress = "john@example.test";
constexpr const char* kJohnPassword = "john-Pass-1";

SettingsHarness::Options withDana() {
    SettingsHarness::Options options;
    options.server.extraUsers = {{kDana, kDanaPassword}, {kLongAddress, kLongPassword}, {kJohn, kJohnPassword}};
    options.server.rawlog = true;
    return options;
}

bool shown(QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

void collect(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& found) {
    if (!item) return;
    if (item->objectName() == name) found.push_back(item);
    for (QQuickItem* child : item->childItems()) collect(child, name, found);
}

// The first item of that name that is shown, else the first of that name (several steps of the
// sheet have a back button).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    std::vector<QQuickItem*> found;
    collect(root, name, found);
    for (QQuickItem* item : found)
        if (shown(item)) return item;
    return found.empty() ? nullptr : found.front();
}

// What each picture of a pair is checked for: buttons by name (and whether their face is
// neutral, see expectButtonTakesAppearance) and text fields.
struct Controls {
    std::vector<std::pair<const char*, bool>> buttons = {};
    std::vector<const char*> fields = {};
};

class AccountsTabView : public ::testing::Test {
protected:
    explicit AccountsTabView(SettingsHarness::Options options = withDana()) : h_(std::move(options)) { h_.agent(); }
    ~AccountsTabView() override {
        // An animation the last step set off (a switch's toggle) starts on a posted event: it runs
        // out before the view goes, so that none is left to start on items already destroyed.
        if (view_) test::processEventsFor(300ms);
        view_.reset();
        // What the view left to delete later (its rows' items) goes now, before the harness stops
        // the accounts: a change of status must reach no item on its way out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Appearance::instance().setDark(false);
    }

    void show() {
        view_ = std::make_unique<QQuickView>();
        followApplicationPalette(*view_);
        prepareQmlEngine(*view_->engine());
        view_->setInitialProperties({{"app", QVariant::fromValue(&h_.app())}});
        view_->setResizeMode(QQuickView::SizeRootObjectToView);
        view_->resize(600, 520);
        // A tab of the settings window may be as low as 420.
        test::setNarrowestSize(*view_, QSize(600, 420));
        view_->setSource(QUrl(QStringLiteral("qrc:/Vellumtide/Settings/AccountsTab.qml")));
        for (auto& error : view_->errors()) ADD_FAILURE() << error.toString().toStdString();
        ASSERT_EQ(view_->status(), QQuickView::Ready);
        followTheme();
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        view_->requestActivate();
        ASSERT_TRUE(processEventsUntil([&] { return !shown(item("loadingIndicator")); }));
    }

    // The window behind the tab takes the theme's background, as the settings window does.
    void followTheme() {
        QQmlComponent component(view_->engine());
        component.setData("import QtQuick\nimport Vellumtide.Ui\nQtObject { property color background: Theme.windowBackground }",
                          QUrl());
        theme_ = component.create();
        ASSERT_TRUE(theme_) << component.errorString().toStdString();
        theme_->setParent(view_.get());
        paintBackground();
    }
    void paintBackground() { view_->setColor(theme_->property("background").value<QColor>()); }

    QQuickItem* item(const QString& name) { return findItem(view_->contentItem(), name); }
    QQuickItem* need(const QString& name) {
        QQuickItem* found = nullptr;
        processEventsUntil([&] { return shown(found = item(name)); }, 5s);
        EXPECT_TRUE(shown(found)) << name.toStdString();
        return found;
    }
    QString textOf(const QString& name) { return need(name)->property("text").toString(); }
    // As it reads: without the zero-width spaces that mark where a long address may break.
    QString readOf(const QString& name) { return textOf(name).remove(QChar(0x200B)); }

    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        QPointF center = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view_.get(), Qt::LeftButton, {}, center.toPoint());
        test::processEvents();
    }
    void click(const QString& name) { click(need(name)); }
    // Focuses the field, selects what it holds and types over it.
    void typeInto(const QString& name, const QString& text) {
        QQuickItem* field = need(name);
        ASSERT_TRUE(field);
        field->forceActiveFocus();
        QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
        typeText(text);
        test::processEvents();
    }
    // Types into the focused item, one key after another.
    void typeText(const QString& text) {
        for (QChar c : text) QTest::keyClick(view_.get(), c.toLatin1());
        test::processEvents();
    }
    void press(Qt::Key key) {
        QTest::keyClick(view_.get(), key);
        test::processEvents();
    }
    QString sheetStep() {
        for (const char* step : {"emailStep", "guideStep", "connectStep", "successScreen"})
            if (shown(item(step))) return step;
        return {};
    }
    bool sheetOpen() { return shown(item("emailStep")) || shown(item("guideStep")) || shown(item("connectStep")) ||
                              shown(item("successScreen")); }
    QImage screenshot(const std::string& name) {
        test::processEventsFor(300ms);  // the sheet's height animation ends
        paintBackground();
        return test::screenshot(*view_, QString::fromStdString(name));
    }
    // Light, then dark with whatever is open kept open, as a change of the desktop's scheme does.
    void screenshotPair(const std::string& name, const Controls& controls = Controls()) {
        test::LightAndDark pictures;
        for (bool dark : {false, true}) {
            Appearance::instance().setDark(dark);
            (dark ? pictures.dark : pictures.light) = screenshot(name + (dark ? "-dark" : "-light"));
        }
        Appearance::instance().setDark(false);
        test::ControlsToCheck found;
        for (const auto& [button, neutralFace] : controls.buttons) found.buttons.emplace_back(need(button), neutralFace);
        for (const char* field : controls.fields) found.fields.push_back(need(field));
        test::expectControlsTakeAppearance(pictures, found, name);
    }
    static QRectF sceneRect(QQuickItem* item) {
        return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
    }
    QQuickItem* rowOf(const std::string& email) { return item(QString::fromStdString("accountRow:" + email)); }
    QString rowStatus(const std::string& email) {
        return findItem(rowOf(email), QStringLiteral("statusText"))->property("text").toString();
    }
    QQuickItem* inRow(const std::string& email, const QString& name) { return findItem(rowOf(email), name); }
    MonitoringState::Status statusOf(const UUID& id) { return h_.agent().ensureMonitoringState(id)->status(); }

    SettingsHarness h_;
    std::unique_ptr<QQuickView> view_;
    QObject* theme_ = nullptr;
};

// Done when: an account is added, shown as connected, switched off and on, and removed through
// the real sheet and tab, with nothing lost from the stored account list.
TEST_F(AccountsTabView, AnAccountIsAddedSwitchedOffAndOnAndRemovedThroughTheSheetAndTab) {
    auto bob = h_.addAccount("bob", "bobpw", /*enabled=*/false, /*lastProcessedUID=*/12);
    const auto bobBefore = h_.storedAccount(bob.id)->toJSON();
    show();
    ASSERT_TRUE(rowOf(bob.email));

    click("addAccountButton");
    ASSERT_EQ(sheetStep(), "emailStep");
    typeText("dana@example");
    EXPECT_FALSE(need("continueButton")->isEnabled());
    press(Qt::Key_Return);  // no dot after the "@": nothing happens
    EXPECT_EQ(sheetStep(), "emailStep");
    typeText(".test");
    EXPECT_TRUE(need("continueButton")->isEnabled());
    press(Qt::Key_Return);
    ASSERT_EQ(sheetStep(), "guideStep");
    EXPECT_EQ(need("guideBox")->property("visible").toBool(), true);
    click("createdAppPasswordButton");
    ASSERT_EQ(sheetStep(), "connectStep");
    EXPECT_EQ(need("passwordField")->property("placeholderText").toString(), "App-Specific Password");
    EXPECT_EQ(need("passwordField")->property("echoMode").toInt(), 2);  // masked
    // No preset for example.test: the server fields are open, filled from the address.
    EXPECT_EQ(textOf("hostField"), "imap.example.test");
    EXPECT_FALSE(need("connectButton")->isEnabled());
    typeInto("hostField", "127.0.0.1");
    typeInto("portField", QString::number(h_.server().port()));
    typeInto("passwordField", "wrong");
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return shown(item("errorText")); }, 20s));
    EXPECT_TRUE(textOf("errorText").startsWith("Connection failed: "));
    typeInto("passwordField", kDanaPassword);
    click("connectButton");
    ASSERT_TRUE(processEventsUntil([&] { return sheetStep() == "successScreen"; }, 20s));
    screenshotPair("sheet-4-success", {{{"doneButton", true}}});
    EXPECT_EQ(item("passwordField")->property("text").toString(), "");  // not kept once stored
    EXPECT_EQ(h_.accounts().accounts().size(), 2u);
    auto dana = *h_.storedAccount(std::string(kDana));
    press(Qt::Key_Return);  // Done
    ASSERT_TRUE(processEventsUntil([&] { return !sheetOpen(); }));

    // The new row, started by its id, shows the connection.
    ASSERT_TRUE(processEventsUntil([&] { return rowOf(kDana) && statusOf(dana.id).isConnected(); }, 20s));
    EXPECT_TRUE(h_.agent().isMonitoring(dana.id));
    EXPECT_NE(rowStatus(kDana), "Disconnected");

    // Off: stored disabled, the server saw the logout.
    click(inRow(kDana, "enabledSwitch"));
    ASSERT_TRUE(processEventsUntil([&] { return !h_.storedAccount(dana.id)->isEnabled && !h_.agent().isMonitoring(dana.id); }, 20s));
    ASSERT_TRUE(processEventsUntil([&] { return rowOf(kDana) && !inRow(kDana, "enabledSwitch")->property("checked").toBool(); }));
    auto lines = h_.server().clientLines(kDana);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("LOGOUT") != std::string::npos; }));

    // On again.
    click(inRow(kDana, "enabledSwitch"));
    ASSERT_TRUE(processEventsUntil([&] { return h_.storedAccount(dana.id)->isEnabled && h_.agent().isMonitoring(dana.id); }, 20s));
    ASSERT_TRUE(processEventsUntil([&] { return inRow(kDana, "enabledSwitch")->property("checked").toBool(); }));

    // Removed after the confirmation; Cancel first changes nothing.
    click(inRow(kDana, "removeButton"));
    EXPECT_EQ(readOf("removalTitle").toStdString(), std::string("Remove ") + kDana + "?");
    screenshotPair("accounts-tab-removal-confirmation", {{{"removalCancel", true}, {"removalConfirm", false}}});
    click("removalCancel");
    test::processEventsFor(200ms);
    EXPECT_TRUE(h_.storedAccount(dana.id));
    click(inRow(kDana, "removeButton"));
    ASSERT_TRUE(need("removalTitle"));
    press(Qt::Key_Return);  // Remove is the default button
    ASSERT_TRUE(processEventsUntil([&] { return !h_.storedAccount(dana.id) && !rowOf(kDana); }, 20s));
    EXPECT_FALSE(h_.secretOf(dana.id));
    EXPECT_FALSE(h_.agent().isMonitoring(dana.id));

    // The other account went through all of it untouched.
    ASSERT_EQ(h_.accounts().accounts().size(), 1u);
    EXPECT_EQ(h_.storedAccount(bob.id)->toJSON(), bobBefore);
    EXPECT_TRUE(h_.secretOf(bob.id));
}

TEST_F(AccountsTabView, APasswordAccountReconnectsThroughTheSheetAtThePasswordStep) {
    // The address is carol's IMAP user name here, so that the sheet's login is carol's.
    auto carol = h_.addAccountAs("carol", "carol", "stale-password");
    test::runOffMainThread([&] {
        EXPECT_ANY_THROW(h_.agent().startMonitoring(carol.id));  // refused: authError
    });
    show();
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus("carol") == "Sign-in expired"; }));
    screenshotPair("accounts-tab-sign-in-expired", {{{"reconnectButton", true}}});
    click(inRow("carol", "reconnectButton"));
    ASSERT_EQ(sheetStep(), "connectStep");
    EXPECT_FALSE(shown(item("manualSettings")));
    EXPECT_FALSE(shown(item("manualSettingsButton")));
    typeInto("passwordField", "carolpw");
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return sheetStep() == "successScreen"; }, 20s));
    ASSERT_TRUE(processEventsUntil([&] { return statusOf(carol.id).isConnected(); }, 20s));
    EXPECT_EQ(h_.accounts().accounts().size(), 1u);
    EXPECT_EQ(h_.accounts().credentials(carol.id), IMAPCredentials::password("carol", "carolpw"));
    click("doneButton");
    ASSERT_TRUE(processEventsUntil([&] { return !sheetOpen(); }));
}

// A server that knows its users by a local name: the user name goes in the manual server
// settings (empty, its placeholder says the address signs in), the account is added and watched
// with it, and its Reconnect signs in with it again.
TEST_F(AccountsTabView, AnAccountSignedInByALocalUserNameIsAddedWatchedAndReconnectedThroughTheSheet) {
    show();
    click("addAccountButton");
    typeText(kJohnAddress);
    press(Qt::Key_Return);
    ASSERT_EQ(sheetStep(), "guideStep");
    click("createdAppPasswordButton");
    ASSERT_EQ(sheetStep(), "connectStep");
    ASSERT_TRUE(need("usernameField"));
    EXPECT_EQ(textOf("usernameField"), "");
    EXPECT_EQ(need("usernameField")->property("placeholderText").toString(), "Same as email address");
    typeInto("hostField", "127.0.0.1");
    typeInto("portField", QString::number(h_.server().port()));
    typeInto("passwordField", kJohnPassword);
    screenshotPair("sheet-3-password-manual-username-empty",
                   {{{"connectButton", false}}, {"passwordField", "hostField", "portField", "usernameField"}});
    typeInto("usernameField", kJohn);
    EXPECT_EQ(textOf("usernameField"), kJohn);
    screenshotPair("sheet-3-password-manual-username",
                   {{{"connectButton", false}}, {"passwordField", "hostField", "portField", "usernameField"}});
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return sheetStep() == "successScreen"; }, 20s)) << textOf("errorText").toStdString();
    auto john = *h_.storedAccount(std::string(kJohnAddress));
    EXPECT_EQ(h_.accounts().credentials(john.id), IMAPCredentials::password(kJohn, kJohnPassword));
    click("doneButton");
    ASSERT_TRUE(processEventsUntil([&] { return !sheetOpen(); }));
    // The agent's own login, with the stored user name.
    ASSERT_TRUE(processEventsUntil([&] { return rowOf(kJohnAddress) && statusOf(john.id).isConnected(); }, 20s));

    // The password changed at the server meanwhile, as the agent finds at its next start.
    test::runOffMainThread([&] {
        h_.agent().stopMonitoring(john.id);
        h_.accounts().saveCredentials(IMAPCredentials::password(kJohn, "stale-password"), john.id);
        EXPECT_ANY_THROW(h_.agent().startMonitoring(john.id));
    });
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus(kJohnAddress) == "Sign-in expired"; }));
    click(inRow(kJohnAddress, "reconnectButton"));
    ASSERT_EQ(sheetStep(), "connectStep");
    EXPECT_FALSE(shown(item("manualSettings")));
    typeInto("passwordField", kJohnPassword);
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return sheetStep() == "successScreen"; }, 20s)) << textOf("errorText").toStdString();
    ASSERT_TRUE(processEventsUntil([&] { return statusOf(john.id).isConnected(); }, 20s));
    EXPECT_EQ(h_.accounts().credentials(john.id), IMAPCredentials::password(kJohn, kJohnPassword));
    click("doneButton");
    ASSERT_TRUE(processEventsUntil([&] { return !sheetOpen(); }));
}

TEST_F(AccountsTabView, ThreeAccountsInTheirStatesLightAndDark) {
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw");
    auto carol = h_.addAccount("carol", "carolpw", /*enabled=*/false);
    h_.accounts().markSynced(carol.id);
    h_.agent().ensureMonitoringState(alice.id)->setStatus(MonitoringState::Status::connected());
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::reconnecting(3));
    show();
    EXPECT_EQ(rowStatus(alice.email), "Connected");
    EXPECT_EQ(rowStatus(bob.email), "Reconnecting (3)");
    // It synced a moment ago: the row says how long ago, not "Disconnected".
    EXPECT_TRUE(rowStatus(carol.email) == "now" || rowStatus(carol.email).endsWith(" ago")) << rowStatus(carol.email).toStdString();
    EXPECT_TRUE(inRow(alice.email, "enabledSwitch")->property("checked").toBool());
    EXPECT_FALSE(inRow(carol.email, "enabledSwitch")->property("checked").toBool());
    // The settings window's one switch control, at its smaller size.
    EXPECT_TRUE(QString(inRow(alice.email, "enabledSwitch")->metaObject()->className()).startsWith("SettingSwitch"));
    EXPECT_TRUE(inRow(alice.email, "enabledSwitch")->property("mini").toBool());
    screenshotPair("accounts-tab-three-accounts");
    // A later change of the agent's state redraws the row at once.
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::authError("Login failed"));
    test::processEvents();
    EXPECT_EQ(rowStatus(bob.email), "Sign-in expired");
    EXPECT_TRUE(shown(inRow(bob.email, "reconnectButton")));
    // On one line: the button right of the whole text, both before the Enabled column (once the
    // row has been laid out again for its new text).
    EXPECT_TRUE(test::processEventsUntil([&] {
        return sceneRect(inRow(bob.email, "reconnectButton")).left() > sceneRect(inRow(bob.email, "statusText")).right();
    }));
    const QRectF text = sceneRect(inRow(bob.email, "statusText"));
    const QRectF button = sceneRect(inRow(bob.email, "reconnectButton"));
    EXPECT_FALSE(inRow(bob.email, "statusText")->property("truncated").toBool());
    EXPECT_NEAR(button.center().y(), text.center().y(), 1);
    EXPECT_GT(button.left(), text.right());
    EXPECT_LT(button.right(), sceneRect(inRow(bob.email, "enabledSwitch")).left());
    screenshotPair("accounts-tab-sign-in-expired-row");

    // A server full of the user's other clients: the row says so in the server's words, beside
    // the spinner, and asks for no sign-in.
    const std::string full =
        "Login failed: [LIMIT] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)";
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::reconnecting(4, full));
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus(bob.email) == QString::fromStdString(full); }));
    EXPECT_FALSE(shown(inRow(bob.email, "reconnectButton")));
    // Cut to the column, it reads whole under the pointer, as plain text.
    QQuickItem* status = inRow(bob.email, "statusText");
    ASSERT_TRUE(processEventsUntil([&] { return status->property("truncated").toBool(); }));
    QObject* tip = status->findChild<QObject*>("statusTip");
    ASSERT_TRUE(tip);
    const QRectF at = sceneRect(status);
    QTest::mouseMove(view_.get(), at.center().toPoint());
    ASSERT_TRUE(processEventsUntil([&] { return tip->property("opened").toBool(); }, 5s));
    auto* tipText = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(tipText);
    EXPECT_EQ(tipText->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(tipText->property("text").toString().toStdString(), full);
    screenshotPair("accounts-tab-server-full-row");
    QTest::mouseMove(view_.get(), QPoint(2, 2));
    EXPECT_TRUE(processEventsUntil([&] { return !tip->property("visible").toBool(); }, 5s));
}

// An account whose server refused to make its archive folder: the row says so in a few words,
// beside the warning symbol and no Reconnect button (signing in again mends nothing), and gives
// the server's words under the address, whole; a move that works takes both away.
TEST_F(AccountsTabView, AnAccountWithoutAnArchiveFolderSaysSoInTheServersWordsLightAndDark) {
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw");
    std::shared_ptr<MonitoringState> state = h_.agent().ensureMonitoringState(alice.id);
    state->setStatus(MonitoringState::Status::connected());
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::connected());
    const std::string words = "The server refused to create \"INBOX.Archive\": Invalid mailbox name.";
    state->setArchiveProblem(words);
    show();
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus(alice.email) == "No archive folder"; }));
    EXPECT_EQ(rowStatus(bob.email), "Connected");
    EXPECT_TRUE(shown(inRow(alice.email, "warningSymbol")));
    EXPECT_FALSE(shown(inRow(bob.email, "warningSymbol")));
    EXPECT_FALSE(shown(inRow(alice.email, "reconnectButton")));
    EXPECT_FALSE(inRow(alice.email, "statusText")->property("truncated").toBool());
    QQuickItem* problem = inRow(alice.email, "archiveProblem");
    ASSERT_TRUE(shown(problem));
    EXPECT_EQ(problem->property("text").toString().toStdString(), words);
    EXPECT_FALSE(problem->property("truncated").toBool());
    EXPECT_LT(sceneRect(problem).right(), sceneRect(inRow(alice.email, "statusText")).left());
    EXPECT_FALSE(shown(inRow(bob.email, "archiveProblem")));
    screenshotPair("accounts-tab-no-archive-folder-row");

    state->setArchiveProblem(std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus(alice.email) == "Connected"; }));
    EXPECT_FALSE(shown(inRow(alice.email, "archiveProblem")));
    EXPECT_FALSE(shown(inRow(alice.email, "warningSymbol")));
}

// An account whose archived messages also stay in its inbox, marked deleted: a note under the
// address says so, whole and in the row's quieter colour, while the status and its symbols stay
// as they were (the messages are archived); once a move takes its message out again, it goes.
TEST_F(AccountsTabView, AnAccountWhoseArchivedMessagesStayInTheInboxSaysSoUnderItsAddressLightAndDark) {
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw");
    std::shared_ptr<MonitoringState> state = h_.agent().ensureMonitoringState(alice.id);
    state->setStatus(MonitoringState::Status::connected());
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::connected());
    state->setArchivedStayInInbox(true);
    show();
    QQuickItem* note = need("archiveNote");
    ASSERT_TRUE(note);
    EXPECT_EQ(note, inRow(alice.email, "archiveNote"));
    EXPECT_EQ(note->property("text").toString().toStdString(),
              "Archived messages also stay in the inbox, marked deleted, until your mail program removes them.");
    EXPECT_FALSE(note->property("truncated").toBool());
    EXPECT_LT(sceneRect(note).right(), sceneRect(inRow(alice.email, "statusText")).left());
    EXPECT_EQ(rowStatus(alice.email), "Connected");
    EXPECT_FALSE(shown(inRow(alice.email, "warningSymbol")));
    EXPECT_FALSE(shown(inRow(alice.email, "archiveProblem")));
    EXPECT_FALSE(shown(inRow(bob.email, "archiveNote")));
    screenshotPair("accounts-tab-archived-stay-in-inbox-row");

    state->setArchivedStayInInbox(false);
    EXPECT_TRUE(processEventsUntil([&] { return !shown(inRow(alice.email, "archiveNote")); }));
    EXPECT_EQ(rowStatus(alice.email), "Connected");
}

// A start being retried because the keyring is locked: the row says so in a few words, with
// Reconnect on the same line, which asks for one unlock more and opens no sheet.
TEST_F(AccountsTabView, AKeyringLockedRowOffersReconnectWhichAsksForAnUnlockLightAndDark) {
    auto alice = h_.addAccount("alice", "alicepw");
    auto bob = h_.addAccount("bob", "bobpw");
    h_.agent().ensureMonitoringState(bob.id)->setStatus(MonitoringState::Status::authError("Login failed"));
    show();
    h_.services().accountMonitoring().modelWaits().setRetryFailure(alice.id, KeychainError::kLockedText, true);
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus(alice.email) == "Keyring locked"; }));
    ASSERT_TRUE(shown(inRow(alice.email, "reconnectButton")));
    EXPECT_TRUE(test::processEventsUntil([&] {
        return sceneRect(inRow(alice.email, "reconnectButton")).left() > sceneRect(inRow(alice.email, "statusText")).right();
    }));
    EXPECT_FALSE(inRow(alice.email, "statusText")->property("truncated").toBool());
    EXPECT_LT(sceneRect(inRow(alice.email, "reconnectButton")).right(),
              sceneRect(inRow(alice.email, "enabledSwitch")).left());
    EXPECT_FALSE(inRow(bob.email, "statusText")->property("truncated").toBool());
    screenshotPair("accounts-tab-keyring-locked-row");

    click(inRow(alice.email, "reconnectButton"));
    EXPECT_TRUE(processEventsUntil([&] { return h_.services().keyringUnlocksAllowed == 1; }));
    test::processEventsFor(300ms);
    EXPECT_FALSE(sheetOpen());
}

TEST_F(AccountsTabView, ASwitchTurnedOnWhileTheModelIsMissingStaysOnBesideTheWaitLightAndDark) {
    auto alice = h_.addAccount("alice", "alicepw", /*enabled=*/false);
    // No model file: the start waits, as the application's does, until the account is stopped.
    h_.services().localModel = false;
    show();
    click(inRow(alice.email, "enabledSwitch"));
    ASSERT_TRUE(processEventsUntil([&] { return rowStatus(alice.email) == "Waiting for AI model"; }));
    ASSERT_TRUE(processEventsUntil([&] { return inRow(alice.email, "enabledSwitch")->property("checked").toBool(); }));
    test::processEventsFor(300ms);
    EXPECT_TRUE(inRow(alice.email, "enabledSwitch")->property("checked").toBool());
    EXPECT_EQ(rowStatus(alice.email), "Waiting for AI model");
    screenshotPair("accounts-tab-waiting-for-model");

    click(inRow(alice.email, "enabledSwitch"));
    ASSERT_TRUE(processEventsUntil([&] {
        return !inRow(alice.email, "enabledSwitch")->property("checked").toBool() && rowStatus(alice.email) == "Disconnected";
    }));
    EXPECT_FALSE(h_.storedAccount(alice.id)->isEnabled);
}

TEST_F(AccountsTabView, EverySheetStepLightAndDark) {
    show();
    // An empty store offers its own Add Account button besides the title bar's; every opening
    // makes a new sheet.
    ASSERT_TRUE(shown(need("emptyState")));
    screenshotPair("accounts-tab-empty", {{{"addAccountButton", true}, {"emptyAddAccountButton", true}}});
    // The title bar's "+ Add Account" has as much room after its title as before its symbol.
    const test::Insets insets = test::contentInsets(view_->grabWindow(), *need("addAccountButton"));
    EXPECT_GE(insets.leading, 8);
    EXPECT_GE(insets.trailing, 8);
    EXPECT_NEAR(insets.trailing, insets.leading, 2);
    click("emptyAddAccountButton");
    EXPECT_EQ(sheetStep(), "emailStep");
    typeText("typed@example.test");
    click("closeButton");
    ASSERT_TRUE(processEventsUntil([&] { return !sheetOpen(); }));
    click("addAccountButton");
    ASSERT_EQ(sheetStep(), "emailStep");
    EXPECT_EQ(textOf("emailField"), "");
    screenshotPair("sheet-1-email", {{{"continueButton", true}}, {"emailField"}});  // Continue disabled
    typeText("someone@proton.me");
    press(Qt::Key_Return);
    ASSERT_EQ(sheetStep(), "guideStep");
    EXPECT_TRUE(shown(item("guideNote")));
    screenshotPair("sheet-2-guide-bridge");
    click("backButton");
    ASSERT_EQ(sheetStep(), "emailStep");
    typeInto("emailField", "someone@gmail.com");
    press(Qt::Key_Return);
    EXPECT_FALSE(shown(item("guideNote")));
    screenshotPair("sheet-2-guide-gmail", {{{"createdAppPasswordButton", false}}});
    click("guideLink");  // the provider's page, in the browser
    ASSERT_TRUE(processEventsUntil([&] { return !h_.services().openedPages().empty(); }));
    EXPECT_EQ(h_.services().openedPages(), std::vector<std::string>{"https://myaccount.google.com/apppasswords"});
    click("standardPasswordButton");
    ASSERT_EQ(sheetStep(), "connectStep");
    EXPECT_EQ(need("passwordField")->property("placeholderText").toString(), "Password");
    EXPECT_FALSE(shown(item("manualSettings")));
    EXPECT_FALSE(shown(item("manualSettingsButton")));
    screenshotPair("sheet-3-password-preset", {{{"connectButton", true}}, {"passwordField"}});  // Connect disabled

    click("backButton");
    click("backButton");
    typeInto("emailField", "someone@example.test");
    press(Qt::Key_Return);
    click("createdAppPasswordButton");
    // Typed servers that are no host or port are refused under their fields.
    typeInto("hostField", "mail example test");
    typeInto("portField", "99999");
    typeInto("passwordField", "secret");
    press(Qt::Key_Return);
    EXPECT_EQ(textOf("hostError"), "Enter a host name or an IP address.");
    EXPECT_EQ(textOf("portError"), "Enter a port number from 1 to 65535.");
    screenshotPair("sheet-3-password-manual-refused");
    // A failed attempt: the error under the fields (nothing listens on this port).
    typeInto("hostField", "127.0.0.1");
    typeInto("portField", QString::number(test::freeTcpPort()));
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return shown(item("errorText")); }, 20s));
    screenshotPair("sheet-3-password-manual-failed",
                   {{{"connectButton", false}}, {"passwordField", "hostField", "portField"}});
}

// The longest address through every step of the sheet, a server that refuses it with a long
// explanation, then its row and its removal alert.
TEST_F(AccountsTabView, TheLongestAddressAndErrorInTheSheetAndTheTab) {
    // Dovecot's certificate, so that the refusal is the server's own words.
    test::ScriptedImapPeer::Options peerOptions;
    peerOptions.certificate = h_.server().dir() / "tls" / "server.crt";
    peerOptions.key = h_.server().dir() / "tls" / "server.key";
    const std::string refusal = "S: * BYE " + std::string(test::kLongError) + "\nX\n";
    test::ScriptedImapPeer refusing({refusal, refusal, refusal}, peerOptions);
    show();
    click("addAccountButton");
    typeText(QString::fromStdString(kLongAddress));
    press(Qt::Key_Return);
    ASSERT_EQ(sheetStep(), "guideStep");
    click("createdAppPasswordButton");
    ASSERT_EQ(sheetStep(), "connectStep");
    typeInto("hostField", "127.0.0.1");
    typeInto("portField", QString::number(refusing.port()));
    typeInto("passwordField", kLongPassword);
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return shown(item("errorText")); }, 20s));
    EXPECT_NE(textOf("errorText").toStdString().find(test::kLongError), std::string::npos) << textOf("errorText").toStdString();
    screenshotPair("sheet-3-password-longest");

    typeInto("portField", QString::number(h_.server().port()));
    press(Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return sheetStep() == "successScreen"; }, 20s));
    screenshotPair("sheet-4-success-longest");
    press(Qt::Key_Return);  // Done
    ASSERT_TRUE(processEventsUntil([&] { return !sheetOpen() && rowOf(kLongAddress); }));
    screenshotPair("accounts-tab-longest");

    click(inRow(kLongAddress, "removeButton"));
    EXPECT_EQ(readOf("removalTitle").toStdString(), "Remove " + kLongAddress + "?");
    screenshotPair("accounts-tab-removal-confirmation-longest");
    click("removalCancel");
}

// The tab as the settings window hosts it: the sheet hangs from the top of the tab, below the
// window's toolbar.
TEST_F(AccountsTabView, InTheSettingsWindowTheSheetHangsBelowTheToolbar) {
    h_.addAccount("alice", "alicepw");
    QtAppShell::Options options;
    options.trayIcon = false;
    QtAppShell shell(options);
    shell.attach(h_.services());
    shell.openSettings(SettingsTab::accounts);
    QQuickWindow* window = shell.settingsWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    test::setSettingsWindowNarrowest(*window);
    QQuickItem* root = window->contentItem();
    auto find = [&](const char* name) { return findItem(root, QString::fromLatin1(name)); };
    ASSERT_TRUE(processEventsUntil([&] { return find("accountRow:alice@example.test") != nullptr; }));
    QQuickItem* add = find("addAccountButton");
    ASSERT_TRUE(add);
    QTest::mouseClick(window, Qt::LeftButton, {}, add->mapToScene(QPointF(add->width() / 2, add->height() / 2)).toPoint());
    ASSERT_TRUE(processEventsUntil([&] { return shown(find("emailStep")); }));
    QQuickItem* toolbar = find("settingsToolbar");
    ASSERT_TRUE(toolbar);
    QQuickItem* step = find("emailStep");
    EXPECT_GE(step->mapToScene(QPointF(0, 0)).y(), toolbar->height() - 1);
    test::processEventsFor(300ms);
    test::screenshot(*window, "settings-window-accounts-sheet-light");
    Appearance::instance().setDark(true);
    test::processEventsFor(300ms);
    test::screenshot(*window, "settings-window-accounts-sheet-dark");
    Appearance::instance().setDark(false);

    // The guide step is as high as what it shows, its buttons close below the box, so that in
    // the window at its least height (420 below the toolbar) it still hangs below the toolbar
    // with room to spare at the bottom.
    for (QChar c : QStringLiteral("someone@proton.me")) QTest::keyClick(window, c.toLatin1());
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return shown(find("guideStep")); }));
    test::processEventsFor(300ms);
    EXPECT_LE(sceneRect(find("createdAppPasswordButton")).top() - sceneRect(find("guideBox")).bottom(), 40);
    EXPECT_LE(find("guideStep")->height(), 420 - 8);
    EXPECT_GE(find("guideStep")->mapToScene(QPointF(0, 0)).y(), toolbar->height() - 1);
    test::screenshot(*window, "settings-window-accounts-sheet-guide-light");
    Appearance::instance().setDark(true);
    test::processEventsFor(300ms);
    test::screenshot(*window, "settings-window-accounts-sheet-guide-dark");
    Appearance::instance().setDark(false);
    window->close();
    test::processEvents();
    shell.detach();
}

}  // namespace
}  // namespace vt
