#pragma once

#include "settings/AccountSetupModel.h"
#include "settings/AccountsTabViewModel.h"
#include "settings/AppViewModel.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vt {

// The account setup sheet's own state over its AccountSetupModel: which of its three steps is
// shown (e-mail address, app-password guide, password), which placeholder the password field
// has, which controls are enabled, and the sheet's height for each state. Every opening of the
// sheet makes a new one, starting at the e-mail step with a fresh setup model. Main thread only.
class AccountSetupSheetModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vt::AccountSetupModel* setup READ setup CONSTANT)
    // The tab whose list follows a stored account (optional).
    Q_PROPERTY(vt::AccountsTabViewModel* accountsTab READ accountsTab WRITE setAccountsTab NOTIFY accountsTabChanged)
    // "email", "appPasswordGuide" or "connect".
    Q_PROPERTY(QString step READ step NOTIFY stepChanged)
    Q_PROPERTY(bool useAppPassword READ useAppPassword NOTIFY useAppPasswordChanged)
    // The success screen replaces the step while the setup's connection succeeded.
    Q_PROPERTY(bool showsSuccess READ showsSuccess NOTIFY layoutChanged)
    Q_PROPERTY(int sheetHeight READ sheetHeight NOTIFY layoutChanged)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY layoutChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY layoutChanged)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder NOTIFY useAppPasswordChanged)
    // The "Manual server settings" control: hidden fields for a domain without a preset.
    Q_PROPERTY(bool showsManualSettingsButton READ showsManualSettingsButton NOTIFY layoutChanged)
    // The guide step's back button (not while reconnecting, whose address is fixed).
    Q_PROPERTY(bool showsGuideBack READ showsGuideBack NOTIFY layoutChanged)
    Q_PROPERTY(QString successText READ successText NOTIFY layoutChanged)

public:
    enum class Step { email, appPasswordGuide, connect };
    static constexpr int kWidth = 420;

    explicit AccountSetupSheetModel(QObject* parent = nullptr);
    explicit AccountSetupSheetModel(AppServices& services, QObject* parent = nullptr);

    AccountSetupModel* setup() const { return setup_; }
    AccountsTabViewModel* accountsTab() const { return accountsTab_; }
    void setAccountsTab(AccountsTabViewModel* tab);
    Step stepValue() const { return step_; }
    QString step() const;
    bool useAppPassword() const { return useAppPassword_; }
    bool showsSuccess() const { return setup_->connectionSucceeded(); }
    // 300 success, 280 e-mail, 480 guide, 360 password, 440 password with the manual fields.
    int sheetHeight() const;
    bool canContinue() const { return setup_->isEmailValid(); }
    bool canConnect() const { return !setup_->isSaving() && !setup_->password().isEmpty(); }
    QString passwordPlaceholder() const;
    bool showsManualSettingsButton() const;
    bool showsGuideBack() const { return !setup_->isReconnecting(); }
    QString successText() const;

    // Continue (button, or Return in the address field): with a valid address, refreshes the
    // detection and goes to the guide, or straight to the password for a provider that needs no
    // app password.
    Q_INVOKABLE void continueFromEmail();
    // The back button of the current step: guide to e-mail, password to guide.
    Q_INVOKABLE void goBack();
    // "I have created and copied an app-specific password" / "Use my standard password".
    Q_INVOKABLE void chooseAppPassword();
    Q_INVOKABLE void chooseStandardPassword();
    // Connect (button, or Return in the password field): only under the button's rule (a
    // password, no save running).
    Q_INVOKABLE void connectAccount();
    // Opens at the password step for a stored password account, whose credentials a connect
    // then replaces. False when there is no such account.
    Q_INVOKABLE bool beginReconnect(const QString& accountId);
    // The sheet closes: the password goes.
    Q_INVOKABLE void close();

signals:
    void accountsTabChanged();
    void stepChanged();
    void useAppPasswordChanged();
    void layoutChanged();
    // After each successful connection, with the stored account's id.
    void accountAdded(const QString& accountId);

protected:
    void attached() override;

private:
    void followSetup();
    void setStep(Step step);
    void setUseAppPassword(bool use);

    AccountSetupModel* setup_;
    QPointer<AccountsTabViewModel> accountsTab_;
    Step step_ = Step::email;
    bool useAppPassword_ = true;
};

}  // namespace vt
