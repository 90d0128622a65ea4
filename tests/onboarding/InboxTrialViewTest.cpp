// The trial's screen in a window over Dovecot: every phase looked at, light and dark.
#include "WizardView.h"

#include "EngineHarness.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/LongTexts.h"
#include "fixtures/ScriptedImapPeer.h"
#include "onboarding/AccountConnectionController.h"
#include "onboarding/InboxCleanupController.h"
#include "settings/AccountSetupModel.h"
#include "shell/ColourCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>

namespace vt {
namespace {

using test::DovecotServer;
using test::WizardView;
using Phase = InboxCleanupController::Phase;
using Step = OnboardingStep;

// A gate that work on another thread waits at until the test opens it (or its stop comes).
class Gate {
public:
    // Returns once the gate is open or the stop is requested, and the result of the wait is
    // dropped, so the caller carries on the same way in both cases. The default token has no stop
    // state, which leaves open() as the one thing that ends such a wait. Only the _any kind of
    // condition variable accepts a stop token.
    void wait(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return open_; });
    }
    // The flag changes under the mutex so that a waiter which has just found it false, but isn't
    // asleep yet, can't miss the notification. It is never set back: a wait that starts after
    // open() returns at once.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

// Puts the wizard's window on top of an engine with its own mail server. A test delivers mail and
// adds an account first, then calls show(), since the trial starts loading as soon as its step is
// reached.
struct TrialView {
    test::EngineHarness engine;
    std::unique_ptr<WizardView> view;

    // The parts are plain pointers into the engine, so the window works on the engine's own
    // accounts and agent, and the engine has to outlive it.
    TrialView() {
        test::WizardHarness::Parts parts;
        parts.accounts = &engine.accounts();
        parts.agent = &engine.agent();
        view = std::make_unique<WizardView>(parts);
    }
    // The window goes before the engine whose accounts and agent it points to. A test may already
    // have reset the view itself; a second reset of an empty pointer does nothing.
    ~TrialView() { view.reset(); }

    // Mind the two orders: the sender comes before the body here, while makeMessage takes the body
    // before the sender.
    void deliver(const std::string& user, const std::string& subject, const std::string& from,
                 const std::string& body) {
        engine.server().deliver(user, "INBOX", DovecotServer::makeMessage(subject, body, from));
    }
    // The order of delivery matters. The newsletter goes in first and the shipping note last, so a
    // list with the newest first starts with the shipping note, and scripted decisions are handed
    // out in that order.
    void deliverThree(const std::string& user) {
        deliver(user, "Weekly Newsletter: five reads for the weekend", "\"The Weekly\" <news@weekly.test>",
                "This week: gardening, <b>not bold</b>, and the best soup recipes.");
        deliver(user, "Re: Lunch on Friday?", "Ann Example <ann@example.test>",
                "Friday works for me. Shall we meet at noon by the fountain?");
        deliver(user, "Your order has shipped", "Shop <orders@shop.test>",
                "Your parcel is on its way and will arrive on Tuesday.");
    }
    // Reports the model as downloaded before walking to the trial's step, so a test that wants
    // another model status must publish it after this call. A missing screen throws, because
    // gtest's ASSERT macros can't be used in a function that returns a value.
    InboxCleanupController& show() {
        view->harness().models().updateStatus(ModelStatus::downloaded("/models/qwen.gguf"));
        test::WizardHarness::walkTo(view->coordinator(), Step::inboxCleanup);
        EXPECT_TRUE(view->settled());
        auto* screen = view->find<InboxCleanupController>();
        if (!screen) throw std::runtime_error("no trial screen");
        return *screen;
    }
    // Keeps processing events until the phase is reached and gives false after 60 seconds. A phase
    // that passes quickly can be missed, which is why tests hold the work at a gate to look at
    // one.
    bool until(InboxCleanupController& screen, Phase phase) {
        return test::processUntil([&] { return screen.phase() == phase; }, std::chrono::seconds(60));
    }
    // The loaded messages revealed and sent to the model, until its decisions show.
    bool decided(InboxCleanupController& screen) {
        // Sending makes sense only from the list phase. The clock is the harness's own, so moving
        // it on by 2 reveals the messages without a real wait.
        if (!until(screen, Phase::list)) return false;
        view->harness().clock().advance(2);
        screen.sendToModel();
        return until(screen, Phase::results);
    }
};

TEST(InboxTrialView, EveryPhaseOfATrialThatArchives) {
    TrialView t;
    t.deliverThree("alice");
    t.engine.addAccount("alice", "alicepw");
    // Newest first: the shipping note, Ann's reply (held until the test lets it go), the newsletter.
    Gate secondDecision;
    // Scripted decisions are used up in order, one for each message: this one goes to the shipping
    // note, the next to Ann's reply, and the fallback answers for whatever is left, here the
    // newsletter.
    t.engine.decisions().script(test::ScriptedDecisionMaker::returning(
        test::ScriptedDecisionMaker::archive("A shipping notification from a shop; nothing to act on.")));
    t.engine.decisions().script([&](const test::ScriptedDecisionMaker::Call&, std::stop_token stop) {
        // Passing the stop on lets a cancelled classification leave the gate even if the test
        // never opens it.
        secondDecision.wait(stop);
        return test::ScriptedDecisionMaker::keep("Ann replies to your own message about lunch: a personal conversation.");
    });
    t.engine.decisions().setFallback(test::ScriptedDecisionMaker::returning(
        test::ScriptedDecisionMaker::archive("A newsletter that matches the archive rule for newsletters.")));

    auto& screen = t.show();
    ASSERT_TRUE(t.until(screen, Phase::list));
    t.view->harness().clock().advance(2);
    EXPECT_TRUE(screen.showBottomContent());
    t.view->screenshots("wizard-trial-list");

    t.view->click("sendButton");
    // One decision is in and the second is held at the gate, so the index stays at 2 for as long
    // as the screenshots take.
    ASSERT_TRUE(test::processUntil([&] { return screen.decisions().size() == 1 && screen.classifyIndex() == 2; }));
    t.view->screenshots("wizard-trial-classifying");
    secondDecision.open();
    ASSERT_TRUE(t.until(screen, Phase::results));
    t.view->screenshots("wizard-trial-results");
    // Kept or to archive, with a checkbox or without, every card has the one width.
    std::set<double> widths;
    // A set keeps equal widths once, so comparing it with {420} checks both that the cards agree
    // and what their width is. Widths of 420, 420 and 400 would leave two entries and fail.
    for (const auto& e : screen.emails()) widths.insert(t.view->item("emailCard-" + QString::number(e.uid))->width());
    EXPECT_EQ(widths, std::set<double>{420}) << widths.size();

    // Untick the newsletter; the shipping note stays ticked.
    std::uint32_t newsletter = 0;
    // The server assigns the uids, so the message is found by its subject. With no match the uid
    // stays 0 and the click below would look for "checkbox-0".
    for (const auto& e : screen.emails())
        if (e.subject.starts_with("Weekly")) newsletter = e.uid;
    t.view->click("checkbox-" + QString::number(newsletter));
    // Two of the three were decided as archive and start ticked; Ann's reply was kept. Taking the
    // newsletter out leaves 2 - 1 = 1.
    EXPECT_EQ(screen.selectedCount(), 1);
    t.view->screenshots("wizard-trial-results-unticked");

    Gate move;
    // Holds the run in its archiving phase for the screenshots. This wait has no stop token, so
    // the gate must be opened before the test waits for the archived phase.
    t.engine.shell().setArchivedHook([&] { move.wait(); });
    t.view->click("archiveButton");
    ASSERT_TRUE(t.until(screen, Phase::archiving));
    t.view->screenshots("wizard-trial-archiving");
    move.open();
    ASSERT_TRUE(t.until(screen, Phase::archived));
    t.view->screenshots("wizard-trial-archived");
    // Checked on the server and not on the screen: only the shipping note, the one still ticked,
    // has reached the Archive folder.
    EXPECT_EQ(t.engine.server().messages("alice", "Archive").size(), 1u);

    t.view->click("closeWindowButton");
    EXPECT_TRUE(t.view->coordinator().isComplete());
    EXPECT_EQ(t.view->dismissals(), 1);
}

// Both runs share one engine, but each gets a new window and so starts the wizard from the
// beginning. The second run repeats the path with the longest address, to see whether the layout
// holds.
TEST(InboxTrialView, TheAccountScreenConnectsAndMovesOn) {
    const std::string longest(test::kLongAddress);
    test::EngineHarness::Options options;
    options.server.extraUsers = {{"dana@example.test", "dana-Pass-1"}, {longest, "long-Pass-1"}};
    test::EngineHarness engine(options);
    test::WizardHarness::Parts parts;
    parts.accounts = &engine.accounts();
    parts.agent = &engine.agent();
    struct Run {
        std::string address, password, suffix;
    };
    // The suffix keeps the second run's screenshots from taking the names of the first.
    for (const Run& run : {Run{"dana@example.test", "dana-Pass-1", ""}, Run{longest, "long-Pass-1", "-longest"}}) {
        SCOPED_TRACE(run.address);
        WizardView view(parts);
        test::WizardHarness::walkTo(view.coordinator(), Step::accountConnection);
        ASSERT_TRUE(view.settled());
        auto* screen = view.find<AccountConnectionController>();
        ASSERT_TRUE(screen);
        screen->model()->setEmail(QString::fromStdString(run.address));
        // The address was set on the model directly and not typed into the field, so the edit is
        // reported by hand before moving on.
        screen->emailEdited();
        screen->continueFromEmail();
        screen->chooseStandardPassword();
        screen->model()->setManualHost("127.0.0.1");
        // The server's port is known only once the engine runs, so it is read from there.
        screen->model()->setManualPort(QString::number(engine.server().port()));
        screen->model()->setPassword(QString::fromStdString(run.password));
        view.screenshots(QString::fromStdString("wizard-account-manual-settings" + run.suffix));
        view.click("connectButton");
        ASSERT_TRUE(test::processUntil([&] { return screen->panel() == "success"; }, std::chrono::seconds(30)));
        view.screenshots(QString::fromStdString("wizard-account-connected" + run.suffix));
        // Success alone doesn't leave the screen; the step changes when the harness clock passes
        // the delay.
        view.harness().clock().advance(AccountConnectionController::kAdvanceDelay);
        EXPECT_EQ(view.coordinator().currentStep(), Step::customizePrompt);
    }
}

// The longest subject and sender a mailbox may hold, a long reasoning, and a server that refuses
// with a long explanation.
TEST(InboxTrialView, TheLongestSubjectSenderReasoningAndError) {
    const std::string subject(test::kLongSubject), error(test::kLongError);
    {
        TrialView t;
        // The two messages cover both forms of sender: a display name with an address, then a bare
        // address. The first also has a long body, the second a short one.
        t.deliver("alice", subject, "\"" + std::string(test::kLongDisplayName) + "\" <" + std::string(test::kLongAddress) + ">",
                  error + " " + error);
        t.deliver("alice", subject, std::string(test::kLongAddress), "Short.");
        t.engine.addAccount("alice", "alicepw");
        t.engine.decisions().setFallback(
            test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive(error + " " + error)));
        auto& screen = t.show();
        ASSERT_TRUE(t.until(screen, Phase::list));
        t.view->harness().clock().advance(2);
        t.view->screenshots("wizard-trial-list-longest");
        screen.sendToModel();
        ASSERT_TRUE(t.until(screen, Phase::results));
        t.view->screenshots("wizard-trial-results-longest");
    }
    {
        TrialView t;
        test::ScriptedImapPeer::Options peerOptions;
        // The peer presents the engine's own server certificate, so the connection gets past TLS
        // and the refusal itself is what the trial reports.
        peerOptions.certificate = t.engine.server().dir() / "tls" / "server.crt";
        peerOptions.key = t.engine.server().dir() / "tls" / "server.key";
        // In IMAP a server may answer a new connection with BYE in place of a greeting, which
        // refuses it before any login.
        const std::string refusal = "S: * BYE " + error + "\nX\n";
        test::ScriptedImapPeer refusing({refusal, refusal, refusal}, peerOptions);
        t.engine.addAccountAt("127.0.0.1", refusing.port(), "alice", "alicepw");
        auto& screen = t.show();
        ASSERT_TRUE(t.until(screen, Phase::error));
        // The whole explanation must be in the subtitle; a shortened text would not be found.
        EXPECT_NE(screen.subtitle().toStdString().find(error), std::string::npos) << screen.subtitle().toStdString();
        t.view->screenshots("wizard-trial-error-longest");
    }
}

// Each block builds its own TrialView, so mail, accounts and scripted decisions don't carry over
// from one case to the next.
TEST(InboxTrialView, WaitingForTheModelNothingToArchiveAndFailures) {
    {
        TrialView t;
        t.deliverThree("alice");
        t.engine.addAccount("alice", "alicepw");
        t.view->harness().services().localModel = false;
        auto& screen = t.show();
        ASSERT_TRUE(t.until(screen, Phase::list));
        // Has to come after show(), which has just reported the model as downloaded. A half is
        // exact in binary, so the progress can be compared with ==.
        t.view->harness().models().updateStatus(ModelStatus::downloading(0.5));
        ASSERT_TRUE(test::processUntil([&] { return screen.sendProgress() == 0.5; }));
        t.view->harness().clock().advance(2);
        // Disabled while the model downloads, its title readable over the progress and beside it.
        test::expectControlsTakeAppearance(t.view->screenshots("wizard-trial-waiting-for-model"),
                                           {{{t.view->item("sendButton"), true}}}, "waiting for the model");
        t.view->click("sendButton");  // disabled: nothing happens
        EXPECT_EQ(screen.phase(), Phase::list);
    }
    {
        TrialView t;
        t.deliverThree("alice");
        t.engine.addAccount("alice", "alicepw");
        auto& screen = t.show();
        ASSERT_TRUE(t.decided(screen));
        // No decision was scripted here, and the decision maker's own default ticks nothing.
        EXPECT_EQ(screen.selectedCount(), 0);
        t.view->screenshots("wizard-trial-nothing-to-archive");
        t.view->click("trialContinueButton");
        EXPECT_EQ(t.view->coordinator().currentStep(), Step::completion);
    }
    {
        TrialView t;
        t.deliverThree("carol");
        t.engine.addAccount("carol", "carolpw");
        t.engine.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive()));
        auto& screen = t.show();
        ASSERT_TRUE(t.decided(screen));
        // Renumbered since the messages were loaded: none may move.
        t.engine.server().setUidValidity("carol", "INBOX", 424242);
        screen.archiveSelected();
        // The archived phase means that the run has ended, not that it succeeded; a run that fails
        // ends here too.
        ASSERT_TRUE(t.until(screen, Phase::archived));
        t.view->screenshots("wizard-trial-archive-failed");
    }
    {
        // The account is switched off after the first move: one of the three stays behind.
        TrialView t;
        t.deliverThree("alice");
        EmailAccount alice = t.engine.addAccount("alice", "alicepw");
        t.engine.decisions().setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive()));
        auto& screen = t.show();
        ASSERT_TRUE(t.decided(screen));
        // The hook runs after a message has been moved, so the first move still succeeds and the
        // account is off before the next one.
        t.engine.shell().setArchivedHook([&] {
            alice.isEnabled = false;
            t.engine.accounts().updateAccount(alice);
        });
        screen.archiveSelected();
        ASSERT_TRUE(t.until(screen, Phase::archived));
        // One move came before the switch-off, so the title below counts 1 of the 3 ticked
        // messages, with a warning mark.
        EXPECT_EQ(screen.movedCount(), 1);
        t.view->screenshots("wizard-trial-archived-partly");
        EXPECT_EQ(t.view->item("archivedTitle")->property("text").toString(), "1 of 3 emails archived");
        EXPECT_EQ(t.view->item("archivedMark")->property("name").toString(), "exclamationmark.triangle.fill");
    }
    {
        TrialView t;
        // Nothing is delivered to bob. An empty inbox is shown through the error phase, told apart
        // by its tray symbol.
        t.engine.addAccount("bob", "bobpw");
        auto& screen = t.show();
        ASSERT_TRUE(t.until(screen, Phase::error));
        t.view->screenshots("wizard-trial-error");
        EXPECT_EQ(t.view->item("errorSymbol")->property("name").toString(), "tray");
    }
    {
        // A server that never greets: the trial stays on its loading screen.
        TrialView t;
        // An HTTPS server waits for the client to speak first, while an IMAP client waits for the
        // server's greeting. Neither says anything, so loading goes on.
        test::HttpsServer silent(t.engine.server().dir() / "tls" / "server.crt",
                                 t.engine.server().dir() / "tls" / "server.key");
        t.engine.addAccountAt("127.0.0.1", silent.port(), "alice", "alicepw");
        auto& screen = t.show();
        EXPECT_EQ(screen.phase(), Phase::loading);
        t.view->screenshots("wizard-trial-loading");
        t.view.reset();  // closing the window ends the wait
        silent.stop();
    }
}

}  // namespace
}  // namespace vt
