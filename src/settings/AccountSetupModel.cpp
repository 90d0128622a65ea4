/*
 * Backs the account form: it collects an address, a password and a server, proves them by a real
 * IMAP login and then stores the account. The password path runs through saveAccount(), the Google
 * path through signInWithGoogle(). Both gather their inputs first, do the network work in a task
 * and post the outcome to the main thread, where a finish or fail method changes the members. The
 * model may be gone by then, so posted code reaches it through a QPointer. prepareReconnect()
 * turns the same form to an existing password account, whose stored server then overrides detected
 * and typed ones.
 */
#include "settings/AccountSetupModel.h"

#include "accounts/AccountManager.h"
#include "accounts/DecodingError.h"
#include "accounts/GoogleOAuth2Manager.h"
#include "accounts/IMAPSettings.h"
#include "accounts/KeychainError.h"
#include "accounts/OAuth2Config.h"
#include "accounts/OAuth2Error.h"
#include "app/AppServices.h"
#include "platform/CancellationError.h"
#include "platform/HttpClient.h"
#include "platform/InfoKeys.h"
#include "platform/MainThread.h"
#include "platform/TaskRunner.h"
#include "records/AnalyticsManager.h"
#include "settings/AppPasswordGuide.h"
#include "triage/IMAPClient.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace vt {

namespace {

// Stands in for an empty or unreadable port field, and is the port of a Google sign-in without a
// host override.
constexpr std::uint16_t kDefaultPort = 993;
constexpr const char* kDefaultUserInfoEndpoint = "https://www.googleapis.com/oauth2/v2/userinfo";

std::string utf8(const QString& text) { return text.toStdString(); }

std::string domainAfterLastAt(const std::string& email) {
    auto at = email.rfind('@');
    return at == std::string::npos ? std::string() : email.substr(at + 1);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The address Google's user-info endpoint gives for an access token.
std::string fetchGoogleUserEmail(HttpClient& http, const std::string& url, const std::string& accessToken,
                                 std::stop_token stop) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + accessToken}};
    request.timeoutSeconds = 60;
    HttpResponse response = http.send(request, std::move(stop));
    if (response.status != 200) throw OAuth2Error::invalidResponse();
    // The false argument turns parse exceptions off: bad JSON comes back as a discarded value,
    // which the next line reports as a decoding error.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw DecodingError::dataCorrupted("user info is not a JSON object");
    auto it = body.find("email");
    // A null email counts as missing; one of another type is a mismatch.
    if (it == body.end() || it->is_null()) throw DecodingError::keyNotFound("email");
    if (!it->is_string()) throw DecodingError::typeMismatch("email", "String");
    return it->get<std::string>();
}

// The new password with the user name stored for the account `id`. A secret that is gone or
// unreadable, or one of another kind, leaves the address (as `credentials` has it); a keyring
// that cannot be read fails the reconnect, which would otherwise sign in under another name.
IMAPCredentials withStoredUsername(AccountManager& accountManager, const UUID& id, IMAPCredentials credentials,
                                   std::stop_token stop) {
    // Points into the local `credentials`, so a name written through it is part of the value
    // returned. Credentials of another kind give null and go back unchanged.
    auto* typed = std::get_if<IMAPCredentials::Password>(&credentials.value);
    if (!typed) return credentials;
    try {
        const IMAPCredentials stored = accountManager.credentials(id, std::move(stop));
        if (const auto* password = stored.asPassword(); password && !password->username.empty())
            typed->username = password->username;
    } catch (const KeychainError& e) {
        if (e.kind() != KeychainError::Kind::itemNotFound && e.kind() != KeychainError::Kind::decodingFailed) throw;
    }
    return credentials;
}

// Rethrows the stored error to sort it by type. A cancel can arrive in two forms: as an
// authorizationFailed whose text contains "cancelled", or as a CancellationError.
bool isCancelledSignIn(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OAuth2Error& e) {
        return e.kind() == OAuth2Error::Kind::authorizationFailed && contains(e.payload(), "cancelled");
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

AccountSetupModel::AccountSetupModel(QObject* parent) : AppViewModel(parent) {}

AccountSetupModel::AccountSetupModel(AppServices& services, QObject* parent) : AppViewModel(services, parent) {
    attach(services);
}

AccountSetupModel::~AccountSetupModel() = default;

// The model can be built before it has its services, so methods that need them come through here
// and get a clear error instead of a null dereference.
AppServices& AccountSetupModel::requireServices() const {
    if (!services()) throw std::logic_error("AccountSetupModel: the app handle was not set");
    return *services();
}

void AccountSetupModel::setEmail(const QString& email) {
    if (email_ == email) return;
    email_ = email;
    emit emailChanged();
    // The server is detected from the address, so it may have changed with it.
    emit serverChanged();
}

void AccountSetupModel::setPassword(const QString& password) {
    if (password_ == password) return;
    password_ = password;
    emit passwordChanged();
}

void AccountSetupModel::setShowManualSettings(bool show) {
    if (showManualSettings_ == show) return;
    showManualSettings_ = show;
    emit showManualSettingsChanged();
    emit serverChanged();
}

void AccountSetupModel::setManualHost(const QString& host) {
    if (manualHost_ == host) return;
    manualHost_ = host;
    // The old error was about the old text; it goes away on an edit, and the next save checks
    // again.
    setManualHostError({});
    emit manualHostChanged();
    emit serverChanged();
}

void AccountSetupModel::setManualPort(const QString& port) {
    if (manualPort_ == port) return;
    manualPort_ = port;
    setManualPortError({});
    emit manualPortChanged();
    emit serverChanged();
}

void AccountSetupModel::setManualUsername(const QString& username) {
    if (manualUsername_ == username) return;
    manualUsername_ = username;
    emit manualUsernameChanged();
}

void AccountSetupModel::setReplacesExistingAccount(bool replace) {
    if (replacesExisting_ == replace) return;
    replacesExisting_ = replace;
    emit replacesExistingAccountChanged();
}

void AccountSetupModel::setIsSaving(bool saving) {
    if (isSaving_ == saving) return;
    isSaving_ = saving;
    emit isSavingChanged();
}

void AccountSetupModel::setIsSigningIn(bool signingIn) {
    if (isSigningIn_ == signingIn) return;
    isSigningIn_ = signingIn;
    emit isSigningInChanged();
}

void AccountSetupModel::setErrorMessage(std::optional<QString> message) {
    if (errorMessage_ == message) return;
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void AccountSetupModel::setManualHostError(const QString& error) {
    if (manualHostError_ == error) return;
    manualHostError_ = error;
    emit manualHostErrorChanged();
}

void AccountSetupModel::setManualPortError(const QString& error) {
    if (manualPortError_ == error) return;
    manualPortError_ = error;
    emit manualPortErrorChanged();
}

void AccountSetupModel::setConnectionSucceeded() {
    if (connectionSucceeded_) return;
    connectionSucceeded_ = true;
    emit connectionSucceededChanged();
}

// The stored account of a reconnect comes first, then the typed host if the manual settings are
// open, then detection from the address. effectivePort() follows the same order, so host and port
// come from the same source.
std::string AccountSetupModel::effectiveHost() const {
    if (reconnectAccount_) return reconnectAccount_->imapHost;
    if (showManualSettings_) return utf8(manualHost_);
    return detectIMAPSettings(utf8(email_)).host;
}

std::string AccountSetupModel::effectiveUsername() const {
    // A reconnect skips the typed name; withStoredUsername() puts in the stored one later, inside
    // the save task.
    if (showManualSettings_ && !reconnectAccount_) {
        // A name made of spaces trims to nothing and falls back to the address.
        std::string typed = utf8(manualUsername_.trimmed());
        if (!typed.empty()) return typed;
    }
    return utf8(email_);
}

std::uint16_t AccountSetupModel::effectivePort() const {
    if (reconnectAccount_) return reconnectAccount_->imapPort;
    if (!showManualSettings_) return detectIMAPSettings(utf8(email_)).port;
    // The standard integer parse: an optional sign, then digits only.
    std::string text = utf8(manualPort_);
    // The view points into `text`, which must stay alive and unchanged while it is parsed.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars takes no sign for an unsigned value, which is why one sign is removed above. A
    // second one still fails: "+-5" gives the default port.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be read and the value must fit 16 bits before the cast below: "143"
    // gives 143, while "", "99x" and "70000" give 993. Without the range test 70000 would wrap to
    // 4464.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return kDefaultPort;
    if (negative && value != 0) return kDefaultPort;
    return static_cast<std::uint16_t>(value);
}

bool AccountSetupModel::isEmailValid() const {
    std::string email = utf8(email_);
    return email.find('@') != std::string::npos && domainAfterLastAt(email).find('.') != std::string::npos;
}

bool AccountSetupModel::isKnownProvider() const { return detectIMAPSettings(utf8(email_)).isKnownProvider; }

QString AccountSetupModel::guideProviderName() const {
    return QString::fromStdString(AppPasswordGuide::guideForEmail(utf8(email_)).providerName);
}

QString AccountSetupModel::guideURL() const {
    return QString::fromStdString(AppPasswordGuide::guideForEmail(utf8(email_)).appPasswordURL);
}

QStringList AccountSetupModel::guideSteps() const {
    QStringList steps;
    for (auto& step : AppPasswordGuide::guideForEmail(utf8(email_)).steps) steps.push_back(QString::fromStdString(step));
    return steps;
}

QString AccountSetupModel::guidePasswordType() const {
    return QString::fromUtf8(rawValue(AppPasswordGuide::guideForEmail(utf8(email_)).passwordType));
}

// The optional becomes a plain string, in which empty means there is no note.
QString AccountSetupModel::guideNote() const {
    auto note = AppPasswordGuide::guideForEmail(utf8(email_)).note;
    return note ? QString::fromStdString(*note) : QString();
}

// Host and port go in before the fields are shown, so the form opens already filled. Going through
// the setters also clears a field's old error when its text changes.
void AccountSetupModel::fillManualSettings(const std::string& host, std::uint16_t port) {
    setManualHost(QString::fromStdString(host));
    setManualPort(QString::number(port));
    setShowManualSettings(true);
}

// setEmail() does not call this. Code that puts in a different address and wants the form to
// follow it must call both, as prepareReconnect() does.
void AccountSetupModel::emailDidChange() {
    // Tokens from an earlier Google sign-in belong to the old address. If they were kept,
    // saveAccount() would use them in place of the typed password.
    oauthCredentials_.reset();
    setErrorMessage(std::nullopt);
    std::string email = utf8(email_);
    std::string domain = email.find('@') == std::string::npos ? std::string() : domainAfterLastAt(email);
    // A half-typed "me@exam" has no dot yet and closes the manual settings. Once the domain is
    // complete and its provider is not known, they open with the detected host and port for the
    // user to correct.
    if (domain.find('.') != std::string::npos) {
        IMAPSettings detected = detectIMAPSettings(email);
        if (!detected.isKnownProvider) {
            fillManualSettings(detected.host, detected.port);
            return;
        }
    }
    setShowManualSettings(false);
}

void AccountSetupModel::showDetectedManualSettings() {
    IMAPSettings detected = detectIMAPSettings(utf8(email_));
    fillManualSettings(detected.host, detected.port);
}

bool AccountSetupModel::isValidHost(std::string_view host) {
    // A DNS name in text form has at most 253 characters, and each of its labels, checked below,
    // at most 63.
    if (host.empty() || host.size() > 253) return false;
    std::string text(host);
    in6_addr v6{};
    // No host name contains a colon, so such a text has to be a bare IPv6 literal like "::1".
    // "mail.example.org:993" and the bracketed "[::1]" are refused here.
    if (text.find(':') != std::string::npos) return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    // Dot-separated labels of letters, digits, "-" and "_", none empty (a final dot is allowed),
    // none beginning or ending with "-". Digits-only names are IPv4 literals and must read as one.
    std::string_view rest = host;
    // back() needs a non-empty view, which the first test of the method ensures. The next line
    // catches a lone ".", which is empty after this one.
    if (rest.back() == '.') rest.remove_suffix(1);
    if (rest.empty()) return false;
    bool allDigitsAndDots = true;
    std::size_t start = 0;
    // The "<=" gives an empty label after a last dot its turn. "a.." loses one dot above and
    // becomes "a."; after the label "a", start is 2, equal to the size, and the empty label found
    // there is refused.
    while (start <= rest.size()) {
        std::size_t end = rest.find('.', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view label = rest.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            // Plain ranges do not depend on the locale, and the bytes of non-ASCII letters fall
            // outside them, so an international name passes only in its ASCII form.
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
            if (c < '0' || c > '9') allDigitsAndDots = false;
        }
        start = end + 1;
    }
    if (allDigitsAndDots) {
        in_addr v4{};
        return ::inet_pton(AF_INET, std::string(rest).c_str(), &v4) == 1;
    }
    return true;
}

bool AccountSetupModel::isValidPortText(std::string_view port) {
    // An empty field is allowed because effectivePort() then gives 993.
    if (port.empty()) return true;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must end where the text ends and lie in range: "0", "993 " and "65536" fail. One
    // too large for `unsigned` shows up in ec.
    return ec == std::errc() && end == port.data() + port.size() && port.front() != '+' && value >= 1 &&
           value <= 65535;
}

void AccountSetupModel::postToModel(std::function<void(AccountSetupModel&)> fn) {
    QPointer<AccountSetupModel> self(this);
    // The pointer is tested when the function runs and not when it is posted, so a model deleted
    // in between is skipped.
    requireServices().mainThread().post([self, fn = std::move(fn)] {
        if (self) fn(*self);
    });
}

// The completion of the overloads without arguments: it turns the stored account into the
// accountSaved signal. It holds a guarded pointer, since it can be called after the form has
// closed.
AccountSetupModel::Completion AccountSetupModel::completionForSignal() {
    QPointer<AccountSetupModel> self(this);
    return [self](const EmailAccount& stored) {
        if (self) emit self->accountSaved(QString::fromStdString(stored.id.string()));
    };
}

void AccountSetupModel::saveAccount() { saveAccount(requireServices().accountManager(), completionForSignal()); }

void AccountSetupModel::saveAccount(AccountManager& accountManager, Completion completion) {
    // A second press during a running save does nothing; finishSave() and failSave() lower the
    // flag again.
    if (isSaving_) return;
    // The two text fields are checked only when they are the source of the server. A detected
    // server and that of a reconnect do not come from them.
    if (showManualSettings_ && !reconnectAccount_) {
        bool hostOK = isValidHost(utf8(manualHost_));
        bool portOK = isValidPortText(utf8(manualPort_));
        // Both errors are set before the return, so both fields can show one at the same time. An
        // empty string clears the error of a field that is now right.
        setManualHostError(hostOK ? QString() : QStringLiteral("Enter a host name or an IP address."));
        setManualPortError(portOK ? QString() : QStringLiteral("Enter a port number from 1 to 65535."));
        if (!hostOK || !portOK) return;
    }
    setIsSaving(true);
    setErrorMessage(std::nullopt);

    // From here on the save works with copies: edits made to the form during the login do not
    // change what is stored.
    const std::string email = utf8(email_);
    EmailAccount account;
    account.id = UUID::random();
    account.provider = reconnectAccount_ ? reconnectAccount_->provider : detectIMAPSettings(email).provider;
    account.email = email;
    account.imapHost = effectiveHost();
    account.imapPort = effectivePort();
    account.useSSL = true;
    account.isEnabled = true;
    account.authType = AuthType::password;
    IMAPCredentials credentials =
        oauthCredentials_ ? *oauthCredentials_ : IMAPCredentials::password(effectiveUsername(), utf8(password_));
    const bool replace = replacesExisting_;
    // A reconnect signs in as the account did: its user name is kept with its credentials.
    const std::optional<UUID> reconnecting =
        reconnectAccount_ && !oauthCredentials_ ? std::optional<UUID>(reconnectAccount_->id) : std::nullopt;

    // The worker carries this pointer without using it; it is tested and followed in the posted
    // functions, on the main thread where the model lives.
    QPointer<AccountSetupModel> self(this);
    MainThread& mainThread = requireServices().mainThread();
    // The task holds the account manager and the main thread's queue by reference, so both must
    // outlive it. It is `mutable` because it may replace its own copy of the credentials.
    requireServices().tasks().start(
        "account setup", [self, &mainThread, &accountManager, account, credentials, replace, reconnecting,
                          completion = std::move(completion)](std::stop_token stop) mutable {
            try {
                // Comes before the login, so the name that is tried is the one that gets stored.
                if (reconnecting) credentials = withStoredUsername(accountManager, *reconnecting, std::move(credentials), stop);
                IMAPClient client(account.imapHost, account.imapPort);
                // The login is the real test of the form. If it throws, control goes to the
                // handler below and nothing is stored.
                client.connect(credentials, stop);
                client.disconnect();
                // Starts as a copy because addAccount() is called without a result; with `replace`
                // it becomes what addOrUpdateAccount() returns.
                EmailAccount stored = account;
                if (replace)
                    stored = accountManager.addOrUpdateAccount(account, credentials, stop);
                else
                    accountManager.addAccount(account, credentials, stop);
                // The completion runs even if the form was closed meanwhile, as the account is
                // stored by then. If the form is still there, it comes second, when the saving
                // flag is already down.
                mainThread.post([self, stored, completion] {
                    if (self) self->finishSave(stored);
                    if (completion) completion(stored);
                });
            } catch (const std::exception& e) {
                // The text is taken here because the posted function runs later, when `e` may no
                // longer exist.
                std::string description = localizedDescriptionOf(e);
                mainThread.post([self, description, host = account.imapHost, port = account.imapPort] {
                    if (self) self->failSave(description, host, port);
                });
            }
        });
}

void AccountSetupModel::finishSave(const EmailAccount&) {
    setConnectionSucceeded();
    // After a success the form does not keep the password. After a failure it stays, so the user
    // can try again without typing it.
    clearPassword();
    setIsSaving(false);
}

void AccountSetupModel::failSave(const std::string& description, const std::string& triedHost,
                                 std::uint16_t triedPort) {
    // The mail library's own text for an unreachable server already begins with these words;
    // they are not said twice.
    const QString prefix = QStringLiteral("Connection failed: ");
    const QString text = QString::fromStdString(description);
    setErrorMessage(text.startsWith(prefix) ? text : prefix + text);
    // Shows the server that was tried, so the user can correct it. Fields that are already open
    // keep what was typed, and a reconnect keeps its stored server.
    if (!showManualSettings_ && !reconnectAccount_) fillManualSettings(triedHost, triedPort);
    setIsSaving(false);
}

void AccountSetupModel::signInWithGoogle() { signInWithGoogle(requireServices().accountManager(), completionForSignal()); }

void AccountSetupModel::signInWithGoogle(AccountManager& accountManager, Completion completion) {
    setIsSigningIn(true);
    setErrorMessage(std::nullopt);

    AppServices& services = requireServices();
    std::shared_ptr<GoogleOAuth2Manager> manager =
        google_.makeManager ? google_.makeManager()
                            : std::make_shared<GoogleOAuth2Manager>(OAuth2Config::google(), HttpClient::shared(),
                                                                    services.webPageOpener(),
                                                                    GoogleOAuth2Manager::Options{});
    // Manager and stop source are shared by model and task. The members serve
    // cancelGoogleSignIn(); the task's copies keep both objects alive after it resets the members.
    activeOAuthManager_ = manager;
    // Cancelling also stops a sign-in that has not opened its loopback server yet.
    auto cancel = std::make_shared<std::stop_source>();
    signInStop_ = cancel;

    HttpClient& http = google_.http ? *google_.http : HttpClient::shared();
    // Tried in turn: the override, the app's info value, the built-in endpoint.
    std::string userInfoURL = google_.userInfoURL;
    if (userInfoURL.empty()) userInfoURL = infoValue(kUserInfoEndpointInfoKey);
    if (userInfoURL.empty()) userInfoURL = kDefaultUserInfoEndpoint;
    std::string imapHost = google_.imapHost.empty() ? detectIMAPSettings("gmail.com").host : google_.imapHost;
    // A port override counts only together with a host override.
    std::uint16_t imapPort = google_.imapHost.empty() ? kDefaultPort : google_.imapPort;

    QPointer<AccountSetupModel> self(this);
    MainThread& mainThread = services.mainThread();
    services.tasks().start(
        "Google sign-in", [self, &mainThread, &accountManager, &http, manager, cancel, userInfoURL, imapHost, imapPort,
                           completion = std::move(completion)](std::stop_token runnerStop) {
            // Joins two ways to stop: a stop from the task runner is passed on to `cancel`, whose
            // token the calls below receive. If the runner was stopped already, the callback runs
            // at once.
            std::stop_callback forward(runnerStop, [cancel] { cancel->request_stop(); });
            std::stop_token stop = cancel->get_token();
            try {
                IMAPCredentials signedIn = manager->authorize(stop);
                const auto* tokens = signedIn.asOAuth2();
                if (!tokens) throw OAuth2Error::invalidResponse();
                std::string email = fetchGoogleUserEmail(http, userInfoURL, tokens->accessToken, stop);
                // The login name is the address, known only after the user-info request, so the
                // tokens are packed again together with it.
                IMAPCredentials credentials =
                    IMAPCredentials::oauth2(email, tokens->accessToken, tokens->refreshToken, tokens->expiresAt);
                IMAPClient client(imapHost, imapPort);
                client.connect(credentials, stop);
                client.disconnect();

                EmailAccount account;
                account.id = UUID::random();
                account.provider = EmailProvider::gmail;
                account.email = email;
                account.imapHost = imapHost;
                account.imapPort = imapPort;
                account.useSSL = true;
                account.isEnabled = true;
                account.authType = AuthType::oauth2;
                // Unlike saveAccount(), this path does not depend on replacesExisting_.
                EmailAccount stored = accountManager.addOrUpdateAccount(account, credentials, stop);
                mainThread.post([self, stored, credentials, completion] {
                    if (self) self->finishSignIn(stored, credentials);
                    if (completion) completion(stored);
                });
            } catch (...) {
                // The pointer keeps the exception object alive, so failSignIn() can rethrow it on
                // the main thread with its type intact.
                std::exception_ptr error = std::current_exception();
                mainThread.post([self, error] {
                    if (self) self->failSignIn(error);
                });
            }
        });
}

void AccountSetupModel::finishSignIn(const EmailAccount& stored, const IMAPCredentials& credentials) {
    setEmail(QString::fromStdString(stored.email));
    oauthCredentials_ = credentials;
    setConnectionSucceeded();
    // The attempt is over; with both members gone a later cancelGoogleSignIn() has nothing to
    // stop.
    activeOAuthManager_.reset();
    signInStop_.reset();
    setIsSigningIn(false);
    AnalyticsManager& analytics = requireServices().analytics();
    // Tracking gets a task of its own that uses the analytics object and not the model, so it may
    // outlast the form. The analytics object must outlive the task.
    requireServices().tasks().start("oauth_attempt", [&analytics](std::stop_token stop) {
        analytics.track("oauth_attempt", AnyCodableValue::Map{{"outcome", AnyCodableValue("success")}}, stop);
    });
}

void AccountSetupModel::failSignIn(const std::exception_ptr& error) {
    activeOAuthManager_.reset();
    signInStop_.reset();
    setIsSigningIn(false);
    AnalyticsManager& analytics = requireServices().analytics();
    // A cancel is the user's own choice: it is counted, but no error is shown.
    if (isCancelledSignIn(error)) {
        requireServices().tasks().start("oauth_attempt", [&analytics](std::stop_token stop) {
            analytics.track("oauth_attempt", AnyCodableValue::Map{{"outcome", AnyCodableValue("cancelled")}}, stop);
        });
        return;
    }
    std::string message, description;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = signInErrorMessage(e);
        description = localizedDescriptionOf(e);
    } catch (...) {
        // For a thrown value that is not a std::exception and so has no text to offer.
        message = "Google sign-in failed: unknown error";
        description = "unknown error";
    }
    requireServices().tasks().start("oauth_attempt", [&analytics, description](std::stop_token stop) {
        analytics.trackOAuthAttempt("failed", description, stop);
    });
    setErrorMessage(QString::fromStdString(message));
}

// Stops a sign-in at whichever stage it is: the loopback server if one is waiting for the browser,
// and the other steps through the stop token. The flag goes down here, without waiting for the
// task to end.
void AccountSetupModel::cancelGoogleSignIn() {
    if (activeOAuthManager_) {
        if (auto server = activeOAuthManager_->activeServer()) {
            server->stop();
            activeOAuthManager_->clearActiveServer();
        }
    }
    if (signInStop_) signInStop_->request_stop();
    activeOAuthManager_.reset();
    signInStop_.reset();
    setIsSigningIn(false);
}

std::string AccountSetupModel::signInErrorMessage(const std::exception& error) {
    // The error arrives as its base type. One that is not an OAuth2Error, such as a failed IMAP
    // login, gets the general text at the end.
    if (auto* oauth = dynamic_cast<const OAuth2Error*>(&error)) {
        const std::string& text = oauth->payload();
        switch (oauth->kind()) {
            case OAuth2Error::Kind::authorizationFailed:
                // access_denied is the OAuth code for a refused consent, and the user can act on
                // it, so it gets a text of its own instead of the raw payload.
                if (contains(text, "access_denied"))
                    return "You denied access. Vellumtide needs full email permissions (\"See, compose, send and "
                           "permanently delete all your Gmail\") to monitor and archive emails. Please try again and "
                           "grant the required permissions.";
                if (contains(text, "timed out")) return text;
                return "Sign-in failed: " + text;
            case OAuth2Error::Kind::tokenExchangeFailed: return "Could not complete sign-in. Please try again.";
            case OAuth2Error::Kind::refreshFailed: return "Session expired. Please sign in again.";
            case OAuth2Error::Kind::refreshUnavailable: return "Google could not renew the sign-in just now. Please try again.";
            case OAuth2Error::Kind::invalidResponse: return "Unexpected response from Google. Please try again.";
            case OAuth2Error::Kind::missingRefreshToken:
                return "Google did not provide offline access. Please try again.";
        }
    }
    return "Google sign-in failed: " + localizedDescriptionOf(error);
}

// Returns false and leaves the form as it was if the id is malformed, unknown or that of an
// account that does not sign in with a password.
bool AccountSetupModel::prepareReconnect(const QString& accountId) {
    auto id = UUID::parse(utf8(accountId));
    if (!id) return false;
    for (auto& account : requireServices().accountManager().accounts()) {
        if (account.id != *id || account.authType != AuthType::password) continue;
        // Set before the setters below: they emit serverChanged, and a slot that then asks for
        // host and port must already get those of the stored account.
        reconnectAccount_ = account;
        setEmail(QString::fromStdString(account.email));
        emailDidChange();
        // emailDidChange() opens the manual settings for an unknown provider. They are closed
        // again, since the server of a reconnect is not typed.
        setShowManualSettings(false);
        // Makes saveAccount() call addOrUpdateAccount() instead of addAccount().
        setReplacesExistingAccount(true);
        if (!reconnecting_) {
            reconnecting_ = true;
            emit isReconnectingChanged();
        }
        // Sent in any case: if the form already held this address, the setters above may have
        // emitted nothing although the server now comes from the account.
        emit serverChanged();
        return true;
    }
    return false;
}

void AccountSetupModel::openGuidePage() {
    std::string url = AppPasswordGuide::guideForEmail(utf8(email_)).appPasswordURL;
    if (url.empty()) return;
    WebPageOpener open = requireServices().webPageOpener();
    // The task gets copies of the opener and the address, so it does not depend on the model.
    requireServices().tasks().start("open guide page", [open, url](std::stop_token) { open(url); });
}

void AccountSetupModel::clearPassword() { setPassword(QString()); }

}  // namespace vt
