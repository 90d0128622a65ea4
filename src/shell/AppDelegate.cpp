#include "shell/AppDelegate.h"

#include "accounts/AccountManager.h"
#include "accounts/GoogleOAuth2Manager.h"
#include "accounts/KeyringUnlockRequests.h"
#include "accounts/KeyringWatch.h"
#include "app/AppShell.h"
#include "app/BrowserUpdater.h"
#include "app/DailyArchiveCounter.h"
#include "app/LogindSleepWakeMonitor.h"
#include "app/NetworkPathMonitor.h"
#include "app/ResumeDetector.h"
#include "app/SleepWakeMonitor.h"
#include "app/SystemNetworkPathMonitor.h"
#include "app/VersionManager.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "decision/LlamaDecisionMaker.h"
#include "decision/ModelDownloadManager.h"
#include "onboarding/OnboardingStateManager.h"
#include "platform/CancellationError.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/InfoKeys.h"
#include "platform/Log.h"
#include "platform/LoginItem.h"
#include "records/AnalyticsManager.h"
#include "records/ProcessingLogManager.h"
#include "records/PromptStorageManager.h"

#include <QCoreApplication>

#include <thread>
#include <utility>
#include <variant>

namespace vt {

namespace {

constexpr std::string_view kAppDelegateTag = "Vellumtide";

}  // namespace

const std::string& AppDelegate::systemInstructions() {
    static const std::string text =
        "You are an email assistant. Your task is to analyze emails and decide whether to ARCHIVE them or KEEP "
        "them in the inbox.\n"
        "\n"
        "You will receive the user's archiving preferences, followed by an email to analyze.\n"
        "\n"
        "Follow these steps:\n"
        "1. Identify what type of email this is\n"
        "2. Check the user's preferences to see if this type should be archived\n"
        "3. Explain your reasoning clearly\n"
        "4. Make the final decision (true = ARCHIVE, false = KEEP IN INBOX)\n"
        "\n"
        "IMPORTANT: Your reasoning and your decision must be consistent. If your reasoning says the email matches a "
        "type that should be archived, you MUST set shouldArchive to true.\n"
        "\n"
        "Example reasoning format:\n"
        "- \"This is a newsletter from an online retailer. Newsletters should be archived per user preferences.\"\n"
        "- \"This is personal correspondence from a good friend. Personal correspondence should stay in the inbox.\"";
    return text;
}

PromptInputs AppDelegate::loadPromptInputs() {
    PromptStorageManager storage(nullptr, std::string(PromptStorageManager::kUserPreferencesKey));
    return PromptInputs{storage.loadPreferences(), systemInstructions()};
}

AppDelegate::AppDelegate(AppShell& shell, Options options)
    : shell_(shell),
      mainThread_(*options.mainThread),
      scheduler_(*options.scheduler),
      sleeper_(options.sleeper ? *options.sleeper : Sleeper::system()),
      modelManager_(options.modelManager ? *options.modelManager : ModelDownloadManager::shared()),
      analytics_(options.analytics ? *options.analytics : AnalyticsManager::shared()),
      versionManager_(options.versionManager ? *options.versionManager : VersionManager::shared()),
      notifications_(options.notifications ? *options.notifications : NotificationCenter::defaultCenter()),
      openWebPage_(options.openWebPage ? std::move(options.openWebPage) : defaultWebPageOpener()),
      signIn_(std::move(options.signIn)),
      agentOptions_(std::move(options.agentOptions)),
      ownOnboarding_(options.onboardingStateManager ? nullptr : std::make_unique<OnboardingStateManager>()),
      onboarding_(options.onboardingStateManager ? *options.onboardingStateManager : *ownOnboarding_),
      sleepWake_(options.sleepWake),
      network_(options.network),
      updater_(options.updater),
      accountManagerGiven_(options.accountManager) {
    if (!sleepWake_) {
        // The clocks find a resume where logind cannot be reached; one restart per resume.
        ResumeDetector::Options resume;
        if (options.resumeClocks) resume.readClocks = options.resumeClocks;
        ownSleepWake_ = std::make_unique<ResumeDetector>(std::make_unique<LogindSleepWakeMonitor>(), scheduler_, resume);
        sleepWake_ = ownSleepWake_.get();
    }
    if (!network_) {
        ownNetwork_ = std::make_unique<SystemNetworkPathMonitor>();
        network_ = ownNetwork_.get();
    }
    if (!updater_) {
        ownUpdater_ = std::make_unique<BrowserUpdater>(versionManager_, tasks_, openWebPage_);
        updater_ = ownUpdater_.get();
    }
    if (!signIn_)
        signIn_ = [](std::stop_token stop) { return GoogleOAuth2Manager(OAuth2Config::google()).authorize(stop); };
    AccountMonitoring::Parts parts;
    parts.mainThread = &mainThread_;
    parts.accountManager = [this]() -> AccountManager& { return accountManager(); };
    parts.triageAgent = [this]() -> EmailTriageAgent& { return triageAgent(); };
    parts.network = network_;
    parts.sleeper = &sleeper_;
    parts.ensureLocalModel = [this] { return ensureLocalModel(); };
    parts.agentStarting = [this] { onMain([this] { shell_.refreshHasNoAccounts(); }); };
    // The secret store the account manager reads through (KeychainHelper's own).
    parts.allowKeyringUnlock = [] { KeyringUnlockRequests::shared()->allowAnother(); };
    monitoring_ = std::make_unique<AccountMonitoring>(std::move(parts));
    // The updater is started when the delegate is made, before launch.
    updater_->start();
}

AppDelegate::~AppDelegate() { shutDown(); }

void AppDelegate::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    alive_->value = false;
    onboardingObserver_.reset();
    wakeRestartTask_.cancel();
    wakeRestartPause_.cancel();
    counterTimer_.cancel();
    dayTimer_.cancel();

    std::atomic<bool> done{false};
    std::thread helper([this, &done] {
        tasks_.stopAll();
        keyringWatch_.reset();
        monitoring_->shutDown();
        if (modelWatcher_.joinable()) {
            modelWatcher_.request_stop();
            modelWatcher_.join();
        }
        std::unique_ptr<EmailTriageAgent> agent;
        {
            std::lock_guard lock(servicesMutex_);
            agent = std::move(agent_);
        }
        // Its monitors end and are waited for; the agent goes before the account store.
        agent.reset();
        done = true;
        mainThread_.post([] {});  // wakes the loop below
    });
    if (mainThread_.isMainThread() && QCoreApplication::instance()) {
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    helper.join();
}

void AppDelegate::onMain(std::function<void()> fn) {
    mainThread_.post([alive = alive_, fn = std::move(fn)] {
        if (alive->value) fn();
    });
}

AccountManager& AppDelegate::accountManager() {
    if (accountManagerGiven_) return *accountManagerGiven_;
    std::lock_guard lock(servicesMutex_);
    if (!ownAccountManager_) ownAccountManager_ = std::make_unique<AccountManager>();
    return *ownAccountManager_;
}

EmailTriageAgent& AppDelegate::triageAgent() {
    AccountManager& accounts = accountManager();
    std::lock_guard lock(servicesMutex_);
    if (!agent_) {
        EmailTriageAgent::Options options = agentOptions_;
        options.mainThread = &mainThread_;
        if (!options.sleeper) options.sleeper = &sleeper_;
        if (!options.analytics) options.analytics = &analytics_;
        std::shared_ptr<TriageDecisionMaker> decisionMaker = makeDecisionMaker(LlamaPromptMode::pipeline);
        auto alive = alive_;
        if (!options.onModelUnavailable) {
            // A file gone behind the Model tab's back: the status says so now, and the accounts
            // wait for the next file as they do when the tab deletes it.
            options.onModelUnavailable = [this, alive] {
                mainThread_.post([this, alive] {
                    if (alive->value) modelManager_.validatedStatus();
                });
            };
        }
        agent_ = std::make_unique<EmailTriageAgent>(
            accounts, std::move(decisionMaker), std::make_shared<ProcessingLogManager>(), &AppDelegate::loadPromptInputs,
            [this, alive] {
                // The agent runs this on the main thread.
                if (alive->value) onArchivedReloadCounter();
            },
            options);
    }
    return *agent_;
}

std::shared_ptr<TriageDecisionMaker> AppDelegate::makeDecisionMaker(LlamaPromptMode mode) {
    if (std::optional<std::string> path = ModelDownloadManager::modelPath()) {
        logLine(kAppDelegateTag, "Using LlamaDecisionMaker (%@) with model at %@", rawValue(mode), *path);
        auto maker = std::make_shared<LlamaDecisionMaker>(*path, mode, reportUnusableModel());
        if (mode == LlamaPromptMode::pipeline) {
            std::lock_guard lock(installMutex_);
            installedModelPath_ = *path;
            installedModelSignature_ = fileSignature(*path);
        }
        return maker;
    }
    logLine(kAppDelegateTag, "Model not downloaded, so messages wait for it: no on-device model stands in on Linux");
    return std::make_shared<FoundationModelsDecisionMaker>();
}

LlamaDecisionMaker::OnUnusableModel AppDelegate::reportUnusableModel() {
    // The manager outlives the agent and its decision makers.
    ModelDownloadManager& models = modelManager_;
    return [&models](const std::string& path, const std::optional<ModelFileIdentity>& file, const std::string& reason) {
        models.modelCouldNotBeLoaded(path, file, reason);
    };
}

void AppDelegate::onArchivedReloadCounter() {
    if (counter_) counter_->reload();
}

// MARK: Launch

void AppDelegate::handleLaunch() {
    if (launched_) return;
    launched_ = true;

    // 1. The counter.
    counter_ = std::make_unique<DailyArchiveCounter>();
    counter_->resetIfNewDay();
    counter_->reload();

    // 2. The agent (and with it the decision maker and the account store), then the tray.
    triageAgent();
    shell_.createMenubar(*this);
    logLine(kAppDelegateTag, "Menubar controller initialized with count: %lld", static_cast<long long>(counter_->currentCount()));

    // 3. Observers and timers, the one subscription to the model status, and the keyring's
    // unlock (before any start can find it locked).
    observeSystemEvents();
    startPeriodicTimers();
    modelWatcher_ = std::jthread([this](std::stop_token stop) { followModelStatus(stop); });
    keyringWatch_ = std::make_unique<KeyringWatch>([this] { monitoring_->keyringUnlocked(); });

    // 4. Task 1: the version check.
    onMain([this] { checkVersionAtLaunch(); });

    // 5. The onboarding gate, before any task has run a step.
    if (!onboarding_.hasCompletedOnboarding()) {
        logLine(kAppDelegateTag, "Onboarding not complete, opening onboarding window");
        shell_.openOnboardingWindow();
    } else {
        logLine(kAppDelegateTag, "Onboarding already complete, staying in menubar-only mode");
    }

    // 6.-8. Tasks 2 to 4: analytics, the model file, the mail agent.
    onMain([this] { initializeAnalyticsAtLaunch(); });
    onMain([this] { verifyModelFile(); });
    onMain([this] { startAgentTask("Starting the mail agent"); });
    onMain([this] { renewLoginItem(); });
}

void AppDelegate::checkVersionAtLaunch() {
    tasks_.start("Checking the version", [this](std::stop_token stop) {
        VersionStatus status = versionManager_.checkVersion(stop);
        if (stop.stop_requested()) return;
        onMain([this, status] { applyVersionStatus(status); });
    });
}

void AppDelegate::applyVersionStatus(const VersionStatus& status) {
    std::visit(
        [this](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, VersionStatus::UpdateAvailable>) {
                logLine(kAppDelegateTag, "Update available: %@", value.latestVersion);
            } else if constexpr (std::is_same_v<T, VersionStatus::Deprecated>) {
                logLine(kAppDelegateTag, "Version deprecated: %@", value.reason);
            } else if constexpr (std::is_same_v<T, VersionStatus::Blocked>) {
                logLine(kAppDelegateTag, "Version BLOCKED: %@", value.reason);
                // The blocked window says no mail is processed: make it so, and keep it so.
                monitoring_->block();
                shell_.showBlockedVersionWindow(value.reason);
                tasks_.start("Stopping the mail agent of a blocked version", [this](std::stop_token) {
                    triageAgent().stopAllMonitoring();
                    logLine(kAppDelegateTag, "Mail agent stopped: this version is blocked");
                });
            } else {
                logLine(kAppDelegateTag, "Version is supported");
            }
        },
        status.value());
}

void AppDelegate::initializeAnalyticsAtLaunch() {
    logLine(kAppDelegateTag, "Initializing analytics...");
    tasks_.start("Starting analytics", [this](std::stop_token stop) {
        std::string clientId = infoValue(AnalyticsManager::kClientIDInfoKey);
        if (clientId.empty()) {
            // Nothing would be sent; the one-time events stay unspent for a build that has an identifier.
            logLine(kAppDelegateTag, "Analytics not initialized: no analytics client identifier is configured");
            return;
        }
        std::string secret = infoValue(AnalyticsManager::kClientSecretInfoKey);
        analytics_.initialize(clientId, secret.empty() ? std::nullopt : std::optional<std::string>(secret));
        logLine(kAppDelegateTag, "Analytics initialized, tracking first installation...");
        analytics_.trackFirstInstallation(stop);
        analytics_.track("app_start", std::nullopt, stop);
        logLine(kAppDelegateTag, "First installation tracking complete");
    });
}

void AppDelegate::verifyModelFile() {
    tasks_.start("Checking the model file", [this](std::stop_token) {
        ModelStatus status = modelManager_.validatedStatus();
        if (status.kind() != ModelStatus::Kind::notDownloaded) return;
        onMain([] {
            logLine(kAppDelegateTag,
                    "AI model not downloaded — messages wait for it; download it from the Model tab or the first-run window");
        });
    });
}

void AppDelegate::renewLoginItem() {
    // The General tab shows an entry of an older version, one without TryExec, as on and writes it
    // only when switched: the session would go on starting it once the program is gone. The
    // entry is the user's file as well, so it gains that line and nothing else changes.
    tasks_.start("Renewing the login entry", [](std::stop_token) {
        const LoginItem login = LoginItem::mainApp();
        try {
            if (login.addTryExecToOlderEntry())
                logLine(kAppDelegateTag, "Login entry %@ now names its program in TryExec", login.desktopFile().string());
        } catch (const Error& error) {
            logLine(kAppDelegateTag, "Failed to add TryExec to the login entry %@: %@", login.desktopFile().string(),
                    error.localizedDescription());
        }
    });
}

void AppDelegate::startAgentTask(std::string name) {
    tasks_.start(std::move(name), [this](std::stop_token stop) { startIMAPAgent(stop); });
}

// MARK: The model

void AppDelegate::followModelStatus(std::stop_token stop) {
    std::shared_ptr<Channel<ModelStatus>> stream = modelManager_.statusStream();
    // Whether the last status said a file is in place.
    bool present = false;
    while (std::optional<ModelStatus> status = stream->pop(stop)) {
        if (status->kind() == ModelStatus::Kind::failed && monitoring_->anyWaiting()) {
            if (status->unusableFile().empty())
                logLine(kAppDelegateTag, "AI model download failed (%@), waiting for retry…", status->message());
            else
                logLine(kAppDelegateTag, "AI model could not be loaded (%@), waiting for a whole model file…", status->message());
        }
        if (status->kind() != ModelStatus::Kind::downloaded) {
            // Deleted, or replaced by another variant's file that is not there yet: no model is
            // no verdict, so the accounts wait for the next file as a start without one does.
            if (std::exchange(present, false)) monitoring_->modelGone();
            continue;
        }
        // The stream tells the path of the file it saved; only an existing file is installed.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(status->path(), ec)) continue;
        present = true;
        if (monitoring_->anyWaiting()) logLine(kAppDelegateTag, "AI model ready, updating decision maker");
        installLocalModel(status->path());
        // Always: a start may have left its accounts waiting after the check above.
        monitoring_->startWaitingAccounts();
    }
}

void AppDelegate::installLocalModel(const std::string& path) {
    // Built first: building it takes the install lock itself.
    EmailTriageAgent& agent = triageAgent();
    std::lock_guard lock(installMutex_);
    std::optional<FileSignature> signature;
    try {
        signature = fileSignature(path);
    } catch (const Error&) {
    }
    if (installedModelPath_ == path && installedModelSignature_ == signature) return;
    logLine(kAppDelegateTag, "Using LlamaDecisionMaker (%@) with model at %@", rawValue(LlamaPromptMode::pipeline), path);
    agent.setDecisionMaker(std::make_shared<LlamaDecisionMaker>(path, LlamaPromptMode::pipeline, reportUnusableModel()));
    installedModelPath_ = path;
    installedModelSignature_ = signature;
}

bool AppDelegate::hasLocalModel() {
    {
        std::lock_guard lock(installMutex_);
        if (!installedModelPath_) return false;
    }
    return modelManager_.status().kind() == ModelStatus::Kind::downloaded;
}

bool AppDelegate::ensureLocalModel() {
    ModelStatus status = modelManager_.validatedStatus();
    if (status.kind() != ModelStatus::Kind::downloaded) return false;
    std::optional<std::string> path = ModelDownloadManager::modelPath();
    if (!path) return false;
    logLine(kAppDelegateTag, "Ensuring decision maker uses local model at %@", *path);
    installLocalModel(*path);
    return true;
}

// MARK: System events

void AppDelegate::observeSystemEvents() {
    auto alive = alive_;
    onboardingObserver_ = notifications_.addObserver(std::string(kOnboardingDidCompleteNotification), [this, alive] {
        // Posted from wherever the wizard runs; handled on the main thread.
        mainThread_.post([this, alive] {
            if (!alive->value) return;
            logLine(kAppDelegateTag, "Onboarding completed — starting IMAP agent");
            startAgentTask("Starting the mail agent after onboarding");
        });
    });

    SleepWakeMonitor::Handlers handlers;
    handlers.willSleep = [this](SleepWakeMonitor::SleepDelay delay) {
        logLine(kAppDelegateTag, "System going to sleep — disconnecting IMAP");
        sleptSinceRestart_ = true;
        // The machine sleeps once every connection is closed and the delay is let go.
        tasks_.start("Disconnecting before sleep", [this, delay = std::move(delay)](std::stop_token) mutable {
            triageAgent().stopAllMonitoring();
            delay.reset();
        });
    };
    handlers.didWake = [this](const std::string& name) { handleWake(name, false); };
    handlers.screensDidWake = [this](const std::string& name) { handleWake(name, true); };
    sleepWake_->start(std::move(handlers));
}

void AppDelegate::handleWake(const std::string& name, bool screens) {
    // The screens wake when the session is unlocked: seconds after the machine's own wake on any
    // machine with a lock screen, and at every unlock without a sleep. Only a sleep that no
    // restart has answered yet, or a restart still being merged, makes it a wake.
    if (screens && !sleptSinceRestart_ && !wakeRestartPending_) {
        logLine(kAppDelegateTag, "Wake event (%@) — no sleep since the last restart, nothing to restart", name);
        return;
    }
    logLine(kAppDelegateTag, "Wake event (%@) — scheduling IMAP restart", name);
    scheduleRestartAfterWake();
}

void AppDelegate::scheduleRestartAfterWake() {
    wakeRestartPending_ = true;
    wakeRestartTask_ = scheduler_.after(1.0, [this] {
        wakeRestartPending_ = false;
        sleptSinceRestart_ = false;
        logLine(kAppDelegateTag, "Restarting IMAP agent after wake");
        tasks_.start("Restarting the mail agent after wake", [this](std::stop_token stop) {
            analytics_.track("reconnect_after_wake", std::nullopt, stop);
            restartIMAPAgent(stop);
        });
    });
}

void AppDelegate::restartIMAPAgent(std::stop_token stop) {
    triageAgent().stopAllMonitoring();
    if (stop.stop_requested()) return;
    // The 3 s pause runs on the main thread's clock, then the start goes back to a worker.
    onMain([this] {
        wakeRestartPause_ = scheduler_.after(3.0, [this] { startAgentTask("Starting the mail agent after wake"); });
    });
}

void AppDelegate::startPeriodicTimers() {
    counterTimer_ = scheduler_.every(30, [this] {
        if (counter_) counter_->reload();
        // A file put back by hand is found here: its `downloaded` reaches followModelStatus, which
        // starts the accounts waiting for it as after a download. So is one put in the place of
        // the model: its `downloaded` installs the decision maker of the new file.
        tasks_.start("Checking the model file", [this](std::stop_token) {
            if (modelManager_.validatedStatus().kind() == ModelStatus::Kind::notDownloaded)
                logLine(kAppDelegateTag, "AI model not found on disk — download from Settings to resume processing");
        });
    });
    dayTimer_ = scheduler_.every(3600, [this] {
        if (counter_) counter_->resetIfNewDay();
    });
}

// MARK: Re-authentication

void AppDelegate::reauthenticate(const UUID& accountId) {
    if (reauthorizingAccounts_.contains(accountId)) {
        logLine(kAppDelegateTag, "Already re-authenticating account %@, skipping", accountId.string());
        return;
    }
    std::optional<EmailAccount> account;
    for (EmailAccount& candidate : accountManager().accounts())
        if (candidate.id == accountId) {
            account = std::move(candidate);
            break;
        }
    if (!account || account->authType != AuthType::oauth2) return;
    reauthorizingAccounts_.insert(accountId);
    logLine(kAppDelegateTag, "Starting re-authentication for %@", account->email);
    tasks_.start("Re-authenticating an account", [this, accountId, email = account->email](std::stop_token stop) {
        try {
            IMAPCredentials credentials = signIn_(stop);
            monitoring_->restartWithCredentials(accountId, credentials, stop);
            logLine(kAppDelegateTag, "Re-authentication successful for %@", email);
        } catch (const std::exception& e) {
            logLine(kAppDelegateTag, "Re-authentication failed for %@: %@", email, localizedDescriptionOf(e));
        }
        onMain([this, accountId] { reauthorizingAccounts_.erase(accountId); });
    });
}

// MARK: Windows, updates, quitting

void AppDelegate::openSettings(SettingsTab tab) { shell_.openSettings(tab); }

void AppDelegate::openSettingsUnlessAWindowShows(SettingsTab tab) { shell_.openSettingsUnlessAWindowShows(tab); }

void AppDelegate::rerunSetupGuide() {
    onboarding_.resetOnboardingState();
    logLine(kAppDelegateTag, "Reset onboarding state for setup guide re-run");
    shell_.openOnboardingWindow();
}

void AppDelegate::checkForUpdates(UpdateCheckDone done) {
    if (!done) {
        updater_->checkForUpdates({});
        return;
    }
    updater_->checkForUpdates([&main = mainThread_, done = std::move(done)](const UpdateCheckResult& result) {
        main.post([done, result] { done(result); });
    });
}

void AppDelegate::requestQuit() {
    if (quitting_) return;
    quitting_ = true;
    shell_.quitBegan();
    // The event is awaited (the analytics request has its own time-out), then the loop ends;
    // the same when analytics is off or not initialised.
    tasks_.start("Quitting", [this](std::stop_token stop) {
        analytics_.track("app_quit", std::nullopt, stop);
        onMain([this] { shell_.exitApplication(); });
    });
}

}  // namespace vt
