#pragma once

#include "accounts/EmailAccount.h"
#include "accounts/IMAPCredentials.h"
#include "settings/AppViewModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vt {

class AccountManager;
class AppServices;
class GoogleOAuth2Manager;
class HttpClient;

// The state of one add-an-account flow: what the user typed, the IMAP server derived from the
// address (or typed by hand), the connection test and the storing of the account. The account
// setup sheet and the wizard's account step each own one for the life of their screen.
//
// Made either by QML (`AccountSetupModel { app: root.app }`; the handle must be set before any
// operation) or by C++ with the services. Main thread only. Blocking work (the IMAP login, the
// account store, the Google sign-in) runs on the services' task runner, so it runs to its end
// even when the screen has gone; its results come back on the main thread and reach the model
// only while it still exists, while the completion runs in any case.
//
// The password lives here only: QML binds a masked field to it and never stores it; it is
// cleared after a successful save, by clearPassword() (the sheet calls it when it closes) and
// when the model goes.
class AccountSetupModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
    Q_PROPERTY(bool connectionSucceeded READ connectionSucceeded NOTIFY connectionSucceededChanged)
    // Empty while there is none.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isSigningIn READ isSigningIn NOTIFY isSigningInChanged)
    Q_PROPERTY(bool showManualSettings READ showManualSettings WRITE setShowManualSettings NOTIFY
                   showManualSettingsChanged)
    Q_PROPERTY(QString manualHost READ manualHost WRITE setManualHost NOTIFY manualHostChanged)
    Q_PROPERTY(QString manualPort READ manualPort WRITE setManualPort NOTIFY manualPortChanged)
    // The IMAP user name typed in the manual fields; empty: the address signs in.
    Q_PROPERTY(QString manualUsername READ manualUsername WRITE setManualUsername NOTIFY manualUsernameChanged)
    // Why a save was not tried with the typed server (empty: nothing wrong); cleared by an edit
    // of that field and by the next save.
    Q_PROPERTY(QString manualHostError READ manualHostError NOTIFY manualHostErrorChanged)
    Q_PROPERTY(QString manualPortError READ manualPortError NOTIFY manualPortErrorChanged)
    Q_PROPERTY(QString effectiveHost READ effectiveHostText NOTIFY serverChanged)
    Q_PROPERTY(int effectivePort READ effectivePortNumber NOTIFY serverChanged)
    // The address has an "@" and a "." after the last one (nothing else is checked).
    Q_PROPERTY(bool isEmailValid READ isEmailValid NOTIFY emailChanged)
    // The address's domain is one of the server presets.
    Q_PROPERTY(bool isKnownProvider READ isKnownProvider NOTIFY emailChanged)
    // The app-password guide for the current address.
    Q_PROPERTY(QString guideProviderName READ guideProviderName NOTIFY emailChanged)
    Q_PROPERTY(QString guideURL READ guideURL NOTIFY emailChanged)
    Q_PROPERTY(QStringList guideSteps READ guideSteps NOTIFY emailChanged)
    // "required", "recommended", "notNeeded" or "bridge".
    Q_PROPERTY(QString guidePasswordType READ guidePasswordType NOTIFY emailChanged)
    Q_PROPERTY(QString guideNote READ guideNote NOTIFY emailChanged)
    // A save stores the credentials for a stored account with this address
    // (AccountManager::addOrUpdateAccount) instead of refusing the address as a duplicate.
    Q_PROPERTY(bool replacesExistingAccount READ replacesExistingAccount WRITE setReplacesExistingAccount NOTIFY
                   replacesExistingAccountChanged)
    // prepareReconnect() has fixed the address and server of a stored account.
    Q_PROPERTY(bool isReconnecting READ isReconnecting NOTIFY isReconnectingChanged)

public:
    // What a save or a sign-in hands its caller after storing the account: the account as stored
    // (for a replaced account, the stored one with its own id). Runs on the main thread, also
    // when the model has gone meanwhile.
    using Completion = std::function<void(const EmailAccount& stored)>;

    // Where the Google sign-in goes; tests point it at their own servers.
    struct GoogleSignIn {
        // Makes the browser sign-in; null: Google's configuration, the shared HTTP client and
        // the services' browser.
        std::function<std::shared_ptr<GoogleOAuth2Manager>()> makeManager;
        // Null: the shared HTTP client.
        HttpClient* http = nullptr;
        // Empty: the information key "GoogleUserInfoEndpoint".
        std::string userInfoURL;
        // Empty: the host of the Gmail preset, port 993.
        std::string imapHost;
        std::uint16_t imapPort = 993;
    };

    static constexpr std::string_view kUserInfoEndpointInfoKey = "GoogleUserInfoEndpoint";

    explicit AccountSetupModel(QObject* parent = nullptr);
    explicit AccountSetupModel(AppServices& services, QObject* parent = nullptr);
    ~AccountSetupModel() override;

    QString email() const { return email_; }
    void setEmail(const QString& email);
    QString password() const { return password_; }
    void setPassword(const QString& password);
    bool isSaving() const { return isSaving_; }
    bool connectionSucceeded() const { return connectionSucceeded_; }
    QString errorMessage() const { return errorMessage_.value_or(QString()); }
    bool hasErrorMessage() const { return errorMessage_.has_value(); }
    bool isSigningIn() const { return isSigningIn_; }
    bool showManualSettings() const { return showManualSettings_; }
    void setShowManualSettings(bool show);
    QString manualHost() const { return manualHost_; }
    void setManualHost(const QString& host);
    QString manualPort() const { return manualPort_; }
    void setManualPort(const QString& port);
    QString manualUsername() const { return manualUsername_; }
    void setManualUsername(const QString& username);
    QString manualHostError() const { return manualHostError_; }
    QString manualPortError() const { return manualPortError_; }
    bool replacesExistingAccount() const { return replacesExisting_; }
    void setReplacesExistingAccount(bool replace);
    bool isReconnecting() const { return reconnecting_; }
    // The credentials of the last Google sign-in (cleared by emailDidChange).
    const std::optional<IMAPCredentials>& oauthCredentials() const { return oauthCredentials_; }
    bool hasActiveOAuthManager() const { return activeOAuthManager_ != nullptr; }

    // The manual host as typed while the manual fields are shown, else the preset's host.
    std::string effectiveHost() const;
    // The manual port as a decimal number (993 when it is not one from 0 to 65535) while the
    // manual fields are shown, else the preset's port.
    std::uint16_t effectivePort() const;
    // The user name a new account signs in with: the manual user name, trimmed, while the manual
    // fields are shown and it is not empty; else the address. A reconnect signs in with the user
    // name stored with the account's credentials instead (the address when none can be read).
    std::string effectiveUsername() const;
    QString effectiveHostText() const { return QString::fromStdString(effectiveHost()); }
    int effectivePortNumber() const { return effectivePort(); }

    bool isEmailValid() const;
    bool isKnownProvider() const;
    QString guideProviderName() const;
    QString guideURL() const;
    QStringList guideSteps() const;
    QString guidePasswordType() const;
    QString guideNote() const;

    void setGoogleSignIn(GoogleSignIn options) { google_ = std::move(options); }

    // Clears the error and any Google credentials, then shows the manual server fields filled
    // from the presets for an address with a dotted domain that no preset knows, and hides them
    // otherwise (what they hold is kept). Call on every edit of the address.
    Q_INVOKABLE void emailDidChange();
    // Fills the manual fields from the presets and shows them.
    Q_INVOKABLE void showDetectedManualSettings();

    // Tests the login on the effective server with the effective user name, then stores the
    // account and its credentials (the user name among them).
    // Does nothing while a save runs. A typed server that is not a host name or IP address, or
    // a port outside 1 to 65535, sets manualHostError / manualPortError and tries nothing.
    // Success: connectionSucceeded, the password cleared, then `completion`. Failure:
    // "Connection failed: " and the error's description, and the manual fields opened with the
    // server that was tried when they were hidden.
    void saveAccount(AccountManager& accountManager, Completion completion);
    // saveAccount with the services' account store; accountSaved() is the completion.
    Q_INVOKABLE void saveAccount();

    // Signs in with Google in the browser, learns the address, tests the XOAUTH2 login and adds
    // or updates the account. No screen offers it; it is kept for a control that may.
    void signInWithGoogle(AccountManager& accountManager, Completion completion);
    Q_INVOKABLE void signInWithGoogle();
    Q_INVOKABLE void cancelGoogleSignIn();

    // Fixes the flow on the stored password account `accountId` (its address and server) so
    // that a save replaces its credentials. False when there is no such account.
    Q_INVOKABLE bool prepareReconnect(const QString& accountId);

    // Opens the current guide's page in the browser (nothing when it has none).
    Q_INVOKABLE void openGuidePage();
    Q_INVOKABLE void clearPassword();

    // The text shown for a failed Google sign-in.
    static std::string signInErrorMessage(const std::exception& error);
    // A typed IMAP host: a host name (letters, digits, "-", "_" in dot-separated labels) or an
    // IPv4 or IPv6 literal; no spaces or control characters.
    static bool isValidHost(std::string_view host);
    // A typed port: empty (the placeholder's 993) or decimal digits from 1 to 65535.
    static bool isValidPortText(std::string_view port);

signals:
    void emailChanged();
    void passwordChanged();
    void isSavingChanged();
    void connectionSucceededChanged();
    void errorMessageChanged();
    void isSigningInChanged();
    void showManualSettingsChanged();
    void manualHostChanged();
    void manualPortChanged();
    void manualUsernameChanged();
    void manualHostErrorChanged();
    void manualPortErrorChanged();
    void serverChanged();
    void replacesExistingAccountChanged();
    void isReconnectingChanged();
    // The completion of the QML save and sign-in: the stored account's id.
    void accountSaved(const QString& accountId);

protected:
    void attached() override {}

private:
    AppServices& requireServices() const;
    void setIsSaving(bool saving);
    void setIsSigningIn(bool signingIn);
    void setErrorMessage(std::optional<QString> message);
    void setManualHostError(const QString& error);
    void setManualPortError(const QString& error);
    void setConnectionSucceeded();
    void fillManualSettings(const std::string& host, std::uint16_t port);
    void finishSave(const EmailAccount& stored);
    void failSave(const std::string& description, const std::string& triedHost, std::uint16_t triedPort);
    void finishSignIn(const EmailAccount& stored, const IMAPCredentials& credentials);
    void failSignIn(const std::exception_ptr& error);
    // Runs `fn` on the main thread with this model, when it still exists.
    void postToModel(std::function<void(AccountSetupModel&)> fn);
    Completion completionForSignal();

    GoogleSignIn google_;

    QString email_;
    QString password_;
    bool isSaving_ = false;
    bool connectionSucceeded_ = false;
    std::optional<QString> errorMessage_;
    std::optional<IMAPCredentials> oauthCredentials_;
    bool isSigningIn_ = false;
    std::shared_ptr<GoogleOAuth2Manager> activeOAuthManager_;
    std::shared_ptr<std::stop_source> signInStop_;
    bool showManualSettings_ = false;
    QString manualHost_;
    QString manualPort_ = QStringLiteral("993");
    QString manualUsername_;
    QString manualHostError_;
    QString manualPortError_;
    bool replacesExisting_ = false;
    bool reconnecting_ = false;
    std::optional<EmailAccount> reconnectAccount_;
};

}  // namespace vt
