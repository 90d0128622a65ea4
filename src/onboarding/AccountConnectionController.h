#pragma once

#include "onboarding/OnboardingScreenController.h"
#include "platform/Scheduler.h"
#include "settings/AccountSetupModel.h"

#include <QString>

#include <memory>

namespace vt {

// The account step: three panels over the shared account setup model (the address, the
// provider's app-password guide, the password with the manual server settings), then the
// success panel and the move on 1.5 s after the account connected. After the trial was sent back
// for a refused login it reconnects that account instead: a password account goes straight to
// its password (the address and server fixed, the stored account's credentials replaced), a
// Google account is offered the sign-in again; once connected, an account that was started
// restarts with the new credentials.
class AccountConnectionController : public OnboardingScreenController {
    Q_OBJECT
    QML_ELEMENT
    // Made when the screen appears.
    Q_PROPERTY(vt::AccountSetupModel* model READ model NOTIFY modelMade)
    // "email", "appPasswordGuide", "connect", "googleSignIn", or "success" once connected.
    Q_PROPERTY(QString panel READ panel NOTIFY panelChanged)
    Q_PROPERTY(bool useAppPassword READ useAppPassword NOTIFY panelChanged)
    Q_PROPERTY(bool isReconnecting READ isReconnecting NOTIFY panelChanged)
    // The password panel's texts for the kind of password asked for.
    Q_PROPERTY(QString passwordSubtitle READ passwordSubtitle NOTIFY panelChanged)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder NOTIFY panelChanged)
    // Whether the password panel offers the manual server settings.
    Q_PROPERTY(bool showsManualSection READ showsManualSection NOTIFY modelChanged)
    // "Connect Account" may be pressed (and Return in the password field acts).
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY modelChanged)

public:
    static constexpr double kAdvanceDelay = 1.5;

    explicit AccountConnectionController(QObject* parent = nullptr);
    ~AccountConnectionController() override;

    AccountSetupModel* model() const { return model_.get(); }
    QString panel() const;
    bool useAppPassword() const { return useAppPassword_; }
    bool isReconnecting() const { return reconnect_ != Reconnect::none; }
    QString passwordSubtitle() const;
    QString passwordPlaceholder() const;
    bool showsManualSection() const;
    bool canConnect() const;

    // Every edit of the address.
    Q_INVOKABLE void emailEdited();
    // "Continue" and Return in the address field (nothing while the address is not valid).
    Q_INVOKABLE void continueFromEmail();
    // The back controls and "Change".
    Q_INVOKABLE void showEmail();
    Q_INVOKABLE void showGuide();
    // The guide's two buttons.
    Q_INVOKABLE void chooseAppPassword();
    Q_INVOKABLE void chooseStandardPassword();
    // The disclosure of the manual server settings.
    Q_INVOKABLE void toggleManualSettings();
    // "Connect Account" and Return in the password field.
    Q_INVOKABLE void connectAccount();
    Q_INVOKABLE void openGuidePage();
    // The Google account's sign-in again.
    Q_INVOKABLE void signInWithGoogle();
    Q_INVOKABLE void cancelSignIn();

signals:
    void modelMade();
    void panelChanged();
    void modelChanged();

protected:
    void onAppear() override;

private:
    enum class Panel { email, appPasswordGuide, connect, googleSignIn };
    enum class Reconnect { none, password, google };

    void setPanel(Panel panel);
    // After a reconnect replaced the stored account's credentials.
    void restartReconnectedAccount();
    void scheduleAdvanceIfReady();

    std::unique_ptr<AccountSetupModel> model_;
    Panel panel_ = Panel::email;
    bool useAppPassword_ = true;
    bool windowIsActive_ = true;
    bool hasScheduledAdvance_ = false;
    Reconnect reconnect_ = Reconnect::none;
    Scheduler::Handle advance_;
};

}  // namespace vt
