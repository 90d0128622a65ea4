/*
 * Runs the application's logic against local servers and recording doubles, so that a test can
 * drive a launch and look at what it did. The constructor starts the servers, points the
 * environment at them and then makes the managers; makeDelegate() lends all of these to an
 * AppDelegate, which the harness owns and tears down. The test turns the Qt loop with pump(),
 * while waits and HTTPS answers on other threads can be held by flags under a mutex and let go
 * through condition variables. Results are read back from the shell calls, the logs and the
 * requests received.
 */
#include "LaunchHarness.h"

#include "decision/ModelFiles.h"
#include "fixtures/GgufFile.h"
#include "onboarding/OnboardingStateManager.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace vt::test {

using namespace std::chrono_literals;

namespace {

// What the scripted model answers: the pipeline's JSON, archiving.
const std::string kArchiveAnswer =
    R"({"emailDescription": "a weekly newsletter", "isPersonal": false, "isTimeSensitive": false, )"
    R"("matchedKeepRule": "", "matchedArchiveRule": "newsletters", "shouldArchive": true, )"
    R"("reasoning": "It matches the archive rule."})";

// The items are pasted in as they are, so they must be complete XML elements; an empty string
// gives a valid feed without items.
std::string feedDocument(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:sparkle=\"https://updater.invalid/ns\" "
           "xmlns:vellumtide=\"https://vellumtide.invalid/ns\"><channel><title>Vellumtide</title>" +
           items + "</channel></rss>";
}

}  // namespace

bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
        // The condition is asked once more at the deadline, so something another thread finished
        // since the last look still counts. Even a timeout of zero turns the loop once.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(2ms);
    }
}

void pumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(2ms);
    }
}

// One call from another thread turns allOnMain_ false for good. Without an application object
// there is no main thread to compare with, and the check is skipped.
void RecordingShell::record(std::string what) {
    if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
        allOnMain_ = false;
    calls_.push_back(Call{std::move(what), log_.lines().size()});
}

std::vector<std::string> RecordingShell::names() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.what);
    return out;
}

// Matches by prefix, so arguments after the colon may be left out. "openSettings:" counts that
// call for every tab, while "openSettings" without the colon also counts
// openSettingsUnlessAWindowShows.
std::size_t RecordingShell::count(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& c : calls_)
        if (c.what.rfind(what, 0) == 0) ++n;
    return n;
}

double InstantSleeper::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool InstantSleeper::sleep(double seconds, std::stop_token stop) {
    double now = 0;
    {
        std::unique_lock lock(mutex_);
        // Recorded before the stop is looked at, so delays() also lists waits that were cut short
        // or are still held.
        delays_.push_back(seconds);
        if (stop.stop_requested()) return false;
        if (holdFrom_ && seconds >= *holdFrom_) {
            ++held_;
            // The wait gives up the mutex, so other sleepers, held() and release() go on
            // meanwhile. After holdFrom(60) a wait of 5 passes and moves the clock by 5, while one
            // of 60 stays here. It returns false when the stop came first, and the clock then
            // stays where it was.
            const bool released = holdChanged_.wait(lock, stop, [&] { return !holdFrom_ || seconds < *holdFrom_; });
            --held_;
            if (!released) return false;
        }
        now_ += seconds;
        now = now_;
    }
    // Called without the mutex, so the callback may itself use holdFrom(), release() or delays().
    // It gets the copy of the time made under the lock, since another wait may have moved now_ by
    // then.
    if (onSleep) onSleep(seconds, now);
    return !stop.stop_requested();
}

void InstantSleeper::holdFrom(double seconds) {
    std::lock_guard lock(mutex_);
    holdFrom_ = seconds;
}

void InstantSleeper::release() {
    {
        std::lock_guard lock(mutex_);
        holdFrom_.reset();
    }
    holdChanged_.notify_all();
}

int InstantSleeper::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<double> InstantSleeper::delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

bool SwitchedNetwork::waitUntilSatisfied(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Counted before waiting, and also when the network is already satisfied, so waits() tells
    // that a worker has got this far.
    ++waits_;
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return satisfied_; });
}

void SwitchedNetwork::set(bool satisfied) {
    {
        std::lock_guard lock(mutex_);
        satisfied_ = satisfied;
    }
    cv_.notify_all();
}

int SwitchedNetwork::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

// handlers_ is empty until start() has filled it, so the delegate must have started its monitor
// first. If the handler keeps nothing, the flag is already true when the caller looks at it.
std::shared_ptr<std::atomic<bool>> ManualSleepWake::sleep() {
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The delay's deleter tells when the application has let it go.
    SleepDelay delay(new int(0), [released](void* p) {
        delete static_cast<int*>(p);
        *released = true;
    });
    handlers_.willSleep(std::move(delay));
    return released;
}

LaunchHarness::LaunchHarness(Options options) : options_(std::move(options)) {
    app_ = std::make_unique<QCoreApplication>(argc_, nullptr);
    mainThread_ = std::make_unique<QtMainThread>();
    secrets_ = std::make_unique<SecretService>();
    // Just one of server_ and ca_ exists afterwards. ca() therefore needs dovecot = false, while
    // server(), addAccount(), logins() and openConnectionsToServer() need it true. With Dovecot
    // the HTTPS server shares its certificate, so a single SSL_CERT_FILE covers both.
    if (options_.dovecot) {
        server_ = std::make_unique<DovecotServer>();
        trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", server_->caCert().string());
        https_ = std::make_unique<HttpsServer>(server_->dir() / "tls" / "server.crt", server_->dir() / "tls" / "server.key");
    } else {
        ca_ = std::make_unique<TestCA>(TestCA::make(dir_ / "ca"));
        trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_->caCert.string());
        https_ = std::make_unique<HttpsServer>(*ca_);
    }
    // The addresses contain the port of the running HTTPS server, so that server has to exist
    // before this is put together.
    nlohmann::json info = {
        {"AppcastURL", https_->url("/appcast.xml")},
        {"AnalyticsServiceURL", https_->baseURL()},
        {"ModelHostingBaseURL", https_->baseURL() + "/"},
        {"CFBundleVersion", options_.buildVersion},
        {"CFBundleShortVersionString", "1.0"},
        {"ModelQwen7BOwner", "uploader"},
    };
    if (options_.analyticsConfigured) {
        info["AnalyticsClientID"] = "launch-test-client";
        info["AnalyticsClientSecret"] = "sec_0123456789abcdef0123";
    }
    infoKeys_ = info;
    writeTextFile(dir_ / "info.json", info.dump());
    // Set once the file is complete and before the managers below are made.
    info_ = std::make_unique<ScopedEnv>("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string());

    https_->route("GET", "/appcast.xml", [this](const HttpsRequest&) {
        return HttpsResponse::text(200, feedDocument(options_.feedItems), "application/xml");
    });
    https_->route("POST", "/track", [this](const HttpsRequest& request) {
        // A body that does not parse leaves the name empty, and an empty name is never held. A
        // held answer goes out after 30 seconds at the latest, so a forgotten releaseEvent()
        // cannot block the handler forever.
        std::string name;
        try {
            name = nlohmann::json::parse(request.body)["payload"]["name"].get<std::string>();
        } catch (...) {
        }
        std::unique_lock lock(eventMutex_);
        if (!heldEvent_.empty() && name == heldEvent_)
            eventReleased_.wait_for(lock, 30s, [&] { return released_; });
        return HttpsResponse::json(200, "{}");
    });
    if (!options_.realModel) writeTextFile(dir_ / "placeholder.gguf", wholeGgufBytes(64 * 1024));
    // Found or made on first request: the real model costs seconds.
    for (const char* method : {"GET", "HEAD"}) {
        https_->route(method, kModelPath,
                      [this](const HttpsRequest& request) { return HttpsServer::fileResponse(request, offeredModel()); });
        https_->route(method, kOtherModelPath, [this](const HttpsRequest& request) {
            std::unique_lock lock(eventMutex_);
            eventReleased_.wait_for(lock, 30s, [&] { return !otherModelHeld_; });
            // Released before the file is found and read, which can take seconds with the real
            // model; the other handlers need the same mutex.
            lock.unlock();
            return HttpsServer::fileResponse(request, offeredModel());
        });
    }

    accounts_ = std::make_unique<AccountManager>();
    analytics_ = std::make_unique<AnalyticsManager>(AnalyticsManager::Options{});
    versions_ = std::make_unique<VersionManager>(VersionManager::Options{});
}

LaunchHarness::~LaunchHarness() {
    // Held waits and answers are let go first, so that neither shutDown() nor stop() meets a
    // thread still stuck in one of them.
    sleeper_.release();
    releaseEvent();
    releaseOtherModel();
    if (delegate_) delegate_->shutDown();
    // The handlers use eventMutex_ and eventReleased_, which are declared after https_ and would
    // be destroyed before it. The server is stopped while they still exist.
    https_->stop();
    delegate_.reset();
    // The model manager holds a pointer to sleeper_, which is declared after models_ and so would
    // be destroyed first. The delegate, which points to the manager, has to be gone before this.
    models_.reset();
}

AppDelegate& LaunchHarness::makeDelegate() {
    // Made on the first call and kept for later ones, so a second delegate meets the same manager.
    // models() may be used only after makeDelegate().
    if (!models_) {
        ModelDownloadManager::Options options;
        options.sleeper = &sleeper_;
        models_ = std::make_unique<ModelDownloadManager>(options);
    }
    AppDelegate::Options options;
    options.mainThread = mainThread_.get();
    options.scheduler = &scheduler_;
    options.sleeper = &sleeper_;
    options.accountManager = accounts_.get();
    options.modelManager = models_.get();
    options.analytics = analytics_.get();
    options.versionManager = versions_.get();
    // The clocks win when an override is set as well. A null monitor makes the delegate use its
    // own.
    options.sleepWake = ownSleepWakeWithClocks ? nullptr : sleepWakeOverride ? sleepWakeOverride : &manualSleepWake_;
    options.resumeClocks = ownSleepWakeWithClocks;
    options.network = &network_;
    options.updater = &updater_;
    options.openWebPage = [](const std::string&) { return true; };
    // signIn is looked up when the sign-in happens, so a test may set or change it after the
    // delegate is made.
    options.signIn = [this](std::stop_token stop) {
        if (!signIn) throw Error("No sign-in in this test", "Test.noSignIn");
        return signIn(stop);
    };
    delegate_ = std::make_unique<AppDelegate>(shell_, std::move(options));
    return *delegate_;
}

const std::filesystem::path& LaunchHarness::archivingModel() { return scriptedModelFile(kArchiveAnswer); }

std::filesystem::path LaunchHarness::modelFileInContainer() {
    return *sharedContainerDirectory() / "models" / "qwen2.5-3b-instruct-q4_k_m.gguf";
}

std::filesystem::path LaunchHarness::offeredModel() const {
    return options_.realModel ? archivingModel() : dir_ / "placeholder.gguf";
}

void LaunchHarness::installModelFile() {
    std::filesystem::create_directories(modelFileInContainer().parent_path());
    std::filesystem::copy_file(offeredModel(), modelFileInContainer(), std::filesystem::copy_options::overwrite_existing);
}

EmailAccount LaunchHarness::addAccount(const std::string& user, const std::string& password, bool enabled) {
    EmailAccount account = addAccountAt("127.0.0.1", server_->port(), user, password);
    // The account is first stored enabled and then updated, so the store goes through an add and a
    // change.
    if (!enabled) {
        account.isEnabled = false;
        accounts_->updateAccount(account);
    }
    return account;
}

EmailAccount LaunchHarness::addAccountAt(const std::string& host, std::uint16_t port, const std::string& user,
                                         const std::string& password) {
    EmailAccount account;
    // A fresh id each time lets a test add the same user twice as two accounts. The login uses the
    // bare user name; the address with example.test is only the account's email.
    account.id = UUID::random();
    account.provider = EmailProvider::imap;
    account.email = user + "@example.test";
    account.imapHost = host;
    account.imapPort = port;
    accounts_->addAccount(account, IMAPCredentials::password(user, password));
    return account;
}

void LaunchHarness::completeOnboarding() { OnboardingStateManager().setHasCompletedOnboarding(true); }

std::size_t LaunchHarness::logins(const std::string& user) const {
    std::error_code ec;
    if (!std::filesystem::exists(server_->dir() / "dovecot.log", ec)) return 0;
    std::string text = readTextFile(server_->dir() / "dovecot.log");
    // The closing ">" keeps names apart: a search for "ann" does not count the logins of "anna". A
    // log that does not exist yet means no logins.
    std::string needle = "Login: user=<" + user + ">";
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::size_t LaunchHarness::openConnectionsToServer() const {
    std::size_t n = 0;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = remote.rfind(':');
            // State 01 is an established connection. Matching on the remote port counts the
            // client's end and leaves out the server's end of the same loopback connection. The
            // port is in hexadecimal: "0100007F:03E1" gives 993.
            if (colon == std::string::npos || state != "01") continue;
            if (std::stoul(remote.substr(colon + 1), nullptr, 16) == server_->port()) ++n;
        }
    }
    return n;
}

std::vector<std::string> LaunchHarness::events() const {
    std::vector<std::string> names;
    for (const auto& request : https_->requests()) {
        if (request.path != "/track") continue;
        try {
            names.push_back(nlohmann::json::parse(request.body)["payload"]["name"].get<std::string>());
        } catch (...) {
            // Keeps one entry for each request to /track, even when its body has no readable name.
            names.push_back("?");
        }
    }
    return names;
}

std::size_t LaunchHarness::eventCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events())
        if (e == name) ++n;
    return n;
}

// One name is held at a time, and a second call replaces the first. releaseEvent() keeps the name
// but sets released_, so later events of that name pass at once until holdEvent() is called again.
void LaunchHarness::holdEvent(const std::string& name) {
    std::lock_guard lock(eventMutex_);
    heldEvent_ = name;
    released_ = false;
}

void LaunchHarness::releaseEvent() {
    {
        std::lock_guard lock(eventMutex_);
        released_ = true;
    }
    eventReleased_.notify_all();
}

void LaunchHarness::addInfo(const nlohmann::json& keys) {
    // Keys given here replace those of the same name and the others stay. The whole file is
    // written again at the same path, so the environment variable remains right.
    infoKeys_.update(keys);
    writeTextFile(dir_ / "info.json", infoKeys_.dump());
}

void LaunchHarness::holdOtherModel() {
    std::lock_guard lock(eventMutex_);
    otherModelHeld_ = true;
}

void LaunchHarness::releaseOtherModel() {
    {
        std::lock_guard lock(eventMutex_);
        otherModelHeld_ = false;
    }
    // Shared with holdEvent(): handlers waiting for different flags sleep on this one variable, so
    // all are woken and each checks its own.
    eventReleased_.notify_all();
}

std::size_t LaunchHarness::lineCount(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : log_.lines())
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

// Pass a call's logLinesBefore as `from` to search only what was logged after it: with 7 lines
// before the call, the search starts at index 7, the eighth line. A start past the end finds
// nothing.
std::optional<std::size_t> LaunchHarness::lineIndex(std::string_view fragment, std::size_t from) const {
    auto lines = log_.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(fragment) != std::string::npos) return i;
    return std::nullopt;
}

}  // namespace vt::test
