// Before any Qt header: it names a parameter `signals`.
#include "triage/text/HeaderSignals.h"

#include "onboarding/InboxCleanupController.h"

#include "accounts/AccountManager.h"
#include "app/AppServices.h"
#include "onboarding/InboxCleanupTexts.h"
#include "onboarding/TextConversion.h"
#include "settings/ModelStatusViewModel.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/TaskRunner.h"
#include "triage/EmailTriageAgent.h"

#include <QPointer>
#include <algorithm>
#include <QVariantMap>

namespace vt {

namespace {
constexpr std::string_view kInboxCleanupControllerTag = "Vellumtide";
}

InboxCleanupController::InboxCleanupController(QObject* parent)
    : OnboardingScreenController(OnboardingStep::inboxCleanup, parent) {}

InboxCleanupController::~InboxCleanupController() = default;

// Follows the model and loads the messages side by side: status changes arrive through
// receiveModelStatus() in whatever phase the screen is, while load() and its callbacks drive the
// phases.
void InboxCleanupController::onAppear() {
    AppServices& s = services();
    localModel_ = s.hasLocalModel();
    modelStatusViewModel_ = std::make_unique<ModelStatusViewModel>(s);
    connect(modelStatusViewModel_.get(), &ModelStatusViewModel::statusChanged, this,
            &InboxCleanupController::receiveModelStatus);
    load();
}

// ---- loading ----

void InboxCleanupController::load() {
    AppServices& s = services();
    std::optional<EmailAccount> account;
    // Takes the first enabled account in the manager's order. The copy outlives the loop and is
    // captured by the loader thread below.
    for (const EmailAccount& candidate : s.accountManager().accounts()) {
        if (candidate.isEnabled) {
            account = candidate;
            break;
        }
    }
    if (!account) {
        setError("No email account connected.");
        return;
    }
    // Kept for archiveSelected(), so that the moves go to the same account the messages were read
    // from. It stays empty when no account is enabled.
    accountId_ = account->id;

    EmailTriageAgent& agent = s.triageAgent();
    MainThread& main = s.mainThread();
    QPointer<InboxCleanupController> self(this);
    // This thread belongs to the controller, unlike the tasks for decisions and moves: destroying
    // the controller requests a stop through the token and waits for the thread to end.
    loader_ = std::jthread([&agent, &main, self, account = *account](std::stop_token stop) {
        try {
            auto emails = agent.fetchRecentEmails(account.id, kMessageCount, std::nullopt, stop);
            // The fields are changed on the main thread only, so the result is posted there. The
            // lambda is mutable because it moves its captured vector on into loaded().
            main.post([self, emails = std::move(emails)]() mutable {
                if (self) self->loaded(std::move(emails));
            });
        } catch (const std::exception& e) {
            // The text and the kind of the error are read here, while the exception is alive; the
            // posted lambda may run after this block has ended.
            std::string description = localizedDescriptionOf(e);
            const bool authentication = isAuthenticationError(e);
            main.post([self, description = std::move(description), authentication, account] {
                if (self) self->loadFailed(description, authentication, account);
            });
        }
    });
}

void InboxCleanupController::loaded(std::vector<EmailPreview> emails) {
    emails_ = std::move(emails);
    if (emails_.empty()) {
        // Set before setError(), which emits changed(): the symbol and the tone are read again at
        // that moment and depend on this flag.
        inboxEmpty_ = true;
        setError("Your inbox is empty.");
        return;
    }
    // The rows exist from here on, but visibleEmailCount_ is still 0, so each stays hidden until
    // its timer in startReveal() fires.
    setPhase(Phase::list);
    startReveal();
}

void InboxCleanupController::loadFailed(const std::string& description, bool authentication,
                                        const EmailAccount& account) {
    logLine(kInboxCleanupControllerTag, "Fetch emails failed: %@", description);
    if (authentication) {
        logLine(kInboxCleanupControllerTag, "Auth error during onboarding \u2014 redirecting to account connection");
        // This screen goes away with the step change.
        wizard().redirectToAccountConnection(account);
        // No error is set on this path, so the screen keeps its loading phase until the wizard
        // replaces it.
        return;
    }
    setError("Could not load emails: " + description);
}

// The properties share one notify signal, so whatever the new phase shows must be stored before
// this call, as setError() and archived() do.
void InboxCleanupController::setPhase(Phase phase) {
    phase_ = phase;
    emit changed();
}

void InboxCleanupController::setError(std::string message) {
    errorMessage_ = std::move(message);
    setPhase(Phase::error);
}

// Schedules the whole reveal at once, with delays counted from now. For three messages the rows
// appear after 0, 0.4 and 0.8 seconds, and the bottom content after 3 * 0.4 + 0.5 = 1.7 seconds.
void InboxCleanupController::startReveal() {
    Scheduler& scheduler = services().scheduler();
    const int n = static_cast<int>(emails_.size());
    for (int i = 0; i < n; ++i) {
        reveal_.push_back(scheduler.after(i * kRowInterval, [this, i] {
            // A count, not an index: rows() shows the positions below it, so the timer for i = 0
            // sets 1 and reveals the first row.
            visibleEmailCount_ = i + 1;
            emit changed();
        }));
    }
    reveal_.push_back(scheduler.after(n * kRowInterval + kBottomDelay, [this] {
        showBottomContent_ = true;
        emit changed();
    }));
}

// ---- the model ----

void InboxCleanupController::receiveModelStatus() {
    modelStatus_ = modelStatusViewModel_->status();
    refreshLocalModel();
    emit changed();
}

void InboxCleanupController::refreshLocalModel() {
    localModel_ = services().hasLocalModel();
    // The agent may get its local model a moment after the download ends: ask again until it has.
    if (!localModel_ && modelStatus_.kind() == ModelStatus::Kind::downloaded) {
        // Status changes can repeat while the recheck is running; a handle that is already held is
        // kept, so timers do not pile up.
        if (!modelRecheck_) {
            modelRecheck_ = services().scheduler().every(kModelRecheckInterval, [this] {
                if (!services().hasLocalModel()) return;
                localModel_ = true;
                modelRecheck_.cancel();
                emit changed();
            });
        }
    } else {
        // Reached when the agent has its model or when the status is no longer "downloaded"; in
        // both cases there is nothing left to wait for.
        modelRecheck_.cancel();
    }
}

// Both halves are needed: a finished download does not yet mean that the agent has the model, and
// a local model in the agent does not count while the status says otherwise.
bool InboxCleanupController::modelReady() const {
    return modelStatus_.kind() == ModelStatus::Kind::downloaded && localModel_;
}

QString InboxCleanupController::sendButtonTitle() const {
    if (modelReady()) return QStringLiteral("Send to AI model");
    const double p = modelStatus_.kind() == ModelStatus::Kind::downloading ? modelStatus_.progress() : 0;
    // The vt:: qualifier is required: inside the class, this method's own name hides the free
    // function.
    return toQString(vt::sendButtonTitle(modelStatus_, estimatedSecondsRemaining(p)));
}

double InboxCleanupController::sendProgress() const {
    if (modelReady() || modelStatus_.kind() != ModelStatus::Kind::downloading) return 0;
    // Keeps the share within the range a progress bar can draw: 1.2 becomes 1 and -0.1 becomes 0.
    return std::clamp(modelStatus_.progress(), 0.0, 1.0);
}

QString InboxCleanupController::modelNotReadyNote() const {
    if (modelReady()) return {};
    return QStringLiteral("The AI model is not ready yet. You can go on without the trial: Vellumtide starts sorting "
                          "new emails as soon as the model is ready.");
}

// ---- classification ----

void InboxCleanupController::sendToModel() {
    // Only a local model is asked: without one there is nothing to try.
    if (phase_ != Phase::list || !modelReady()) return;
    // Leaving the list phase makes a second press return at the check above. Only loaded() sets
    // that phase, so the trial runs once per load.
    phase_ = Phase::classifying;
    classifyIndex_ = 0;
    decisions_.clear();
    emit changed();

    AppServices& s = services();
    EmailTriageAgent& agent = s.triageAgent();
    MainThread& main = s.mainThread();
    QPointer<InboxCleanupController> self(this);
    // The task iterates over its own copy of the messages and touches the controller only in
    // lambdas posted to the main thread, each of which checks that it still exists. The agent and
    // the main thread are held by reference and must outlive the task.
    s.tasks().start("trial classification", [&agent, &main, self, emails = emails_](std::stop_token stop) {
        for (std::size_t i = 0; i < emails.size(); ++i) {
            const EmailPreview& email = emails[i];
            // Posted before the decision starts, so that the row can show as being analyzed
            // meanwhile. The position counts from 1, since 0 means that nothing has been sent yet.
            main.post([self, i] {
                if (!self) return;
                self->classifyIndex_ = static_cast<int>(i) + 1;
                emit self->changed();
            });
            try {
                // Read per message, so a rules change made meanwhile applies from the next one.
                const PromptInputs inputs = agent.loadPreferences()();
                // Asked for again for each message, like the rules above, so a decision maker
                // exchanged during the trial is used from the next message on.
                const auto decisionMaker = agent.decisionMaker();
                // Raw signals, where the message has them, go before the parsed text with a blank
                // line between: signals "A" and text "B" give "A", an empty line, then "B".
                const std::string body =
                    email.rawSignals ? *email.rawSignals + "\n\n" + email.parsedBody : email.parsedBody;
                TriageDecision decision = decisionMaker->decide(normalizedSubject(email.subject), email.sender, "",
                                                                body, inputs.userPreferences,
                                                                inputs.systemInstructions, stop);
                main.post([self, uid = email.uid, decision = std::move(decision)] {
                    if (!self) return;
                    self->decisions_[uid] = decision;
                    emit self->changed();
                });
            } catch (const std::exception& e) {
                // One failure does not end the trial. The message gets no entry in decisions_, so
                // it can never be ticked or archived, and the loop goes on with the next one.
                logLine(kInboxCleanupControllerTag, "Classify failed for UID %u: %@", email.uid, localizedDescriptionOf(e));
            }
        }
        // Comes after the loop whatever the outcome of the single messages, so the results phase
        // is reached even when none could be decided.
        main.post([self] {
            if (self) self->setPhase(Phase::results);
        });
    });
}

// Candidates are ticked by default: only the ones the user unticked are stored, so a newly arrived
// decision needs no further step to count as selected.
bool InboxCleanupController::isSelectedForArchive(std::uint32_t uid) const {
    return isArchiveCandidate(uid) && !excludedUIDs_.contains(uid);
}

// A message without a decision, be it pending or failed, is not a candidate.
bool InboxCleanupController::isArchiveCandidate(std::uint32_t uid) const {
    const auto it = decisions_.find(uid);
    return it != decisions_.end() && it->second.shouldArchive;
}

int InboxCleanupController::selectedCount() const {
    int n = 0;
    for (const EmailPreview& email : emails_)
        if (isSelectedForArchive(email.uid)) ++n;
    return n;
}

void InboxCleanupController::toggle(int uid) {
    const auto key = static_cast<std::uint32_t>(uid);
    if (phase_ != Phase::results || !isArchiveCandidate(key)) return;
    // erase() returns how many entries it removed: 1 means the message was unticked and is now
    // ticked again, 0 means it was ticked and has to be added to the exclusions.
    if (!excludedUIDs_.erase(key)) excludedUIDs_.insert(key);
    emit changed();
}

// ---- archiving ----

void InboxCleanupController::archiveSelected() {
    if (phase_ != Phase::results || !accountId_) return;
    // Each UID with the UIDVALIDITY it was read under: a renumbered inbox moves nothing.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uids;
    for (const EmailPreview& email : emails_)
        if (isSelectedForArchive(email.uid)) uids.emplace_back(email.uid, email.uidValidity);
    // With nothing ticked the screen stays in the results phase, where the user can still change
    // the selection.
    if (uids.empty()) return;
    // Set before the task starts: toggle() and a second archiveSelected() both require the results
    // phase, so the selection cannot change and no message is sent twice while the moves run.
    setPhase(Phase::archiving);

    AppServices& s = services();
    EmailTriageAgent& agent = s.triageAgent();
    MainThread& main = s.mainThread();
    QPointer<InboxCleanupController> self(this);
    s.tasks().start("trial archive", [&agent, &main, self, account = *accountId_, uids](std::stop_token stop) {
        // Each message adds to one of the two counters, so their sum is the number selected;
        // archivedTitle() relies on this for its total.
        int moved = 0, failed = 0;
        std::string lastError;
        for (const auto& [uid, uidValidity] : uids) {
            try {
                agent.archiveEmail(account, uid, uidValidity, stop);
                ++moved;
            } catch (const std::exception& e) {
                // Only the latest error is kept for the screen; archiveNote() quotes it when
                // nothing moved at all. The log gets every one.
                lastError = localizedDescriptionOf(e);
                logLine(kInboxCleanupControllerTag, "Archive failed for UID %u: %@", uid, lastError);
                ++failed;
            }
        }
        main.post([self, moved, failed, lastError] {
            if (self) self->archived(moved, failed, lastError);
        });
    });
}

void InboxCleanupController::archived(int moved, int failed, std::string lastError) {
    movedCount_ = moved;
    failedCount_ = failed;
    lastArchiveError_ = std::move(lastError);
    setPhase(Phase::archived);
}

QString InboxCleanupController::archivedTitle() const {
    // Tested first, so that a run in which every move failed is not reported as a partial success.
    // With 2 moved and 1 failed, both tests fall through and the title reads "2 of 3 emails
    // archived".
    if (movedCount_ == 0) return QStringLiteral("Nothing was archived");
    if (failedCount_ == 0) return QStringLiteral("Emails archived");
    return QString::number(movedCount_) + QStringLiteral(" of ") + QString::number(movedCount_ + failedCount_) +
           QStringLiteral(" emails archived");
}

QString InboxCleanupController::archivedMark() const {
    if (movedCount_ == 0) return QStringLiteral("none");
    return failedCount_ == 0 ? QStringLiteral("success") : QStringLiteral("warning");
}

QString InboxCleanupController::errorSymbol() const {
    return inboxEmpty_ ? QStringLiteral("tray") : QStringLiteral("exclamationmark.triangle");
}

QString InboxCleanupController::errorTone() const {
    return inboxEmpty_ ? QStringLiteral("secondary") : QStringLiteral("orange");
}

QString InboxCleanupController::archiveNote() const {
    if (phase_ != Phase::archived || failedCount_ == 0) return {};
    // The error text is quoted only when nothing moved. With 2 moved and 1 failed, the note gives
    // just the count, in its singular form.
    if (movedCount_ == 0) {
        return QStringLiteral("None of the selected emails could be moved to the archive: ") +
               toQString(lastArchiveError_);
    }
    return failedCount_ == 1
               ? QStringLiteral("1 email could not be moved and is still in your inbox.")
               : QString::number(failedCount_) + QStringLiteral(" emails could not be moved and are still in your inbox.");
}

void InboxCleanupController::skip() { advanceFromHere(); }

void InboxCleanupController::closeWindow() { wizard().completeAndClose(); }

// ---- what shows ----

QString InboxCleanupController::phaseName() const {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a phase added later. The strings are the values the phase property documents, so both
    // must change together.
    switch (phase_) {
    case Phase::error: return QStringLiteral("error");
    case Phase::loading: return QStringLiteral("loading");
    case Phase::list: return QStringLiteral("list");
    case Phase::classifying: return QStringLiteral("classifying");
    case Phase::results: return QStringLiteral("results");
    case Phase::archiving: return QStringLiteral("archiving");
    case Phase::archived: return QStringLiteral("archived");
    }
    return QStringLiteral("loading");
}

QString InboxCleanupController::subtitle() const {
    switch (phase_) {
    case Phase::loading: return QStringLiteral("Fetching your recent emails\u2026");
    case Phase::list:
        return QStringLiteral("Vellumtide silently runs in the background. Whenever a new email arrives, it gets "
                              "pulled from your server.");
    case Phase::classifying:
        return QStringLiteral("Vellumtide is sending email contents along with your custom prompt to the local AI "
                              "model. Everything runs on your computer \u2014 no data leaves your computer.");
    case Phase::results:
        return selectedCount() == 0 ? QStringLiteral("Vellumtide analyzed your emails. Nothing to archive in this batch.")
                                    : QString();
    case Phase::error: return toQString(errorMessage_);
    // These phases have no second line; they leave the switch and get the empty text below.
    case Phase::archiving:
    case Phase::archived: break;
    }
    return {};
}

QString InboxCleanupController::resultsHint() const {
    if (selectedCount() > 0)
        return QStringLiteral("Vellumtide analyzed your emails. Here's what it would do. Uncheck any email you'd like to keep.");
    // Nothing is ticked at this point. A remaining candidate means the user unticked them all;
    // without one there was nothing to archive, and the hint stays empty.
    for (const EmailPreview& email : emails_)
        if (isArchiveCandidate(email.uid)) return QStringLiteral("You've deselected all emails. Nothing will be archived.");
    return {};
}

QVariantList InboxCleanupController::rows() const {
    QVariantList list;
    // Read once, so that the relative times of all rows are measured from the same instant.
    const Date now = Date::now();
    for (std::size_t i = 0; i < emails_.size(); ++i) {
        const EmailPreview& email = emails_[i];
        const auto decision = decisions_.find(email.uid);
        const bool hasDecision = decision != decisions_.end();
        // The rows are rebuilt on each read, from the messages plus the state kept by position and
        // by UID. With classifyIndex_ at 2 and only the first message decided, row 0 carries its
        // decision, row 1 is analyzing, and row 2 is neither.
        list.append(QVariantMap{
            {QStringLiteral("uid"), static_cast<qint64>(email.uid)},
            {QStringLiteral("sender"), toQString(senderDisplayName(email.sender))},
            {QStringLiteral("subject"), toQString(email.subject)},
            {QStringLiteral("snippet"), toQString(email.snippet)},
            {QStringLiteral("time"), email.date ? toQString(relativeTimeText(*email.date, now)) : QString()},
            {QStringLiteral("visible"), static_cast<int>(i) < visibleEmailCount_},
            {QStringLiteral("analyzing"), !hasDecision && classifyIndex_ > 0 && static_cast<int>(i) < classifyIndex_},
            {QStringLiteral("hasDecision"), hasDecision},
            {QStringLiteral("reasoning"), hasDecision ? toQString(decision->second.reasoning) : QString()},
            {QStringLiteral("shouldArchive"), hasDecision && decision->second.shouldArchive},
            {QStringLiteral("isCandidate"), isArchiveCandidate(email.uid)},
            {QStringLiteral("isSelected"), isSelectedForArchive(email.uid)},
        });
    }
    return list;
}

}  // namespace vt
