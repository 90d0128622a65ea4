#pragma once

#include "accounts/EmailAccount.h"
#include "app/ui/AppHandle.h"
#include "onboarding/OnboardingStateManager.h"
#include "onboarding/OnboardingStep.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace vt {

class AppServices;

// The wizard's state, one per wizard window: which screen shows, the two facts that steer the
// step order (an account is stored; the model file is present), whether onboarding is complete,
// and the onboarding analytics events. The root view makes it (`app` set), calls appear() when
// it comes on screen, and hands it to every screen; destroying it with the window reports an
// unfinished wizard as skipped. Main thread only.
class OnboardingCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vt::AppHandle* app READ app WRITE setApp NOTIFY appChanged REQUIRED)
    Q_PROPERTY(int currentStep READ currentStepValue NOTIFY currentStepChanged)
    // The step's case name ("welcome", "modelDownload", ...): what the root view switches on.
    Q_PROPERTY(QString currentStepName READ currentStepName NOTIFY currentStepChanged)
    Q_PROPERTY(bool isModelDownloaded READ isModelDownloaded NOTIFY isModelDownloadedChanged)
    Q_PROPERTY(bool isComplete READ isComplete NOTIFY isCompleteChanged)
    Q_PROPERTY(bool hasConnectedAccounts READ hasConnectedAccounts NOTIFY hasConnectedAccountsChanged)
    // After the trial was sent back for a refused login: the account to connect again (its
    // address; whether it signs in with Google). Empty / false otherwise.
    Q_PROPERTY(QString reconnectEmail READ reconnectEmail NOTIFY reconnectAccountChanged)
    Q_PROPERTY(bool reconnectWithGoogle READ reconnectWithGoogle NOTIFY reconnectAccountChanged)

public:
    // For QML: `app` must be set before appear(). Reads the completed flag.
    explicit OnboardingCoordinator(QObject* parent = nullptr);
    // For C++ (tests): the services directly.
    explicit OnboardingCoordinator(AppServices& services, QObject* parent = nullptr);
    // Reports the skip (trackOnboardingSkipped) when the wizard was started and not completed.
    ~OnboardingCoordinator() override;

    AppHandle* app() const { return app_; }
    void setApp(AppHandle* app);
    AppServices& services() const;

    OnboardingStep currentStep() const { return currentStep_; }
    int currentStepValue() const { return rawValue(currentStep_); }
    QString currentStepName() const;
    bool isModelDownloaded() const { return isModelDownloaded_; }
    bool isComplete() const { return isComplete_; }
    bool hasConnectedAccounts() const { return hasConnectedAccounts_; }
    void setModelDownloaded(bool value);
    void setHasConnectedAccounts(bool value);

    // The root view's appear action: starts tracking, reads whether an account is stored, and
    // checks the model file in the background (a status whose file is gone is reset for every
    // listener), then sets isModelDownloaded.
    Q_INVOKABLE void appear();

    // Moves to the next screen by the step rules and sends its step event; on the completion
    // screen completes instead.
    Q_INVOKABLE void advance();
    // advance() only while `from` is still the current step (a late or repeated request from a
    // screen that is already leaving does nothing). Returns whether it acted.
    bool advanceFrom(OnboardingStep from);
    Q_INVOKABLE bool advanceFrom(int from);

    // Marks onboarding complete: the flag is written, "onboarding_completed" sent, the
    // completion notification posted. Every call repeats all of it.
    Q_INVOKABLE void complete();
    // complete(), then dismissRequested(): the close buttons of the last screens.
    Q_INVOKABLE void completeAndClose();

    void trackOnboardingStarted();
    void trackOnboardingSkipped();

    // The trial's way back after a refused login: hasConnectedAccounts false and the account
    // step, set directly (no step event), remembering which account to connect again.
    void redirectToAccountConnection(const EmailAccount& account);
    const std::optional<EmailAccount>& reconnectAccount() const { return reconnectAccount_; }
    QString reconnectEmail() const;
    bool reconnectWithGoogle() const;

signals:
    void appChanged();
    void currentStepChanged();
    void isModelDownloadedChanged();
    void isCompleteChanged();
    void hasConnectedAccountsChanged();
    void reconnectAccountChanged();
    // The window should close.
    void dismissRequested();

private:
    void setCurrentStep(OnboardingStep step);
    void trackStepCompleted(OnboardingStep step);

    QPointer<AppHandle> app_;
    AppServices* services_ = nullptr;

    OnboardingStep currentStep_ = OnboardingStep::welcome;
    bool isModelDownloaded_ = false;
    bool isComplete_ = false;
    bool hasConnectedAccounts_ = false;
    OnboardingStateManager stateManager_;
    std::optional<double> onboardingStartTime_;  // on the scheduler's clock
    bool hasTrackedOnboardingStart_ = false;
    bool hasReportedSkip_ = false;
    std::optional<EmailAccount> reconnectAccount_;
};

}  // namespace vt
