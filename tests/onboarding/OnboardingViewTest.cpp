// The wizard's screens in a window: each screen in its main states, looked at light and dark,
// and the root's screen switching, its buttons and its closing.
#include "WizardView.h"

#include "app/ui/Appearance.h"
#include "fixtures/LongTexts.h"
#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TestSupport.h"
#include "onboarding/AccountConnectionController.h"
#include "onboarding/CompletionController.h"
#include "onboarding/CustomizePromptController.h"
#include "onboarding/ModelDownloadController.h"
#include "onboarding/WelcomeController.h"
#include "settings/AccountSetupModel.h"
#include "shell/ColourCheck.h"
#include "shell/QtTestApp.h"
#include "shell/ScrollBarProbe.h"

#include <QFont>
#include <QQuickWindow>
#include <QTest>

#include <QQuickItem>

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::WizardView;
using Step = OnboardingStep;
// The ull suffix makes the products 64 bits wide: 32 * kGiB is 34,359,738,368, more than 32 bits
// can hold.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The title the screen shows (the visible one of its panels): its lines as drawn and its size.
struct Title {
    // One entry per drawn line when the breaks are the title's own; otherwise a single entry that
    // describes the mismatch. Both fields keep their empty values when no title is visible.
    QStringList lines;
    int pixelSize = 0;
};
// Walks the item tree depth first and skips a hidden item with everything below it, so the titles
// of panels that are not showing do not count. If two titles were visible, the one met later would
// overwrite the first.
void collectTitle(QQuickItem* item, Title& out) {
    if (!item || !item->isVisible()) return;
    if (item->objectName() == "titleText") {
        const QString text = item->property("text").toString();
        const int count = item->property("lineCount").toInt();
        // The number of lines drawn is compared with the number of parts between line breaks. A
        // title with one break that is drawn on three lines fails this, and the text put in its
        // place makes the caller's comparison fail with the reason in the message.
        out.lines = text.split('\n');
        // Wrapped by the text itself rather than at the title's own break.
        if (count != out.lines.size()) out.lines = {QStringLiteral("%1 lines from \"%2\"").arg(count).arg(text)};
        out.pixelSize = item->property("font").value<QFont>().pixelSize();
        return;
    }
    for (QQuickItem* child : item->childItems()) collectTitle(child, out);
}
Title titleOf(WizardView& view) {
    Title title;
    collectTitle(view.root(), title);
    return title;
}

TEST(OnboardingView, WelcomeRevealsThenItsButtonLeadsToTheDownload) {
    WizardView view;
    // This screen takes the window's whole height: its icon, title, promise, card, sentence and
    // button with their fixed spacing are taller than the least height the other screens fit.
    test::setNarrowestSize(view.window(), QSize(520, 720));
    ASSERT_TRUE(view.settled());
    EXPECT_EQ(view.coordinator().currentStep(), Step::welcome);
    auto* welcome = view.find<WelcomeController>();
    ASSERT_TRUE(welcome);
    // The button belongs to a later stage of the reveal. Six stages of a quarter second each make
    // the 1.5 seconds moved below.
    EXPECT_FALSE(view.item("welcomeButton")->isVisible());
    view.harness().clock().advance(1.5);
    EXPECT_EQ(welcome->visibleStep(), 6);
    // The title on one line, a little smaller rather than with its last word alone below.
    EXPECT_EQ(titleOf(view).lines, QStringList{"Welcome to Vellumtide"});
    EXPECT_GE(titleOf(view).pixelSize, 30);
    view.screenshots("wizard-welcome-first-run");

    // The four pictures cover each pairing of model and account: neither, model alone, account
    // alone, both.
    view.coordinator().setModelDownloaded(true);
    view.screenshots("wizard-welcome-model-no-account");
    view.coordinator().setHasConnectedAccounts(true);
    view.coordinator().setModelDownloaded(false);
    view.screenshots("wizard-welcome-account-no-model");
    view.coordinator().setModelDownloaded(true);
    view.screenshots("wizard-welcome-all-set");
    // Back to no model, because the button leads to the first thing still missing; with both in
    // place it would go to the rules step and not to the download.
    view.coordinator().setModelDownloaded(false);

    view.click("welcomeButton");
    EXPECT_EQ(view.coordinator().currentStep(), Step::modelDownload);
    ASSERT_TRUE(view.settled());
    // The old screen's controller has to be gone once the change of screens has settled, or two
    // screens would stay alive side by side.
    EXPECT_FALSE(view.find<WelcomeController>());
}

TEST(OnboardingView, ModelDownloadScreenStates) {
    test::TempDir dir("download-view");
    test::writeTextFile(dir / "info.json", R"({"SupportEmailAddress": "help@vellumtide.test"})");
    // Set before the view is built, so that the support address is in place from the start. The
    // directory is declared first and so is destroyed last, after everything that may read the
    // file.
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", (dir / "info.json").string());
    WizardView view;
    auto& coordinator = view.coordinator();
    test::WizardHarness::walkTo(coordinator, Step::modelDownload);
    ASSERT_TRUE(view.settled());
    auto* screen = view.find<ModelDownloadController>();
    ASSERT_TRUE(screen);
    // Status reaches the screen through the event loop, so each change is followed by a wait for
    // the screen's own value, not the manager's.
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "notDownloaded"; }));
    // With 32 GiB neither card calls for a warning; with 8 GiB the larger model does, once its
    // card is picked.
    screen->setPhysicalMemoryBytes(32 * kGiB);
    view.screenshots("wizard-download-cards");

    screen->setPhysicalMemoryBytes(8 * kGiB);
    view.click("card-qwen-7b");
    EXPECT_EQ(screen->selectedVariant(), "qwen-7b");
    EXPECT_EQ(screen->statusArea(), "warning");
    view.screenshots("wizard-download-cards-low-memory");

    auto& models = view.harness().models();
    models.updateStatus(ModelStatus::downloading(0.427));
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "downloading"; }));
    // The windows' one progress bar, as the Model tab shows it too.
    EXPECT_TRUE(QString(view.item("downloadProgress")->metaObject()->className()).startsWith("ProgressTrack"));
    view.screenshots("wizard-download-progress");

    models.updateStatus(ModelStatus::failed("The network connection was lost."));
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "failed"; }));
    view.screenshots("wizard-download-failed");

    models.updateStatus(ModelStatus::downloaded("/models/qwen.gguf"));
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "downloaded"; }));
    // The half-second pause before the wizard moves on runs on the harness clock, which stands
    // still here, so the picture shows the ready state however long it takes.
    view.screenshots("wizard-download-ready");
    view.harness().clock().advance(0.5);
    EXPECT_EQ(coordinator.currentStep(), Step::accountConnection);
}

TEST(OnboardingView, RulesScreenKeepsOrRefusesTheText) {
    WizardView view;
    test::WizardHarness::walkTo(view.coordinator(), Step::customizePrompt);
    ASSERT_TRUE(view.settled());
    auto* screen = view.find<CustomizePromptController>();
    ASSERT_TRUE(screen);
    view.screenshots("wizard-rules");
    // One character over the limit of 4000. The refusal leaves the wizard on this step, and Skip
    // still leads out of it with the long text in place.
    screen->setPromptText(QString(4001, QChar('x')));
    view.click("rulesPrimaryButton");
    EXPECT_EQ(screen->validationMessage(), "Preferences exceed maximum length of 4000 characters");
    view.screenshots("wizard-rules-too-long");
    EXPECT_EQ(view.coordinator().currentStep(), Step::customizePrompt);
    view.click("rulesSkipButton");
    EXPECT_EQ(view.coordinator().currentStep(), Step::inboxCleanup);
}

// The default rules run past the editor's box: its scroll bar says there is more below.
TEST(OnboardingView, RulesEditorShowsItsScrollBarWhileTheRulesRunPastTheBox) {
    WizardView view;
    test::WizardHarness::walkTo(view.coordinator(), Step::customizePrompt);
    ASSERT_TRUE(view.settled());
    auto* screen = view.find<CustomizePromptController>();
    auto* bar = view.item("rulesScrollBar");
    ASSERT_TRUE(screen && bar);
    const QString defaults = screen->promptText();
    struct Row {
        QString rules;
        bool scrollBar;
    };
    // Long and short texts alternate, so each row also checks that the bar comes or goes after the
    // row before it, and the empty text last checks the box with nothing in it.
    const Row rows[] = {{defaults, true}, {"Archive ads", false}, {defaults + defaults, true}, {"", false}};
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << (dark ? "dark, " : "light, ") << row.rules.size() << " characters");
            screen->setPromptText(row.rules);
            // The new text has to be laid out before the window is grabbed, or the picture could
            // still show the bar of the previous row.
            test::processEvents();
            EXPECT_EQ(test::scrollHandleDrawn(*bar, view.window().grabWindow()), row.scrollBar);
        }
    }
    // The appearance is one object shared by the whole test program, so it is set to light again
    // for the tests that follow.
    Appearance::instance().setDark(false);
}

// The pixels of `rect` in the picture that stand apart from `background`.
int pixelsUnlike(const QImage& picture, const QRect& rect, const QColor& background) {
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            // The differences of the three channels are added. On white, a pixel of (235, 235,
            // 235) gives 60 and is not counted; (234, 235, 235) gives 61 and is. The margin keeps
            // faint edge pixels out.
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) > 60)
                ++count;
        }
    return count;
}

TEST(OnboardingView, CompletionScreenFollowsTheDownloadAndCloses) {
    WizardView view;
    auto& models = view.harness().models();
    // Set before the walk, so the screen opens on a download already under way and has to pick up
    // the current status.
    models.updateStatus(ModelStatus::downloading(0.63));
    test::WizardHarness::walkTo(view.coordinator(), Step::completion);
    ASSERT_TRUE(view.settled());
    auto* screen = view.find<CompletionController>();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "downloading"; }));
    // One title item is held through all the states below and its text is read afresh each time,
    // so the screen has to change that item's text, not swap items.
    QQuickItem* title = view.item("completionTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), "You're All Set!");
    view.screenshots("wizard-completion-downloading");
    models.updateStatus(ModelStatus::failed("Disk full"));
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "failed"; }));
    // Over the warning, a title that claims no success.
    EXPECT_EQ(title->property("text").toString(), "Setup Isn't Finished");
    view.screenshots("wizard-completion-failed");
    // A short reason fits its lines: nothing to unfold.
    EXPECT_FALSE(view.item("completionFailureMore")->isVisible());
    models.updateStatus(ModelStatus::couldNotLoad(
        "/models/qwen.gguf", "The model file could not be loaded: its header cannot be read (the file is cut short or damaged)"));
    // A load failure and a download failure share the title, so the wait looks at the symbol's
    // label, which differs between them.
    ASSERT_TRUE(test::processUntil([&] { return screen->headerSymbolLabel() == "Model could not be loaded"; }));
    EXPECT_EQ(title->property("text").toString(), "Setup Isn't Finished");
    view.screenshots("wizard-completion-could-not-load");
    models.updateStatus(ModelStatus::notDownloaded());
    ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "notDownloaded"; }));
    const test::LightAndDark preparing = view.screenshots("wizard-completion-preparing");
    // The spinner is seen: a ring, not a speck.
    QQuickItem* spinner = view.item("preparingSpinner");
    ASSERT_TRUE(spinner);
    // The spinner's box in window coordinates, widened to whole pixels so that it can index the
    // picture.
    const QRect ring = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height())).toAlignedRect();
    EXPECT_GE(ring.width(), 16);
    // The background is sampled four pixels left of the box's corner in each picture, so light and
    // dark are each judged against their own colour. At least 40 pixels of the box must stand out
    // from it.
    for (const QImage* picture : {&preparing.light, &preparing.dark})
        EXPECT_GE(pixelsUnlike(*picture, ring, picture->pixelColor(ring.topLeft() - QPoint(4, 0))), 40);
    models.updateStatus(ModelStatus::downloaded("/models/qwen.gguf"));
    ASSERT_TRUE(test::processUntil([&] { return screen->isModelReady(); }));
    EXPECT_EQ(title->property("text").toString(), "You're All Set!");
    view.screenshots("wizard-completion-ready");
    view.click("closeButton");
    EXPECT_TRUE(view.coordinator().isComplete());
    EXPECT_EQ(view.dismissals(), 1);
}

// Types into the focused field as a person would.
void typeText(QQuickWindow& window, const QString& text) {
    // The keys go to the window and end up in whichever item has the focus, so click the field
    // first. Characters outside Latin-1 become 0 here, so the text must stay within it.
    for (QChar c : text) QTest::keyClick(&window, c.toLatin1());
    test::settle(std::chrono::milliseconds(20));
}

TEST(OnboardingView, AccountScreenPanels) {
    WizardView view;
    test::WizardHarness::walkTo(view.coordinator(), Step::accountConnection);
    ASSERT_TRUE(view.settled());
    auto* screen = view.find<AccountConnectionController>();
    ASSERT_TRUE(screen);
    const test::LightAndDark empty = view.screenshots("wizard-account-email");
    test::expectControlsTakeAppearance(empty, {{{view.item("emailContinueButton"), true}}, {view.item("emailField")}},
                                       "email, Continue disabled");
    EXPECT_FALSE(view.item("backButton")->isVisible());
    // The placeholder, and then the address, start 8 from the field's frame, as the address row's
    // text does on the password panel.
    EXPECT_GE(test::contentInsets(empty.light, *view.item("emailField")).leading, 8);

    view.click("emailField");
    typeText(view.window(), "someone@gmail.com");
    EXPECT_EQ(screen->model()->email(), "someone@gmail.com");
    EXPECT_GE(test::contentInsets(view.window().grabWindow(), *view.item("emailField")).leading, 8);
    // Return stands in for the Continue button; a gmail.com address leads to the guide for app
    // passwords.
    QTest::keyClick(&view.window(), Qt::Key_Return);
    EXPECT_EQ(screen->panel(), "appPasswordGuide");
    // Too long for one line: two of even length, at the title's size.
    EXPECT_EQ(titleOf(view).lines, (QStringList{"Create an", "App-Specific Password"}));
    EXPECT_EQ(titleOf(view).pixelSize, 28);
    view.screenshots("wizard-account-guide");
    // One back control, labelled, at the screen's top leading corner on each panel it serves.
    QQuickItem* back = view.item("backButton");
    ASSERT_TRUE(back && back->isVisible());
    EXPECT_EQ(back->property("text").toString(), "Back");
    // Kept in window coordinates and compared again on the password panel, where the button must
    // not have moved.
    const QPointF backAt = back->mapToScene(QPointF(0, 0));
    EXPECT_LT(backAt.y(), 40);
    EXPECT_LT(backAt.x(), 40);

    view.click("haveAppPasswordButton");
    EXPECT_EQ(screen->panel(), "connect");
    ASSERT_TRUE(view.item("backButton")->isVisible());
    EXPECT_EQ(view.item("backButton")->mapToScene(QPointF(0, 0)), backAt);
    EXPECT_FALSE(view.item("connectButton")->isEnabled());
    QTest::keyClick(&view.window(), Qt::Key_Return);  // an empty password: Return does nothing
    EXPECT_FALSE(screen->model()->isSaving());
    test::expectControlsTakeAppearance(view.screenshots("wizard-account-password"),
                                       {{{view.item("connectButton"), true}}, {view.item("passwordField")}},
                                       "password, Connect disabled");

    // A domain no preset knows, and a server that refuses the connection.
    view.click("changeEmailButton");
    // The controller is called directly here, in the order a user would work: the address, the
    // notice that it was edited, Continue, then the kind of password.
    screen->model()->setEmail("someone@example.test");
    screen->emailEdited();
    screen->continueFromEmail();
    screen->chooseStandardPassword();
    screen->model()->setManualHost("127.0.0.1");
    // No one listens on a free port, so the connection is refused at once and the test needs no
    // outside network.
    screen->model()->setManualPort(QString::number(test::freeTcpPort()));
    view.click("passwordField");
    typeText(view.window(), "secret");
    QTest::keyClick(&view.window(), Qt::Key_Return);
    // Both conditions are needed: before the attempt begins isSaving is false too, and that alone
    // would end the wait with no error to show.
    ASSERT_TRUE(test::processUntil([&] { return !screen->model()->isSaving() && !screen->model()->errorMessage().isEmpty(); }));
    // The password is filled in and the attempt is over, so the button is enabled again: its flag
    // is false here, where the two disabled cases above pass true.
    test::expectControlsTakeAppearance(
        view.screenshots("wizard-account-failed"),
        {{{view.item("connectButton"), false}},
         {view.item("passwordField"), view.item("manualHostField"), view.item("manualPortField"),
          view.item("manualUsernameField")}},
        "connection failed, manual settings");
    // The user name of the manual settings: empty, its placeholder says the address signs in.
    EXPECT_EQ(view.item("manualUsernameField")->property("text").toString(), "");
    EXPECT_EQ(view.item("manualUsernameField")->property("placeholderText").toString(), "Same as email address");

    // Back from the password goes to the guide, and from there to the address.
    view.click("backButton");
    EXPECT_EQ(screen->panel(), "appPasswordGuide");
    view.click("backButton");
    EXPECT_EQ(screen->panel(), "email");
}

TEST(OnboardingView, AGoogleAccountSignsInAgain) {
    WizardView view;
    test::WizardHarness::walkTo(view.coordinator(), Step::inboxCleanup);
    // Sent back from a later step with an account that signs in through OAuth, the account screen
    // opens at Google sign-in and skips the address panel.
    view.coordinator().redirectToAccountConnection(test::makeAccount("someone@gmail.com", true, AuthType::oauth2));
    ASSERT_TRUE(view.settled());
    auto* screen = view.find<AccountConnectionController>();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->panel(), "googleSignIn");
    view.screenshots("wizard-account-google-again");
}

// The longest error and address the screens may be handed.
// A long explanation in its two lines is cut, and its "More" shows the whole of it ("Less" folds
// it again); pictures of it unfolded.
void expectReadWholeAfterMore(WizardView& view, const QString& name, const QString& whole, const QString& picture) {
    // The two items are found by a shared stem: failureMessage gives failureMessageText and
    // failureMessageMore.
    QQuickItem* text = view.item(name + "Text");
    QQuickItem* more = view.item(name + "More");
    ASSERT_TRUE(text && more);
    // The text property keeps the full string while the drawing is cut, so truncated and lineCount
    // are what tell the folded state from the open one.
    EXPECT_EQ(text->property("text").toString(), whole);
    EXPECT_TRUE(text->property("truncated").toBool());
    EXPECT_EQ(text->property("lineCount").toInt(), 2);
    ASSERT_TRUE(more->isVisible());
    view.click(more);
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_GT(text->property("lineCount").toInt(), 2);
    EXPECT_EQ(more->property("text").toString(), "Less");
    view.screenshots(picture);
    view.click(more);
    EXPECT_TRUE(text->property("truncated").toBool());
    EXPECT_EQ(more->property("text").toString(), "More");
}

TEST(OnboardingView, TheLongestErrorAndAddressOnEveryScreenThatShowsThem) {
    const std::string error(test::kLongError), address(test::kLongAddress);
    {
        // Each block builds its own view, so a failed status or a filled form does not carry over
        // to the next screen.
        WizardView view;
        auto& models = view.harness().models();
        test::WizardHarness::walkTo(view.coordinator(), Step::modelDownload);
        ASSERT_TRUE(view.settled());
        auto* screen = view.find<ModelDownloadController>();
        ASSERT_TRUE(screen);
        models.updateStatus(ModelStatus::failed(error));
        ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "failed"; }));
        view.screenshots("wizard-download-failed-longest");
        expectReadWholeAfterMore(view, "failureMessage", screen->failureMessage(), "wizard-download-failed-longest-expanded");
    }
    {
        WizardView view;
        auto& models = view.harness().models();
        models.updateStatus(ModelStatus::failed(error));
        test::WizardHarness::walkTo(view.coordinator(), Step::completion);
        ASSERT_TRUE(view.settled());
        auto* screen = view.find<CompletionController>();
        ASSERT_TRUE(screen);
        ASSERT_TRUE(test::processUntil([&] { return screen->statusKind() == "failed"; }));
        view.screenshots("wizard-completion-failed-longest");
        // The line is taken from the screen, not from the error, because this screen puts
        // "Download failed: " before the reason.
        expectReadWholeAfterMore(view, "completionFailure", screen->failureLine(), "wizard-completion-failed-longest-expanded");
    }
    {
        // A server that turns the address away with a long explanation.
        test::ScriptedImapPeer refusing({"S: * BYE " + error + "\nX\n"});
        // OpenSSL reads its trusted roots from this variable. It names the peer's own certificate
        // authority, so the TLS handshake can succeed and the client gets as far as the refusal
        // line.
        test::ScopedEnv trust("SSL_CERT_FILE", refusing.caCert().string());
        WizardView view;
        test::WizardHarness::walkTo(view.coordinator(), Step::accountConnection);
        ASSERT_TRUE(view.settled());
        auto* screen = view.find<AccountConnectionController>();
        ASSERT_TRUE(screen);
        screen->model()->setEmail(QString::fromStdString(address));
        screen->emailEdited();
        screen->continueFromEmail();
        screen->chooseAppPassword();
        screen->model()->setManualHost("127.0.0.1");
        screen->model()->setManualPort(QString::number(refusing.port()));
        screen->model()->setPassword("secret");
        view.screenshots("wizard-account-password-longest");
        screen->connectAccount();
        ASSERT_TRUE(test::processUntil([&] { return !screen->model()->isSaving() && !screen->model()->errorMessage().isEmpty(); }));
        EXPECT_NE(screen->model()->errorMessage().toStdString().find(error), std::string::npos);
        view.screenshots("wizard-account-failed-longest");
    }
    {
        WizardView view;
        test::WizardHarness::walkTo(view.coordinator(), Step::inboxCleanup);
        view.coordinator().redirectToAccountConnection(test::makeAccount(address, true, AuthType::oauth2));
        ASSERT_TRUE(view.settled());
        view.screenshots("wizard-account-google-again-longest");
    }
}

TEST(OnboardingView, ClosingTheWindowReportsTheSkipOnce) {
    // Declared outside the block so that it also catches what is logged while the view is
    // destroyed. Closing the window and destroying the wizard are two chances to report the skip,
    // and together they may give one line.
    test::LogCapture log;
    {
        WizardView view;
        test::WizardHarness::walkTo(view.coordinator(), Step::customizePrompt);
        view.close();
    }
    EXPECT_EQ(test::linesWith(log, "Analytics: Onboarding skipped at step: customizePrompt"), 1u);
}

}  // namespace
}  // namespace vt
