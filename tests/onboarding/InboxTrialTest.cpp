/*
 * Plays the wizard's inbox trial from end to end over a Dovecot server and the real agent: load
 * the newest messages, reveal them in stages, have each decided, then archive those still ticked.
 * The fixture prepares the wizard on the trial's step and offers one helper for each stage, to be
 * called in that order after mail and accounts are in place. Server work is awaited by processing
 * events, and the reveal runs on a clock moved by hand. Results are checked on the screen and
 * again in the server's mailboxes.
 */
#include "WizardHarness.h"

#include "EngineHarness.h"
#include "ModelFiles.h"
#include "decision/LlamaDecisionMaker.h"
#include "fixtures/TestSupport.h"
#include "onboarding/InboxCleanupController.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

using test::DovecotServer;
using test::WizardHarness;
using Step = OnboardingStep;
using Phase = InboxCleanupController::Phase;

// The trial over the real agent: Dovecot with its users, the secret store, the agent with the
// scripted decision maker (or the llama one), and the wizard on the trial's step.
struct TrialFixture {
    // Declared first and so destroyed last, since the wizard holds pointers to its account store
    // and agent.
    test::EngineHarness engine;
    std::unique_ptr<WizardHarness> wizard;
    std::unique_ptr<OnboardingCoordinator> coordinator;
    std::unique_ptr<InboxCleanupController> screen;

    // The model is reported as downloaded before the walk, so the trial can send messages to it.
    // No screen is made yet: tests add mail and accounts first, because showing the trial starts
    // the loading.
    TrialFixture() {
        WizardHarness::Parts parts;
        parts.accounts = &engine.accounts();
        parts.agent = &engine.agent();
        wizard = std::make_unique<WizardHarness>(parts);
        wizard->models().updateStatus(ModelStatus::downloaded("/models/qwen.gguf"));
        coordinator = wizard->makeCoordinator();
        WizardHarness::walkTo(*coordinator, Step::inboxCleanup);
    }
    // Takes things down from the user's side: the screen uses the coordinator, and both come from
    // the wizard.
    ~TrialFixture() {
        screen.reset();
        coordinator.reset();
        wizard.reset();
    }

    void deliver(const std::string& user, const std::string& subject, const std::string& from) {
        engine.server().deliver(user, "INBOX", DovecotServer::makeMessage(subject, "Body of " + subject + ".", from));
    }
    // Sorted, so the result does not depend on the server's order; expected lists have to be
    // alphabetical too.
    std::vector<std::string> subjectsIn(const std::string& user, const std::string& mailbox) {
        std::vector<std::string> out;
        for (const auto& m : engine.server().messages(user, mailbox)) out.push_back(m.subject());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Shows the trial and waits until the loading is over.
    void show() {
        // A refused login leaves the phase at loading and changes the wizard's step instead, so
        // either one ends the wait. A failed assertion here returns from this helper alone, which
        // is why tests check the phase again themselves.
        screen = wizard->show<InboxCleanupController>(*coordinator);
        ASSERT_TRUE(test::processUntil([&] {
            return screen->phase() != Phase::loading || coordinator->currentStep() != Step::inboxCleanup;
        }));
    }
    // Ten seconds are well past the last stage of the reveal, at 1.7 s.
    void revealAll() { wizard->clock().advance(10); }
    // Shows the trial, reveals its messages and has them decided.
    void decide() {
        show();
        revealAll();
        classify();
    }
    // The account of `user` with one message of each subject, every one decided to archive.
    EmailAccount archivingEverything(const std::string& user, const std::string& password,
                                     const std::vector<std::string>& subjects) {
        // The answer and the mail have to be in place before the trial loads and decides. The
        // returned account is a copy: a test that changes it must pass it to updateAccount for the
        // change to count.
        engine.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive()));
        for (const std::string& subject : subjects) deliver(user, subject, "sender@example.test");
        EmailAccount account = engine.addAccount(user, password);
        decide();
        return account;
    }
    void classify() {
        screen->sendToModel();
        // The long limit leaves room for the tests that run a model through llama instead of
        // scripted answers.
        ASSERT_TRUE(test::processUntil([&] { return screen->phase() == Phase::results; }, std::chrono::seconds(120)));
    }
    void archive() {
        screen->archiveSelected();
        // The phase changes within the call, before any move has been awaited. "Archived" then
        // means that the moves are over, including when all of them failed.
        EXPECT_EQ(screen->phase(), Phase::archiving);
        ASSERT_TRUE(test::processUntil([&] { return screen->phase() == Phase::archived; }, std::chrono::seconds(60)));
    }
    // An unknown subject fails the test and gives 0, so the caller goes on with a number that
    // names no loaded message.
    std::uint32_t uidOf(const std::string& subject) {
        for (const auto& e : screen->emails())
            if (e.subject == subject) return e.uid;
        ADD_FAILURE() << "no message " << subject;
        return 0;
    }
};

TEST(InboxTrial, TheThreeNewestAreRevealedDecidedAndOnlyTheTickedOnesMove) {
    TrialFixture f;
    f.engine.decisions().setFallback(test::ScriptedDecisionMaker::archivingSubjectsWith("Newsletter"));
    // Delivered oldest first. With four messages and a trial of three, this one must be left out.
    f.deliver("alice", "An old note", "Ann <ann@example.test>");
    f.deliver("alice", "Weekly Newsletter", "\"Shop News\" <news@shop.test>");
    f.deliver("alice", "Re: Lunch on Friday?", "Bob Example <bob@example.test>");
    f.deliver("alice", "Newsletter: spring deals", "deals@shop.test");
    // Added before alice's account so that taking simply the first account would pick the wrong
    // one.
    const EmailAccount disabled = f.engine.addAccount("carol", "carolpw", std::nullopt, false);
    const EmailAccount alice = f.engine.addAccount("alice", "alicepw");
    f.show();
    ASSERT_EQ(f.screen->phase(), Phase::list);
    EXPECT_EQ(f.screen->accountId(), alice.id);  // the first enabled account
    ASSERT_EQ(f.screen->emails().size(), 3u);
    EXPECT_EQ(f.screen->emails()[0].subject, "Newsletter: spring deals");
    EXPECT_EQ(f.screen->emails()[2].subject, "Weekly Newsletter");
    EXPECT_EQ(f.screen->rows()[2].toMap()["sender"].toString(), "Shop News");
    EXPECT_TRUE(f.screen->rows()[0].toMap()["time"].toString().endsWith("d ago"));  // sent in 2024

    // The staged reveal: rows at 0, 0.4 and 0.8 s, the send area at 1.7 s.
    f.wizard->clock().runDue();
    EXPECT_EQ(f.screen->visibleEmailCount(), 1);
    f.wizard->clock().advance(0.4);
    EXPECT_EQ(f.screen->visibleEmailCount(), 2);
    f.wizard->clock().advance(0.4);
    EXPECT_EQ(f.screen->visibleEmailCount(), 3);
    // 0.8 + 0.89 is 1.69 s, just short of the send area's time; 0.02 more takes the clock to 1.71
    // s.
    f.wizard->clock().advance(0.89);
    EXPECT_FALSE(f.screen->showBottomContent());
    f.wizard->clock().advance(0.02);
    EXPECT_TRUE(f.screen->showBottomContent());

    f.classify();
    ASSERT_EQ(f.screen->decisions().size(), 3u);
    EXPECT_EQ(f.screen->classifyIndex(), 3);
    const auto calls = f.engine.decisions().calls();
    ASSERT_EQ(calls.size(), 3u);
    // Messages are decided in the order shown, newest first, so the second call is the second
    // newest message. Its sender is passed on in full, not shortened to the display name as in the
    // rows.
    EXPECT_EQ(calls[1].subject, "Re: Lunch on Friday?");
    EXPECT_EQ(calls[1].sender, "Bob Example <bob@example.test>");
    EXPECT_EQ(calls[1].recipients, "");
    EXPECT_NE(calls[1].body.find("Body of Re: Lunch on Friday?."), std::string::npos);
    EXPECT_EQ(calls[1].userPreferences, test::ShellDoubles::kRules);
    EXPECT_EQ(calls[1].systemInstructions, test::ShellDoubles::kSystemPrompt);
    // Both newsletters are ticked from the start because their decision was to archive. The lunch
    // message was decided to be kept and cannot be ticked.
    EXPECT_EQ(f.screen->selectedCount(), 2);
    EXPECT_TRUE(f.screen->subtitle().isEmpty());
    EXPECT_FALSE(f.screen->isArchiveCandidate(f.uidOf("Re: Lunch on Friday?")));

    // Unticking both shows the nothing-to-archive texts; ticking one again brings the area back.
    f.screen->toggle(static_cast<int>(f.uidOf("Weekly Newsletter")));
    f.screen->toggle(static_cast<int>(f.uidOf("Newsletter: spring deals")));
    EXPECT_EQ(f.screen->selectedCount(), 0);
    EXPECT_EQ(f.screen->resultsHint(), "You've deselected all emails. Nothing will be archived.");
    EXPECT_EQ(f.screen->subtitle(), "Vellumtide analyzed your emails. Nothing to archive in this batch.");
    f.screen->toggle(static_cast<int>(f.uidOf("Newsletter: spring deals")));
    f.screen->toggle(static_cast<int>(f.uidOf("Re: Lunch on Friday?")));  // a kept message has no checkbox
    // Still one: the toggle of the kept message changed nothing.
    EXPECT_EQ(f.screen->selectedCount(), 1);

    f.archive();
    EXPECT_TRUE(f.screen->archiveSucceeded());
    EXPECT_EQ(f.screen->movedCount(), 1);
    EXPECT_TRUE(f.screen->archiveNote().isEmpty());
    EXPECT_EQ(f.screen->archivedTitle(), "Emails archived");
    EXPECT_EQ(f.screen->archivedMark(), "success");
    EXPECT_FALSE(f.screen->showsHeader());
    // The unticked newsletter stays in the inbox although its decision was to archive; the tick
    // has the last word.
    EXPECT_EQ(f.subjectsIn("alice", "Archive"), std::vector<std::string>{"Newsletter: spring deals"});
    EXPECT_EQ(f.subjectsIn("alice", "INBOX"),
              (std::vector<std::string>{"An old note", "Re: Lunch on Friday?", "Weekly Newsletter"}));
    EXPECT_EQ(static_cast<std::size_t>(f.screen->movedCount()), f.engine.server().messages("alice", "Archive").size());

    // The spy has to be attached before the window closes, or the signal would go uncounted.
    QSignalSpy dismiss(f.coordinator.get(), &OnboardingCoordinator::dismissRequested);
    f.screen->closeWindow();
    EXPECT_TRUE(f.coordinator->isComplete());
    EXPECT_EQ(dismiss.count(), 1);
    (void)disabled;
}

TEST(InboxTrial, WithTheLocalModelTheTickedOnesLandInTheArchive) {
    TrialFixture f;
    // The scripted model gives this same JSON for each message, so all three are decided to be
    // archived and the test itself makes the difference by unticking one.
    const std::string archiveAnswer =
        R"({"emailDescription": "a newsletter", "isPersonal": false, "isTimeSensitive": false, )"
        R"("matchedKeepRule": "", "matchedArchiveRule": "newsletters", "shouldArchive": true, )"
        R"("reasoning": "It matches the archive rule."})";
    // Replaces the harness's scripted decisions with the llama decision maker before anything is
    // loaded.
    f.engine.agent().setDecisionMaker(std::make_shared<LlamaDecisionMaker>(
        test::scriptedModelFile(archiveAnswer).string(), LlamaPromptMode::pipeline));
    f.deliver("alice", "Monthly digest", "digest@news.test");
    f.deliver("alice", "Your order has shipped", "shop@orders.test");
    f.deliver("alice", "Flash sale today", "sales@shop.test");
    f.engine.addAccount("alice", "alicepw");
    f.show();
    ASSERT_EQ(f.screen->phase(), Phase::list);
    f.revealAll();
    f.classify();
    ASSERT_EQ(f.screen->decisions().size(), 3u);
    for (const auto& [uid, decision] : f.screen->decisions()) {
        EXPECT_TRUE(decision.shouldArchive);
        // The reason from the model's JSON has to survive parsing, not just the yes or no.
        EXPECT_NE(decision.reasoning.find("It matches the archive rule."), std::string::npos) << decision.reasoning;
    }
    f.screen->toggle(static_cast<int>(f.uidOf("Your order has shipped")));
    ASSERT_EQ(f.screen->selectedCount(), 2);
    f.archive();
    EXPECT_EQ(f.screen->movedCount(), 2);
    EXPECT_EQ(f.subjectsIn("alice", "Archive"), (std::vector<std::string>{"Flash sale today", "Monthly digest"}));
    EXPECT_EQ(f.subjectsIn("alice", "INBOX"), std::vector<std::string>{"Your order has shipped"});
    EXPECT_EQ(static_cast<std::size_t>(f.screen->movedCount()), f.engine.server().messages("alice", "Archive").size());
}

TEST(InboxTrial, TheMovesRunToTheirEndWhenTheWindowClosesMeanwhile) {
    TrialFixture f;
    f.archivingEverything("alice", "alicepw", {"First", "Second", "Third"});
    ASSERT_EQ(f.screen->selectedCount(), 3);
    // Called directly, since the archive helper would wait for the moves to end and leave nothing
    // to interrupt.
    f.screen->archiveSelected();
    // The window closes with the trial's screen and its coordinator; the moves go on.
    f.screen.reset();
    f.coordinator.reset();
    // With the screen gone there is no phase to watch, so the wizard's task count tells when the
    // moves are over.
    ASSERT_TRUE(test::processUntil([&] { return f.wizard->services().tasks().running() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(f.subjectsIn("alice", "Archive"), (std::vector<std::string>{"First", "Second", "Third"}));
    EXPECT_TRUE(f.subjectsIn("alice", "INBOX").empty());
}

// carol has no archive folder: the trial's first move makes "Archive", as the monitor's would, and
// both messages go there.
TEST(InboxTrial, AnAccountWithoutAnArchiveFolderHasOneMadeAndItsMessagesMovedThere) {
    TrialFixture f;
    f.archivingEverything("carol", "carolpw", {"One", "Two"});
    f.archive();
    EXPECT_TRUE(f.screen->archiveSucceeded());
    EXPECT_EQ(f.screen->movedCount(), 2);
    EXPECT_EQ(f.subjectsIn("carol", "Archive"), (std::vector<std::string>{"One", "Two"}));
    EXPECT_TRUE(f.subjectsIn("carol", "INBOX").empty());
}

TEST(InboxTrial, MovesThatFailAreCountedNotReportedAsDone) {
    {
        // The account is switched off after the messages were decided: none may move.
        TrialFixture f;
        EmailAccount carol = f.archivingEverything("carol", "carolpw", {"One", "Two"});
        // Changes the local copy; the store learns of it on the next line, after the decisions and
        // before the moves.
        carol.isEnabled = false;
        f.engine.accounts().updateAccount(carol);
        f.archive();
        EXPECT_FALSE(f.screen->archiveSucceeded());
        EXPECT_EQ(f.screen->failedCount(), 2);
        EXPECT_TRUE(f.screen->archiveNote().startsWith("None of the selected emails could be moved to the archive: "));
        EXPECT_EQ(f.screen->archivedTitle(), "Nothing was archived");
        EXPECT_EQ(f.screen->archivedMark(), "none");
        EXPECT_EQ(f.engine.server().messages("carol", "INBOX").size(), 2u);
        // Skipping from here must leave the trial, even though nothing was archived.
        f.screen->skip();  // "Continue" leads to the completion screen
        EXPECT_EQ(f.coordinator->currentStep(), Step::completion);
    }
    {
        // The account is switched off after the first move: the second one fails.
        TrialFixture f;
        EmailAccount alice = f.archivingEverything("alice", "alicepw", {"First", "Second"});
        // The hook runs when a message has been archived, so the first move succeeds and the
        // second finds the account switched off.
        f.engine.shell().setArchivedHook([&] {
            alice.isEnabled = false;
            f.engine.accounts().updateAccount(alice);
        });
        f.archive();
        // One moved message is enough for success here; the note and the mark carry the failure of
        // the other.
        EXPECT_TRUE(f.screen->archiveSucceeded());
        EXPECT_EQ(f.screen->movedCount(), 1);
        EXPECT_EQ(f.screen->archiveNote(), "1 email could not be moved and is still in your inbox.");
        // Says how many of how many moved, with no success mark.
        EXPECT_EQ(f.screen->archivedTitle(), "1 of 2 emails archived");
        EXPECT_EQ(f.screen->archivedMark(), "warning");
        // Checks the count and not the subject, so the test does not depend on which message goes
        // first.
        EXPECT_EQ(f.engine.server().messages("alice", "Archive").size(), 1u);
    }
}

// The inbox is renumbered between the loading and the move (a server's repair): the loaded UIDs
// name other messages now, and none of them moves.
TEST(InboxTrial, ARenumberedInboxMovesNothingAndSaysSo) {
    TrialFixture f;
    f.archivingEverything("alice", "alicepw", {"First", "Second"});
    ASSERT_EQ(f.screen->selectedCount(), 2);
    // Has to come after the messages were decided, so the screen still holds UIDs from the old
    // numbering.
    f.engine.server().recreateMailbox("alice", "INBOX");
    f.deliver("alice", "Contract to sign", "lawyer@example.test");
    f.deliver("alice", "Tax letter", "office@example.test");
    // Started before the moves so that their log lines are caught.
    test::LogCapture log;
    f.archive();
    EXPECT_FALSE(f.screen->archiveSucceeded());
    EXPECT_EQ(f.screen->failedCount(), 2);
    EXPECT_EQ(f.screen->archiveNote(), "None of the selected emails could be moved to the archive: The server renumbered "
                                       "the inbox since the email was loaded, so it was not moved");
    EXPECT_TRUE(log.contains("[Vellumtide] Archive failed for UID 1: The server renumbered the inbox"));
    EXPECT_TRUE(f.subjectsIn("alice", "Archive").empty());
    // The two new letters must still be there: moving by the old numbers alone could have taken
    // them instead.
    EXPECT_EQ(f.subjectsIn("alice", "INBOX"), (std::vector<std::string>{"Contract to sign", "Tax letter"}));
}

TEST(InboxTrial, LoadingFailuresAndAnEmptyInbox) {
    {
        TrialFixture f;
        // Bob gets no mail, so the login and the loading succeed and there is simply nothing to
        // show. The screen uses its error phase for this too, told apart by text, symbol and tone.
        f.engine.addAccount("bob", "bobpw");
        f.show();
        EXPECT_EQ(f.screen->phaseName(), "error");
        EXPECT_EQ(f.screen->subtitle(), "Your inbox is empty.");
        // An empty inbox is no fault: no warning sign.
        EXPECT_EQ(f.screen->errorSymbol(), "tray");
        EXPECT_EQ(f.screen->errorTone(), "secondary");
    }
    {
        TrialFixture f;
        // The account points to a free port instead of the mail server's, so the connection fails
        // before any login.
        f.engine.addAccountAt("127.0.0.1", test::freeTcpPort(), "alice", "alicepw");
        test::LogCapture log;
        f.show();
        EXPECT_EQ(f.screen->phaseName(), "error");
        EXPECT_TRUE(f.screen->subtitle().startsWith("Could not load emails: ")) << f.screen->subtitle().toStdString();
        EXPECT_TRUE(log.contains("[Vellumtide] Fetch emails failed: "));
        EXPECT_EQ(f.screen->errorSymbol(), "exclamationmark.triangle");
        EXPECT_EQ(f.screen->errorTone(), "orange");
        // A failed connection is not a refused login, so the wizard stays on the trial and shows
        // the error there.
        EXPECT_EQ(f.coordinator->currentStep(), Step::inboxCleanup);
    }
}

TEST(InboxTrial, ARefusedLoginSendsTheWizardBackToConnectThatAccount) {
    TrialFixture f;
    f.deliver("alice", "Hello", "a@example.test");
    const EmailAccount alice = f.engine.addAccount("alice", "wrong-password");
    // Set to true first, so that the check below can see the redirect clear it.
    f.coordinator->setHasConnectedAccounts(true);
    test::LogCapture log;
    f.show();
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    EXPECT_FALSE(f.coordinator->hasConnectedAccounts());
    // Asserted before the account is read through it on the next line.
    ASSERT_TRUE(f.coordinator->reconnectAccount());
    EXPECT_EQ(f.coordinator->reconnectAccount()->id, alice.id);
    EXPECT_EQ(f.coordinator->reconnectEmail().toStdString(), alice.email);
    // The account signs in with a password, so it must not be led to the Google sign-in.
    EXPECT_FALSE(f.coordinator->reconnectWithGoogle());
    EXPECT_TRUE(log.contains("[Vellumtide] Auth error during onboarding \u2014 redirecting to account connection"));
    // The screen never leaves loading in this case; the change of step is the one sign that it is
    // done.
    EXPECT_EQ(f.screen->phaseName(), "loading");
}

}  // namespace
}  // namespace vt
