/*
 * Drives the account step by combining a chosen panel with the state of an AccountSetupModel,
 * which does the actual saving and signing in. onAppear creates the model, wires its signals to
 * this controller's own and picks the starting panel when the wizard holds an account to
 * reconnect. User actions then either switch panels or are passed to the model. Success comes back
 * through the model's connectionSucceededChanged signal, which refreshes the panel, restarts a
 * reconnected account and schedules the move to the next step. Until onAppear has run there is no
 * model, so the other methods test for it before using it.
 */
#include "onboarding/AccountConnectionController.h"

#include "app/AccountMonitoring.h"
#include "app/AppServices.h"
#include "platform/TaskRunner.h"
#include "onboarding/TextConversion.h"
#include "settings/AccountSetupModel.h"

#include <QGuiApplication>

namespace vt {

AccountConnectionController::AccountConnectionController(QObject* parent)
    : OnboardingScreenController(OnboardingStep::accountConnection, parent) {}

AccountConnectionController::~AccountConnectionController() = default;

void AccountConnectionController::onAppear() {
    model_ = std::make_unique<AccountSetupModel>(services());
    AccountSetupModel* m = model_.get();
    // These changes share one signal because showsManualSection and canConnect are computed from
    // the model on each read and have to be read again.
    for (auto signal : {&AccountSetupModel::emailChanged, &AccountSetupModel::passwordChanged,
                        &AccountSetupModel::isSavingChanged, &AccountSetupModel::showManualSettingsChanged,
                        &AccountSetupModel::isSigningInChanged, &AccountSetupModel::errorMessageChanged})
        connect(m, signal, this, &AccountConnectionController::modelChanged);
    // Success is not stored in panel_; panel() asks the model for it, so panelChanged has to be
    // emitted here although panel_ stays as it was.
    connect(m, &AccountSetupModel::connectionSucceededChanged, this, [this] {
        emit panelChanged();
        restartReconnectedAccount();
        scheduleAdvanceIfReady();
    });
    // The cast gives null when the application object is not a QGuiApplication, and activation is
    // then not watched.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive) return;
            windowIsActive_ = true;
            scheduleAdvanceIfReady();
        });
    }

    emit modelMade();

    // The signals are connected by now, so changes made to the model while preparing a reconnect
    // are passed on. If prepareReconnect returns false, reconnect_ stays none and the step begins
    // at the address like a first setup.
    if (const auto& account = wizard().reconnectAccount()) {
        if (account->authType == AuthType::oauth2) {
            // Set before setPanel, because panelChanged also announces isReconnecting and the
            // password texts that depend on it.
            reconnect_ = Reconnect::google;
            m->setEmail(toQString(account->email));
            setPanel(Panel::googleSignIn);
        } else if (m->prepareReconnect(toQString(account->id.string()))) {
            reconnect_ = Reconnect::password;
            // The stored password was refused: straight to a new one, through the provider's
            // guide when it has one.
            if (m->guidePasswordType() == QLatin1String("notNeeded")) {
                useAppPassword_ = false;
                setPanel(Panel::connect);
            } else {
                setPanel(Panel::appPasswordGuide);
            }
        }
    }
}

QString AccountConnectionController::panel() const {
    // A connected model outranks panel_, whichever panel was open when the connection succeeded.
    if (model_ && model_->connectionSucceeded()) return QStringLiteral("success");
    switch (panel_) {
    case Panel::email: return QStringLiteral("email");
    case Panel::appPasswordGuide: return QStringLiteral("appPasswordGuide");
    case Panel::connect: return QStringLiteral("connect");
    case Panel::googleSignIn: return QStringLiteral("googleSignIn");
    }
    return QStringLiteral("email");
}

void AccountConnectionController::setPanel(Panel panel) {
    panel_ = panel;
    emit panelChanged();
}

QString AccountConnectionController::passwordSubtitle() const {
    // Reconnecting takes precedence over the kind of password, so this text stays the same
    // whichever of the guide's buttons was pressed; the placeholder still follows the choice.
    if (reconnect_ == Reconnect::password)
        return QStringLiteral("The server did not accept the stored password. Enter it again to reconnect this account.");
    return useAppPassword_ ? QStringLiteral("Paste the app-specific password you just created.")
                           : QStringLiteral("Enter your regular email password.");
}

QString AccountConnectionController::passwordPlaceholder() const {
    return useAppPassword_ ? QStringLiteral("App-Specific Password") : QStringLiteral("Password");
}

bool AccountConnectionController::showsManualSection() const {
    // A reconnected account keeps its stored server.
    if (!model_ || reconnect_ != Reconnect::none) return false;
    // An unknown provider has the section shown regardless of the model's showManualSettings flag;
    // for a known one the flag decides.
    return !model_->isKnownProvider() || model_->showManualSettings();
}

bool AccountConnectionController::canConnect() const {
    return model_ && !model_->isSaving() && !model_->password().isEmpty();
}

void AccountConnectionController::emailEdited() {
    if (model_) model_->emailDidChange();
}

void AccountConnectionController::continueFromEmail() {
    if (!model_ || !model_->isEmailValid()) return;
    // The model is told of the address once more before its password type is read, so the choice
    // of panel rests on the text being submitted.
    model_->emailDidChange();
    if (model_->guidePasswordType() == QLatin1String("notNeeded")) {
        // The flag changes before the panel because setPanel's signal is the one that announces
        // both. On the guide path the flag keeps its value until one of the guide's buttons sets
        // it.
        useAppPassword_ = false;
        setPanel(Panel::connect);
    } else {
        setPanel(Panel::appPasswordGuide);
    }
}

void AccountConnectionController::showEmail() {
    if (reconnect_ != Reconnect::none) return;  // the address is the stored account's
    setPanel(Panel::email);
}

void AccountConnectionController::showGuide() { setPanel(Panel::appPasswordGuide); }

void AccountConnectionController::chooseAppPassword() {
    useAppPassword_ = true;
    setPanel(Panel::connect);
}

void AccountConnectionController::chooseStandardPassword() {
    useAppPassword_ = false;
    setPanel(Panel::connect);
}

void AccountConnectionController::toggleManualSettings() {
    if (!model_) return;
    // Closing only clears the flag, while opening goes through the model's
    // showDetectedManualSettings instead of the plain setter.
    if (model_->showManualSettings())
        model_->setShowManualSettings(false);
    else
        model_->showDetectedManualSettings();
}

void AccountConnectionController::connectAccount() {
    // Return in the password field follows the button's rule.
    if (!canConnect()) return;
    // Nothing is returned here: the outcome arrives through the signals connected in onAppear, and
    // canConnect is false while the model is saving.
    model_->saveAccount();
}

void AccountConnectionController::openGuidePage() {
    if (model_) model_->openGuidePage();
}

void AccountConnectionController::signInWithGoogle() {
    // A second press while a sign-in is under way is ignored.
    if (model_ && !model_->isSigningIn()) model_->signInWithGoogle();
}

void AccountConnectionController::cancelSignIn() {
    if (model_) model_->cancelGoogleSignIn();
}

void AccountConnectionController::restartReconnectedAccount() {
    // The signal reports a change in either direction, so the value itself is checked. A
    // first-time setup stops here too, as it has no earlier account to restart.
    if (reconnect_ == Reconnect::none || !model_ || !model_->connectionSucceeded()) return;
    const auto& account = wizard().reconnectAccount();
    if (!account) return;
    // What the refused credentials were doing (a start under way, a retry) gives way to the new
    // ones; an account that was not started yet starts with them when the wizard completes.
    AppServices& s = services();
    // The task captures the services and a copy of the id, not this controller, so it does not
    // depend on the screen still being there.
    s.tasks().start("Restarting a reconnected account", [&s, id = account->id](std::stop_token stop) {
        try {
            s.accountMonitoring().restartIfOn(id, stop);
        } catch (const std::exception&) {
            // The account's row and the tray show what the agent made of it.
        }
    });
}

void AccountConnectionController::scheduleAdvanceIfReady() {
    // Both the success signal and window activation lead here. The flag is not cleared again in
    // this class, so repeated calls schedule one advance at most.
    if (!model_ || !model_->connectionSucceeded() || !windowIsActive_ || hasScheduledAdvance_) return;
    hasScheduledAdvance_ = true;
    advance_ = services().scheduler().after(kAdvanceDelay, [this] { advanceFromHere(); });
}

}  // namespace vt
