/*
 * Builds what the settings views run on from the bottom up: servers and trust, the defaults file,
 * the account store, analytics, and last the services object that points to them. The HTTPS server
 * and the mail agent are made on first request and then kept. Tests store accounts through the
 * account manager, then read back accounts, secrets and the events posted to "/track". Shutdown
 * stops the running work from a second thread, and the destructor calls it too.
 */
#include "SettingsHarness.h"

#include "QtTestSupport.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "records/EvalDatasetCollector.h"
#include "records/ProcessingLogManager.h"

#include <filesystem>
#include <mutex>

namespace vt::test {

// The comma expression calls qtApp() for its effect and stores true. As the first member declared,
// it is initialised before `secrets_`.
SettingsHarness::SettingsHarness(Options options)
    : qtApplicationMade_((qtApp(), true)), options_(std::move(options)), dir_("settings") {
    if (options_.dovecot) {
        server_ = std::make_unique<DovecotServer>(options_.server);
        // OpenSSL takes its default CA file from this variable, so code that loads those defaults
        // accepts the Dovecot certificate.
        trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", server_->caCert().string());
    }
    defaults_ = &Defaults::forFile(dir_ / "defaults.json");
    accountManager_ = std::make_unique<AccountManager>(defaults_);
    mainThread_ = std::make_unique<QtMainThread>();

    AnalyticsManager::Options analytics;
    analytics.defaults = defaults_;
    analytics_ = std::make_unique<AnalyticsManager>(analytics);
    if (options_.analytics) {
        https().route("POST", "/track", [](const HttpsRequest&) { return HttpsResponse::text(200, ""); });
        // The base URL is known only once the server exists, so the info file is written here and
        // named by the variable before initialize() runs.
        writeTextFile(dir_ / "info.json", "{\"AnalyticsServiceURL\": \"" + https().baseURL() + "\"}");
        infoFile_ = std::make_unique<ScopedEnv>("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string());
        analytics_->initialize(kAnalyticsClientId, std::string("sec_settings_test_secret"));
    }

    decisionMaker_ = std::make_shared<ScriptedDecisionMaker>();
    // Parts takes raw pointers and the harness keeps ownership. Members are destroyed in reverse
    // order of declaration, so `app_` and `services_` go before the objects they were given.
    TestAppServices::Parts parts;
    parts.mainThread = mainThread_.get();
    parts.scheduler = &scheduler_;
    parts.accountManager = accountManager_.get();
    parts.analytics = analytics_.get();
    counter_ = std::make_unique<DailyArchiveCounter>(defaults_);
    parts.counter = counter_.get();
    services_ = std::make_unique<TestAppServices>(parts);
    app_ = std::make_unique<AppHandle>(*services_);
}

SettingsHarness::~SettingsHarness() { shutDown(); }

void SettingsHarness::shutDown() {
    if (shutDown_) return;
    // Set before the work starts, so the destructor's call does nothing when a test has already
    // shut down.
    shutDown_ = true;
    // Work still running may wait for the main thread (the agent's status changes).
    runOffMainThread([this] {
        services_->tasks().stopAll();
        services_->accountMonitoring().shutDown();
        // Destroyed here rather than with the other members, because at that point the main thread
        // would be busy in the destructor and process no events.
        agent_.reset();
    });
    if (https_) https_->stop();
}

HttpsServer& SettingsHarness::https() {
    if (!https_) {
        // SSL_CERT_FILE names a single CA file. With Dovecot it already names that server's CA, so
        // its certificate and key are used again; otherwise a CA is made and the variable set to
        // it.
        if (server_) {
            https_ = std::make_unique<HttpsServer>(server_->dir() / "tls" / "server.crt", server_->dir() / "tls" / "server.key");
        } else {
            ownCA_ = std::make_unique<TestCA>(TestCA::make(dir_ / "ca"));
            trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ownCA_->caCert.string());
            https_ = std::make_unique<HttpsServer>(*ownCA_);
        }
    }
    return *https_;
}

EmailTriageAgent& SettingsHarness::agent() {
    if (!agent_) {
        processingLog_ = std::make_shared<ProcessingLogManager>();
        if (auto folder = processingLog_->logDirectoryURL()) {
            std::error_code ignored;
            // Clears a log that an earlier test may have left. The error_code overload keeps a
            // failed removal from throwing.
            std::filesystem::remove(*folder / ProcessingLogManager::kFileName, ignored);
        }
        EmailTriageAgent::Options options;
        options.mainThread = mainThread_.get();
        options.analytics = analytics_.get();
        options.defaults = defaults_;
        // Static, so the harnesses of one program share a collector that outlives a harness made
        // in a test body.
        static EvalDatasetCollector collector;
        options.evalCollector = &collector;
        options.refreshToken = [](const std::string&, std::stop_token) -> OAuth2TokenResponse {
            throw Error("No token endpoint in this test", "TestTokenEndpoint.unavailable");
        };
        agent_ = std::make_unique<EmailTriageAgent>(
            *accountManager_, decisionMaker_, processingLog_,
            [] { return PromptInputs{"Archive newsletters.", "You sort e-mail."}; }, [] {}, options);
        // The services were built before the agent existed, so their pointer to it is filled in
        // now.
        services_->parts_.triageAgent = agent_.get();
    }
    return *agent_;
}

EmailAccount SettingsHarness::addAccount(const std::string& user, const std::string& password, bool enabled,
                                         std::optional<std::uint32_t> lastProcessedUID) {
    EmailAccount account;
    account.id = UUID::random();
    account.provider = EmailProvider::imap;
    account.email = user + "@example.test";
    account.imapHost = "127.0.0.1";
    // Without Dovecot the port falls back to 993, the standard one for IMAP over TLS.
    account.imapPort = server_ ? server_->port() : 993;
    account.isEnabled = enabled;
    account.lastProcessedUID = lastProcessedUID;
    accountManager_->addAccount(account, IMAPCredentials::password(user, password));
    // The caller gets a value of its own; later changes in the store are read with
    // storedAccount().
    return account;
}

EmailAccount SettingsHarness::addAccountAs(const std::string& email, const std::string& user, const std::string& password) {
    EmailAccount account;
    account.id = UUID::random();
    account.email = email;
    account.imapHost = "127.0.0.1";
    // Needs the `dovecot` option: unlike addAccount(), this has no port to fall back on.
    account.imapPort = server_->port();
    accountManager_->addAccount(account, IMAPCredentials::password(user, password));
    return account;
}

std::optional<EmailAccount> SettingsHarness::storedAccount(const UUID& id) const {
    for (auto& account : accountManager_->accounts())
        if (account.id == id) return account;
    return std::nullopt;
}

std::optional<EmailAccount> SettingsHarness::storedAccount(const std::string& email) const {
    for (auto& account : accountManager_->accounts())
        if (account.email == email) return account;
    return std::nullopt;
}

std::optional<std::string> SettingsHarness::secretOf(const UUID& id) const {
    return secrets_.lookupInOtherProcess(std::string(AccountManager::kKeychainService), id.string());
}

std::vector<std::pair<std::string, nlohmann::json>> SettingsHarness::analyticsEvents() const {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    // Tests the member instead of calling https(), which would start a server just to report that
    // it received nothing.
    if (!https_) return events;
    for (auto& request : https_->requests()) {
        if (request.path != "/track") continue;
        // With exceptions turned off, a malformed body gives a discarded value and is skipped on
        // the next line.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded()) continue;
        nlohmann::json own = body["payload"]["properties"];
        // Works on a copy and drops these four, so tests compare only the remaining properties.
        // Erasing a key that the object lacks changes nothing.
        for (const char* global : {"app_version", "build_number", "macos_version", "installation_uuid"}) own.erase(global);
        events.emplace_back(body["payload"]["name"].get<std::string>(), own);
    }
    return events;
}

}  // namespace vt::test
