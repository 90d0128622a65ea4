#pragma once

#include "onboarding/OnboardingScreenController.h"
#include "platform/Scheduler.h"

#include <QString>

#include <vector>

namespace vt {

// What the welcome screen says given what is set up: 0 no account yet, 1 an account but no
// model, 2 both.
int welcomeSetupState(bool hasConnectedAccounts, bool isModelDownloaded);

// The welcome screen: a staged reveal of six items (one every 0.25 s from its appearance), the
// sentence and button label that say what comes next, and the button that moves the wizard on.
class WelcomeController : public OnboardingScreenController {
    Q_OBJECT
    QML_ELEMENT
    // How many of the six reveal stages show.
    Q_PROPERTY(int visibleStep READ visibleStep NOTIFY visibleStepChanged)
    Q_PROPERTY(int setupState READ setupState NOTIFY setupChanged)
    Q_PROPERTY(QString sentence READ sentence NOTIFY setupChanged)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY setupChanged)

public:
    static constexpr int kStages = 6;
    static constexpr double kStageInterval = 0.25;

    explicit WelcomeController(QObject* parent = nullptr);

    int visibleStep() const { return visibleStep_; }
    int setupState() const;
    QString sentence() const;
    QString buttonLabel() const;

    Q_INVOKABLE void proceed();

signals:
    void visibleStepChanged();
    void setupChanged();

protected:
    void onAppear() override;
    void onCoordinator(OnboardingCoordinator& coordinator) override;

private:
    bool isFirstRun() const;

    int visibleStep_ = 0;
    std::vector<Scheduler::Handle> reveal_;
};

}  // namespace vt
