#pragma once

#include "accounts/EmailAccount.h"
#include "decision/ModelStatus.h"
#include "onboarding/OnboardingScreenController.h"
#include "platform/Scheduler.h"
#include "platform/Uuid.h"
#include "triage/EmailPreview.h"
#include "triage/TriageDecision.h"

#include <QString>
#include <QVariantList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vt {

class ModelStatusViewModel;

// The live trial on the user's own inbox. On appearance it loads the three newest messages of
// the first enabled account through the agent (a refused login sends the wizard back to the
// account step for that account), reveals them one by one, sends them one after another to the
// agent's decision maker with the stored rules, shows each decision, lets the user untick
// messages, and moves the ticked ones to the archive mailbox, counting what really moved.
// Decisions and moves run in the application's long-lived task owner and finish even when the
// window closes. The trial only asks a local model: until one is installed in the agent it waits
// and offers to go on without the trial.
class InboxCleanupController : public OnboardingScreenController {
    Q_OBJECT
    QML_ELEMENT
    // "loading", "list", "classifying", "results", "archiving", "archived" or "error".
    Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
    Q_PROPERTY(bool showsHeader READ showsHeader NOTIFY changed)
    // The header's second line for the phase (the error's text in the error phase); may be empty.
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    // One map per message, in list order: uid, sender, subject, snippet, time, visible,
    // analyzing, hasDecision, reasoning, shouldArchive, isCandidate, isSelected.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(int emailCount READ emailCount NOTIFY changed)
    Q_PROPERTY(int visibleEmailCount READ visibleEmailCount NOTIFY changed)
    Q_PROPERTY(bool showBottomContent READ showBottomContent NOTIFY changed)
    Q_PROPERTY(int classifyIndex READ classifyIndex NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(QString resultsHint READ resultsHint NOTIFY changed)
    // The send button: live once a local model decides; otherwise waiting, with its title and
    // the share of the download done (0 unless downloading).
    Q_PROPERTY(bool modelReady READ modelReady NOTIFY changed)
    Q_PROPERTY(QString sendButtonTitle READ sendButtonTitle NOTIFY changed)
    Q_PROPERTY(double sendProgress READ sendProgress NOTIFY changed)
    Q_PROPERTY(QString modelNotReadyNote READ modelNotReadyNote NOTIFY changed)
    // The error phase's symbol and its colour ("orange", or "secondary" for an inbox that is
    // merely empty, which is no fault).
    Q_PROPERTY(QString errorSymbol READ errorSymbol NOTIFY changed)
    Q_PROPERTY(QString errorTone READ errorTone NOTIFY changed)
    // The archived phase: whether anything moved, how many of how many, and what to say about what
    // did not. `archivedMark` is the badge on the envelope: "success" only when every selected
    // email moved, "warning" when some did not, "none" when nothing did (a warning stands alone).
    Q_PROPERTY(int movedCount READ movedCount NOTIFY changed)
    Q_PROPERTY(int failedCount READ failedCount NOTIFY changed)
    Q_PROPERTY(bool archiveSucceeded READ archiveSucceeded NOTIFY changed)
    Q_PROPERTY(QString archivedTitle READ archivedTitle NOTIFY changed)
    Q_PROPERTY(QString archivedMark READ archivedMark NOTIFY changed)
    Q_PROPERTY(QString archiveNote READ archiveNote NOTIFY changed)

public:
    enum class Phase { error, loading, list, classifying, results, archiving, archived };

    static constexpr int kMessageCount = 3;
    static constexpr double kRowInterval = 0.4;
    static constexpr double kBottomDelay = 0.5;
    // How often a waiting trial asks again whether a local model has been installed.
    static constexpr double kModelRecheckInterval = 1.0;

    explicit InboxCleanupController(QObject* parent = nullptr);
    ~InboxCleanupController() override;

    Phase phase() const { return phase_; }
    QString phaseName() const;
    bool showsHeader() const { return phase_ != Phase::archived; }
    QString subtitle() const;
    const std::string& errorMessage() const { return errorMessage_; }
    const std::vector<EmailPreview>& emails() const { return emails_; }
    const std::map<std::uint32_t, TriageDecision>& decisions() const { return decisions_; }
    const std::optional<UUID>& accountId() const { return accountId_; }
    QVariantList rows() const;
    int emailCount() const { return static_cast<int>(emails_.size()); }
    int visibleEmailCount() const { return visibleEmailCount_; }
    bool showBottomContent() const { return showBottomContent_; }
    int classifyIndex() const { return classifyIndex_; }
    bool isSelectedForArchive(std::uint32_t uid) const;
    bool isArchiveCandidate(std::uint32_t uid) const;
    int selectedCount() const;
    QString resultsHint() const;
    bool modelReady() const;
    QString sendButtonTitle() const;
    double sendProgress() const;
    QString modelNotReadyNote() const;
    int movedCount() const { return movedCount_; }
    int failedCount() const { return failedCount_; }
    bool archiveSucceeded() const { return movedCount_ > 0; }
    QString archivedTitle() const;
    QString archivedMark() const;
    QString archiveNote() const;
    QString errorSymbol() const;
    QString errorTone() const;

    // The live send button: decides every loaded message (nothing while no local model decides).
    Q_INVOKABLE void sendToModel();
    // A results checkbox.
    Q_INVOKABLE void toggle(int uid);
    // "Archive selected emails": moves the ticked archive candidates, in list order.
    Q_INVOKABLE void archiveSelected();
    // "Skip" and "Continue": on to the completion screen.
    Q_INVOKABLE void skip();
    // "Close this window" after archiving: onboarding completes and the window closes.
    Q_INVOKABLE void closeWindow();

signals:
    void changed();

protected:
    void onAppear() override;

private:
    void load();
    void loaded(std::vector<EmailPreview> emails);
    void loadFailed(const std::string& description, bool authentication, const EmailAccount& account);
    void setPhase(Phase phase);
    void setError(std::string message);
    void startReveal();
    void receiveModelStatus();
    void refreshLocalModel();
    void archived(int moved, int failed, std::string lastError);

    Phase phase_ = Phase::loading;
    std::string errorMessage_;
    bool inboxEmpty_ = false;
    std::vector<EmailPreview> emails_;
    std::map<std::uint32_t, TriageDecision> decisions_;
    int classifyIndex_ = 0;
    std::optional<UUID> accountId_;
    int visibleEmailCount_ = 0;
    bool showBottomContent_ = false;
    std::set<std::uint32_t> excludedUIDs_;
    ModelStatus modelStatus_ = ModelStatus::notDownloaded();
    bool localModel_ = false;
    int movedCount_ = 0;
    int failedCount_ = 0;
    std::string lastArchiveError_;

    std::unique_ptr<ModelStatusViewModel> modelStatusViewModel_;
    std::vector<Scheduler::Handle> reveal_;
    Scheduler::Handle modelRecheck_;
    std::jthread loader_;  // last: stopped and joined first
};

}  // namespace vt
