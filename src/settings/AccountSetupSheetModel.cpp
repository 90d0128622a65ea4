/*
 * Walks the account setup sheet from address to guide to password, on top of an AccountSetupModel
 * it owns as a child object. Layout values are computed on each read from the current step and
 * that model's state; followSetup() and setStep() announce their changes through layoutChanged.
 * connectAccount() hands the save to the setup model with a completion that serves the accounts
 * tab first and then emits accountAdded.
 */
#include "settings/AccountSetupSheetModel.h"

#include "app/AppServices.h"
#include "settings/AccountsTabViewModel.h"
#include "settings/AppPasswordGuide.h"

namespace vt {

AccountSetupSheetModel::AccountSetupSheetModel(QObject* parent)
    : AppViewModel(parent), setup_(new AccountSetupModel(this)) {
    followSetup();
}

AccountSetupSheetModel::AccountSetupSheetModel(AppServices& services, QObject* parent)
    : AppViewModel(services, parent), setup_(new AccountSetupModel(services, this)) {
    followSetup();
    attach(services);
}

void AccountSetupSheetModel::followSetup() {
    // Each of these signals changes something a layout value reads: passwordChanged and
    // isSavingChanged, for example, decide canConnect(). A getter that comes to read another setup
    // property needs its signal here, or QML keeps the old value.
    for (auto signal : {&AccountSetupModel::emailChanged, &AccountSetupModel::passwordChanged,
                        &AccountSetupModel::isSavingChanged, &AccountSetupModel::connectionSucceededChanged,
                        &AccountSetupModel::showManualSettingsChanged, &AccountSetupModel::isReconnectingChanged})
        connect(setup_, signal, this, &AccountSetupSheetModel::layoutChanged);
}

void AccountSetupSheetModel::attached() {
    // Made from QML, the setup model has no services yet and gets the app handle here; one built
    // with services is left as it is.
    if (!setup_->services() && app()) setup_->setApp(app());
}

void AccountSetupSheetModel::setAccountsTab(AccountsTabViewModel* tab) {
    if (accountsTab_ == tab) return;
    accountsTab_ = tab;
    emit accountsTabChanged();
}

QString AccountSetupSheetModel::step() const {
    switch (step_) {
        case Step::email: return QStringLiteral("email");
        case Step::appPasswordGuide: return QStringLiteral("appPasswordGuide");
        case Step::connect: return QStringLiteral("connect");
    }
    return QStringLiteral("email");
}

void AccountSetupSheetModel::setStep(Step step) {
    if (step_ == step) return;
    step_ = step;
    emit stepChanged();
    emit layoutChanged();
}

void AccountSetupSheetModel::setUseAppPassword(bool use) {
    if (useAppPassword_ == use) return;
    useAppPassword_ = use;
    emit useAppPasswordChanged();
}

int AccountSetupSheetModel::sheetHeight() const {
    // Success outranks the step: after a connect with the manual fields open, the height goes from
    // 440 to 300 although step_ is still connect.
    if (showsSuccess()) return 300;
    switch (step_) {
        case Step::email: return 280;
        case Step::appPasswordGuide: return 480;
        case Step::connect: return setup_->showManualSettings() ? 440 : 360;
    }
    return 280;
}

QString AccountSetupSheetModel::passwordPlaceholder() const {
    return useAppPassword_ ? QStringLiteral("App-Specific Password") : QStringLiteral("Password");
}

bool AccountSetupSheetModel::showsManualSettingsButton() const {
    return !setup_->showManualSettings() && !setup_->isKnownProvider() && !setup_->isReconnecting();
}

QString AccountSetupSheetModel::successText() const {
    return setup_->isReconnecting() ? QStringLiteral("Account reconnected") : QStringLiteral("Account added");
}

void AccountSetupSheetModel::continueFromEmail() {
    if (!setup_->isEmailValid()) return;
    // Settles the manual fields before the password step shows: a dotted domain without a preset
    // opens them, which makes that step 440 high instead of 360.
    setup_->emailDidChange();
    if (AppPasswordGuide::guideForEmail(setup_->email().toStdString()).passwordType == AppPasswordType::notNeeded) {
        setUseAppPassword(false);
        setStep(Step::connect);
    } else {
        setStep(Step::appPasswordGuide);
    }
}

// While reconnecting, the way back ends at the guide, because the stored address is fixed.
void AccountSetupSheetModel::goBack() {
    if (step_ == Step::connect)
        setStep(Step::appPasswordGuide);
    else if (step_ == Step::appPasswordGuide && showsGuideBack())
        setStep(Step::email);
}

void AccountSetupSheetModel::chooseAppPassword() {
    setUseAppPassword(true);
    setStep(Step::connect);
}

void AccountSetupSheetModel::chooseStandardPassword() {
    setUseAppPassword(false);
    setStep(Step::connect);
}

void AccountSetupSheetModel::connectAccount() {
    if (!canConnect() || !services()) return;
    QPointer<AccountSetupSheetModel> self(this);
    AccountSetupModel::Completion tabCompletion;
    // Made before the save starts, while the tab is known to exist; the completion then runs even
    // when the tab or the sheet has gone.
    if (accountsTab_)
        tabCompletion = setup_->isReconnecting() ? accountsTab_->credentialsReplacedCompletion()
                                                 : accountsTab_->accountAddedCompletion();
    setup_->saveAccount(services()->accountManager(), [self, tabCompletion](const EmailAccount& stored) {
        if (tabCompletion) tabCompletion(stored);
        if (self) emit self->accountAdded(QString::fromStdString(stored.id.string()));
    });
}

bool AccountSetupSheetModel::beginReconnect(const QString& accountId) {
    if (!setup_->prepareReconnect(accountId)) return false;
    setStep(Step::connect);
    return true;
}

void AccountSetupSheetModel::close() { setup_->clearPassword(); }

}  // namespace vt
