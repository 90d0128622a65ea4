/*
 * Surrounds one triage agent with fakes and real local services, and lets a test steer it from
 * outside. The constructor sets up servers, certificates, defaults and logs; the first agent()
 * call wires them into an EmailTriageAgent. From then on the agent's waits go through the fake
 * sleeper and its callbacks through the shell doubles. Its events are taken off the stream by
 * awaitEvent() and drainEvents(), which file them in history_. Monitoring state is read by a
 * blocking hop to the main-thread loop.
 */
#include "EngineHarness.h"

#include "platform/Defaults.h"
#include "records/PendingArchiveMoves.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace vt::test {

double FakeSleeper::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

// The wait is recorded and announced before it blocks, so waitForSleeps() can see a held wait. Its
// index in delays_ decides its fate: after holdFrom(2), waits 0 and 1 return at once and wait 2
// blocks; release() then sets releasedBelow_ to 3, which frees wait 2 but holds wait 3 again.
bool FakeSleeper::sleep(double seconds, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const std::size_t index = delays_.size();
    delays_.push_back(seconds);
    cv_.notify_all();
    if (index >= holdFrom_) {
        cv_.wait(lock, stop, [&] { return index < holdFrom_ || index < releasedBelow_; });
        // A stop request ends the wait even when the predicate is false. The cancelled wait stays
        // in delays_, but now_ does not move.
        if (stop.stop_requested()) return false;
    }
    if (stop.stop_requested()) return false;
    now_ += seconds;
    return true;
}

void FakeSleeper::resume() {
    {
        std::lock_guard lock(mutex_);
        // No index reaches the largest size_t, so the first half of the predicate in sleep()
        // becomes true for blocked and future waits alike.
        holdFrom_ = static_cast<std::size_t>(-1);
    }
    cv_.notify_all();
}

std::vector<double> FakeSleeper::delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

bool FakeSleeper::waitForSleeps(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts requested waits, held ones included, since the sleeper was made; false means the
    // timeout passed first.
    return cv_.wait_for(lock, timeout, [&] { return delays_.size() >= count; });
}

void FakeSleeper::holdFrom(std::size_t index) {
    std::lock_guard lock(mutex_);
    // The index counts from the sleeper's first wait, not from this call: with three delays
    // recorded, holdFrom(3) holds the next one.
    holdFrom_ = index;
}

void FakeSleeper::release() {
    {
        std::lock_guard lock(mutex_);
        releasedBelow_ = delays_.size();
    }
    cv_.notify_all();
}

PromptInputs ShellDoubles::loadPreferences() {
    std::lock_guard lock(mutex_);
    ++loads_;
    return PromptInputs{kRules, kSystemPrompt};
}

// The hook is copied under the lock and run after it is released, so it may call archivedCalls()
// or setArchivedHook() without deadlocking on the non-recursive mutex.
void ShellDoubles::onArchived() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++archived_;
        // An unset mainThread counts as off the main thread, and one such call marks the whole
        // run.
        if (!mainThread || !mainThread->isMainThread()) offMain_ = true;
        hook = hook_;
    }
    if (hook) hook();
}

int ShellDoubles::preferenceLoads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

int ShellDoubles::archivedCalls() const {
    std::lock_guard lock(mutex_);
    return archived_;
}

bool ShellDoubles::allArchivedOnMainThread() const {
    std::lock_guard lock(mutex_);
    // Also true when nothing was archived, so check archivedCalls() along with it.
    return !offMain_;
}

void ShellDoubles::setArchivedHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

EngineHarness::EngineHarness(Options options) : options_(std::move(options)), dir_("engine") {
    if (options_.dovecot) {
        server_ = std::make_unique<DovecotServer>(options_.server);
        trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", server_->caCert().string());
    }
    defaults_ = &Defaults::forFile(defaultsFile());
    accountManager_ = std::make_unique<AccountManager>(defaults_);
    processingLog_ = std::make_shared<ProcessingLogManager>();
    // One log file per test process: start every test with an empty one.
    if (auto folder = processingLog_->logDirectoryURL()) {
        // With the error_code overload, a log file that is missing or cannot be removed does not
        // throw.
        std::error_code ignored;
        std::filesystem::remove(*folder / ProcessingLogManager::kFileName, ignored);
        std::filesystem::remove(*folder / PendingArchiveMoves::kFileName, ignored);
    }
    AnalyticsManager::Options analytics;
    analytics.defaults = defaults_;
    analytics_ = std::make_unique<AnalyticsManager>(analytics);
    if (options_.analytics) {
        // SSL_CERT_FILE already names the Dovecot server's CA here, so the analytics service
        // presents that server's certificate. A second CA would take over the variable and
        // displace the first.
        if (server_) {
            analyticsService_ = std::make_unique<HttpsServer>(server_->dir() / "tls" / "server.crt",
                                                               server_->dir() / "tls" / "server.key");
        } else {
            analyticsCA_ = std::make_unique<TestCA>(TestCA::make(dir_ / "analytics-ca"));
            analyticsTrust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", analyticsCA_->caCert.string());
            analyticsService_ = std::make_unique<HttpsServer>(*analyticsCA_);
        }
        // The service's address is known only once it exists, and the variable naming this file is
        // set before initialize() runs.
        writeTextFile(dir_ / "info.json", "{\"AnalyticsServiceURL\": \"" + analyticsService_->baseURL() + "\"}");
        infoFile_ = std::make_unique<ScopedEnv>("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string());
        analytics_->initialize(kAnalyticsClientId, std::string(kAnalyticsClientSecret));
    }
    decisionMaker_ = std::make_shared<ScriptedDecisionMaker>();
    shell_.mainThread = &mainThread_;
}

// Members die in reverse order of declaration, which would end agent_ before analyticsService_,
// hence the explicit stop.
EngineHarness::~EngineHarness() {
    // Handlers may still look at the agent; they end before it does.
    if (analyticsService_) analyticsService_->stop();
    agent_.reset();
}

// References obtained from agent() dangle afterwards. The sleeper, shell counters, decision maker
// and history_ carry over, so their counts span both agents.
void EngineHarness::restartAgent() {
    agent_.reset();
    processingLog_ = std::make_shared<ProcessingLogManager>();
}

EmailTriageAgent& EngineHarness::agent() {
    if (!agent_) {
        EmailTriageAgent::Options options;
        options.mainThread = &mainThread_;
        options.sleeper = &sleeper_;
        options.analytics = analytics_.get();
        options.evalCollector = &collector_;
        options.defaults = defaults_;
        options.now = options_.now;
        options.refreshToken = options_.refresher;
        options.makeClient = options_.makeClient;
        // Without a refresher from the test, any token refresh fails with a recognisable error.
        if (!options.refreshToken)
            options.refreshToken = [](const std::string&, std::stop_token) -> OAuth2TokenResponse {
                throw Error("No token endpoint in this test", "TestTokenEndpoint.unavailable");
            };
        agent_ = std::make_unique<EmailTriageAgent>(
            *accountManager_, decisionMaker_, processingLog_, [this] { return shell_.loadPreferences(); },
            [this] { shell_.onArchived(); }, options);
    }
    return *agent_;
}

EmailAccount EngineHarness::addAccount(const std::string& user, const std::string& password,
                                       std::optional<std::uint32_t> lastProcessedUID, bool enabled) {
    // Needs Options::dovecot, since server_ is null otherwise.
    auto account = addAccountAt("127.0.0.1", server_->port(), user, password, lastProcessedUID);
    if (!enabled) {
        account.isEnabled = false;
        accountManager_->updateAccount(account);
    }
    return account;
}

EmailAccount EngineHarness::addAccountAt(const std::string& host, std::uint16_t port, const std::string& user,
                                         const std::string& password, std::optional<std::uint32_t> lastProcessedUID) {
    EmailAccount account;
    account.id = UUID::random();
    account.provider = EmailProvider::imap;
    account.email = user + "@example.test";
    account.imapHost = host;
    account.imapPort = port;
    account.lastProcessedUID = lastProcessedUID;
    accountManager_->addAccount(account, IMAPCredentials::password(user, password));
    return account;
}

// Rereads the manager's list; the copy addAccount() returned does not follow later changes such as
// a new lastProcessedUID.
std::optional<EmailAccount> EngineHarness::storedAccount(const UUID& id) {
    for (auto& account : accountManager_->accounts())
        if (account.id == id) return account;
    return std::nullopt;
}

// The deadline covers the whole call, not each event. Events that do not match are consumed too,
// so a later await cannot find them; look in history() or count() instead.
std::optional<TriageEvent> EngineHarness::awaitEvent(const std::function<bool(const TriageEvent&)>& match,
                                                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& events = *agent().events();
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so a zero timeout returns without looking at
        // the stream.
        if (left.count() <= 0) return std::nullopt;
        auto event = events.popFor(left);
        if (!event) return std::nullopt;
        history_.push_back(*event);
        if (match(*event)) return event;
    }
}

void EngineHarness::drainEvents() {
    while (auto event = agent().events()->tryPop()) history_.push_back(*event);
}

MonitoringState::Status EngineHarness::statusOf(const UUID& account) {
    auto state = agent().ensureMonitoringState(account);
    MonitoringState::Status status;
    // Capturing the local by reference works because invokeAndWait() returns only after the lambda
    // has run.
    mainThread_.invokeAndWait([&] { status = state->status(); });
    return status;
}

std::optional<std::string> EngineHarness::archiveProblemOf(const UUID& account) {
    auto state = agent().ensureMonitoringState(account);
    std::optional<std::string> problem;
    mainThread_.invokeAndWait([&] { problem = state->archiveProblem(); });
    return problem;
}

bool EngineHarness::archivedStayInInboxOf(const UUID& account) {
    auto state = agent().ensureMonitoringState(account);
    bool stay = false;
    mainThread_.invokeAndWait([&] { stay = state->archivedStayInInbox(); });
    return stay;
}

FileMountedOverItself::FileMountedOverItself(std::filesystem::path file) : file_(std::move(file)) {
    mounted_ = ::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_) return;
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    error_ = ::geteuid() != 0 ? "needs root: mounts the log file over itself"
                              : "cannot mount over the log here: " + std::string(std::strerror(error));
}

FileMountedOverItself::~FileMountedOverItself() { unmount(); }

void FileMountedOverItself::unmount() {
    // MNT_DETACH takes the mount away even while the file is open, where a plain unmount would
    // fail as busy. Clearing mounted_ lets the destructor follow an explicit unmount().
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
    mounted_ = false;
}

std::size_t countLines(const LogCapture& capture, std::string_view fragment) { return countLines(capture.lines(), fragment); }

// Counts lines, not occurrences: a line holding the fragment twice counts once, and an empty
// fragment matches every line.
std::size_t countLines(const std::vector<std::string>& lines, std::string_view fragment) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

}  // namespace vt::test
