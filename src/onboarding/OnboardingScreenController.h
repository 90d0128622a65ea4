#pragma once

#include "onboarding/OnboardingCoordinator.h"
#include "onboarding/OnboardingStep.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

namespace vt {

class AppServices;

// What every screen's controller shares: the wizard's coordinator (through which it reaches the
// application's services) and the moment the screen comes on screen. A screen made in QML
// appears once its properties are set; C++ callers call appear() themselves. Main thread only.
class OnboardingScreenController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ANONYMOUS
    Q_PROPERTY(vt::OnboardingCoordinator* coordinator READ coordinator WRITE setCoordinator NOTIFY coordinatorChanged
                   REQUIRED)

public:
    OnboardingScreenController(OnboardingStep step, QObject* parent);

    OnboardingCoordinator* coordinator() const { return coordinator_; }
    void setCoordinator(OnboardingCoordinator* coordinator);

    // Runs the screen's appear action once; later calls do nothing.
    void appear();
    bool hasAppeared() const { return appeared_; }

    void classBegin() override {}
    void componentComplete() override { appear(); }

signals:
    void coordinatorChanged();

protected:
    virtual void onAppear() {}
    // Called when a coordinator is set, to follow its published facts.
    virtual void onCoordinator(OnboardingCoordinator&) {}

    AppServices& services() const;
    OnboardingCoordinator& wizard() const;
    // Moves the wizard on, only while this screen's step is current.
    bool advanceFromHere();
    OnboardingStep step() const { return step_; }

private:
    const OnboardingStep step_;
    QPointer<OnboardingCoordinator> coordinator_;
    bool appeared_ = false;
};

}  // namespace vt
