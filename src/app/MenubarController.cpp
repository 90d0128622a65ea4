/*
 * Keeps the tray icon, tooltip and menu in step with the accounts, the model, the mail agent, the
 * processing log and the update check. Worker threads wait for news and post it to the main
 * thread, where the handle methods change the state and redraw through the view. Account and log
 * reads queue up on a single reader thread. Posted results hold a weak pointer to `self_`, so they
 * come to nothing once the destructor has reset it. Clicks in the menu come back through
 * perform().
 */
#include "app/MenubarController.h"

#include "accounts/AccountManager.h"
#include "app/AppServices.h"
#include "app/FeedbackForm.h"
#include "app/ProcessingLogWatcher.h"
#include "app/VersionManager.h"
#include "app/VersionOrder.h"
#include "app/VersionStatus.h"
#include "decision/ModelDownloadManager.h"
#include "decision/ModelStatus.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "records/ProcessingLogManager.h"
#include "triage/EmailTriageAgent.h"
#include "triage/TriageEvent.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace vt {

namespace {

constexpr const char* kMenubarControllerTag = "Vellumtide";

// The short version of the feed's newest build, when that build is newer than the running one.
std::optional<std::string> newerShortVersion(VersionManager& versions, std::stop_token stop) {
    std::optional<ParsedAppcast> appcast = versions.loadAppcast(stop);
    if (!appcast || !appcast->latestVersion) return std::nullopt;
    // The builds are compared, while the short version is only for display. An equal build gives
    // nullopt, so the running version is not offered as its own update.
    if (compareVersionStrings(*appcast->latestVersion, versions.currentBuildVersion()) <= 0) return std::nullopt;
    auto info = appcast->versions.find(*appcast->latestVersion);
    // When the feed has no short version for this build, the build version stands in, so that a
    // newer build still has a name to show.
    if (info == appcast->versions.end() || info->second.shortVersionString.empty()) return appcast->latestVersion;
    return info->second.shortVersionString;
}

}  // namespace

// Maps a version status to what the tray shows. A deprecated or blocked version counts as an
// available update even when the feed offers nothing newer; latestVersion is then empty. Those two
// cases load the feed as well.
MenubarController::UpdateCheck MenubarController::checkVersion(VersionManager& versions, std::stop_token stop) {
    const VersionStatus status = versions.checkVersion(stop);
    return std::visit(
        [&](const auto& value) -> UpdateCheck {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, VersionStatus::UpdateAvailable>) {
                logLine(kMenubarControllerTag, "Update available: %@", value.latestVersion);
                return {true, value.latestVersion};
            } else if constexpr (std::is_same_v<Case, VersionStatus::Deprecated>) {
                logLine(kMenubarControllerTag, "Version deprecated: %@", value.reason);
                return {true, newerShortVersion(versions, stop)};
            } else if constexpr (std::is_same_v<Case, VersionStatus::Blocked>) {
                logLine(kMenubarControllerTag, "Version blocked: %@", value.reason);
                return {true, newerShortVersion(versions, stop)};
            } else {
                // Every status other than the three above lands here and is shown as no update.
                logLine(kMenubarControllerTag, "Version is supported and up to date");
                return {false, std::nullopt};
            }
        },
        status.value());
}

MenubarView::~MenubarView() = default;

MenubarController::MenubarController(AppServices& services, MenubarView& view)
    : MenubarController(services, view, Options{}) {}

// Fills the options left unset and shows nothing: the view is first called, and the threads first
// started, from start(). The default update check captures `services` by reference, so the
// services must outlive the controller.
MenubarController::MenubarController(AppServices& services, MenubarView& view, Options options)
    : services_(services),
      view_(view),
      options_(std::move(options)),
      self_(std::make_shared<MenubarController*>(this)),
      jobs_(std::make_shared<Channel<std::function<void()>>>()) {
    if (!options_.now) options_.now = &Date::now;
    if (!options_.log) options_.log = std::make_shared<ProcessingLogManager>();
    if (!options_.standardDefaults) options_.standardDefaults = &Defaults::standard();
    if (!options_.checkForUpdate)
        options_.checkForUpdate = [&services](std::stop_token stop) { return checkVersion(services.versionManager(), stop); };
}

MenubarController::~MenubarController() {
    // Results still on their way to the main thread find nobody to apply them to.
    self_.reset();
    // The watcher goes before the workers, since its callback calls refreshArchivedCount(), which
    // can queue new jobs.
    logWatcher_.reset();
    // All workers are asked to stop before the first is joined, so that they wind down side by
    // side. They are joined here, while the members they use still exist.
    for (std::jthread* worker : {&updateWorker_, &modelWorker_, &eventsWorker_, &reader_}) worker->request_stop();
    jobs_->close();
    for (std::jthread* worker : {&updateWorker_, &modelWorker_, &eventsWorker_, &reader_})
        if (worker->joinable()) worker->join();
}

// Runs `fn` on the main thread if the controller still exists by then. The locked pointer keeps
// only the pointer to the controller alive, not the controller itself, so the controller must be
// destroyed on the main thread too.
void MenubarController::post(std::function<void(MenubarController&)> fn) {
    std::weak_ptr<MenubarController*> weak = self_;
    services_.mainThread().post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock(); self && *self) fn(**self);
    });
}

// The first job starts the reader thread; jobs then run one at a time, in the order they were
// sent.
void MenubarController::enqueue(std::function<void()> job) {
    if (!reader_.joinable()) {
        reader_ = std::jthread([jobs = jobs_](std::stop_token stop) {
            while (auto next = jobs->pop(stop)) {
                // An exception that left the thread function would end the process. Caught for
                // each job, it leaves the reader running for the next one.
                try {
                    (*next)();
                } catch (const std::exception& e) {
                    logLine(kMenubarControllerTag, "ERROR: Tray refresh failed: %@", std::string(e.what()));
                }
            }
        });
    }
    jobs_->send(std::move(job));
}

void MenubarController::start() {
    state_.canSendFeedback = feedbackFormAvailable();
    DailyArchiveCounter* counter = services_.counter();
    // The counter may be null, and then no badge is shown. The count stays 0 until the first read
    // of the log has come back.
    icon_.showBadge = counter && counter->isEnabled();
    icon_.badgeCount = 0;
    showIcon();
    view_.showToolTip(toolTip_);
    rebuildMenu();
    // rebuildMenu() shows a menu only when it differs from the one held, so this call makes sure
    // that the view has one from the start.
    view_.showMenu(menu_);

    if (counter) {
        enabledToken_ = counter->observeEnabled([this](const bool& enabled) {
            icon_.showBadge = enabled;
            showIcon();
        });
    }

    // One check for each start(). A failed check leaves the tray as it was, and a result that
    // arrives after a stop request is dropped.
    updateWorker_ = std::jthread([this, check = options_.checkForUpdate](std::stop_token stop) {
        UpdateCheck result;
        try {
            result = check(stop);
        } catch (const std::exception& e) {
            logLine(kMenubarControllerTag, "ERROR: Update check failed: %@", std::string(e.what()));
            return;
        }
        if (stop.stop_requested()) return;
        post([result](MenubarController& self) { self.handleUpdateCheck(result); });
    });

    if (options_.followModelStatus) {
        modelWorker_ = std::jthread([this](std::stop_token stop) {
            try {
                ModelDownloadManager& models = services_.modelManager();
                // The first status is marked as such and sets only the warning; the later ones
                // from the stream also drive the download progress in the menu.
                ModelStatus first = models.validatedStatus();
                post([first](MenubarController& self) { self.handleModelStatus(first, true); });
                auto stream = models.statusStream();
                while (auto status = stream->pop(stop))
                    post([status = *status](MenubarController& self) { self.handleModelStatus(status, false); });
            } catch (const std::exception& e) {
                logLine(kMenubarControllerTag, "ERROR: The tray stopped following the model status: %@", std::string(e.what()));
            }
        });
    }

    // An account added or removed anywhere (the settings, the wizard) is seen at once, not only
    // when the next agent start gets past its wait for the model.
    try {
        // The callback captures the weak pointer and the main thread, not `this`, and looks at the
        // controller only after the hop to the main thread.
        std::weak_ptr<MenubarController*> weak = self_;
        MainThread& mainThread = services_.mainThread();
        accountListToken_ = services_.accountManager().observeList([weak, &mainThread] {
            mainThread.post([weak] {
                if (auto self = weak.lock(); self && *self) (*self)->refreshHasNoAccounts();
            });
        });
    } catch (const std::exception& e) {
        logLine(kMenubarControllerTag, "ERROR: The tray does not follow the account list: %@", std::string(e.what()));
    }
    // Read after the observer is in place, so that an account added in between is not missed.
    refreshHasNoAccounts();
    refreshArchivedCount();

    if (options_.followAgentEvents) {
        eventsWorker_ = std::jthread([this](std::stop_token stop) {
            try {
                auto events = services_.triageAgent().events();
                while (auto event = events->pop(stop)) {
                    bool oauth = false;
                    if (const auto* failure = event->as<TriageEvent::AuthError>()) {
                        // Whether "Sign In Again…" can help: only a Google account signs in again.
                        // A refusal heard as its account was removed or switched off asks nothing.
                        bool enabled = false;
                        for (const EmailAccount& account : services_.accountManager().accounts()) {
                            if (account.id != failure->accountId) continue;
                            oauth = account.authType == AuthType::oauth2;
                            enabled = account.isEnabled;
                        }
                        // An account that is no longer in the list leaves `enabled` false, so its
                        // failure is dropped like that of a disabled account.
                        if (!enabled) continue;
                    }
                    post([event = *event, oauth](MenubarController& self) { self.handleEvent(event, oauth); });
                }
            } catch (const std::exception& e) {
                logLine(kMenubarControllerTag, "ERROR: The tray stopped following the mail agent: %@", std::string(e.what()));
            }
        });
    }

    if (options_.watchLogFile) {
        // Without a log directory nothing is watched, and after the start the count is read again
        // only when the menu opens.
        if (auto dir = options_.log->logDirectoryURL()) {
            logWatcher_ = std::make_unique<ProcessingLogWatcher>(*dir / ProcessingLogManager::kFileName,
                                                                 [this] { refreshArchivedCount(); });
        }
    }
}

// Sends back two facts: whether the list is empty, and the ids of the enabled accounts. With two
// accounts, both disabled, the list is not empty but the set is, so old needs are cleared without
// the "no account" warning.
void MenubarController::refreshHasNoAccounts() {
    enqueue([this] {
        const std::vector<EmailAccount> accounts = services_.accountManager().accounts();
        std::set<UUID> enabled;
        for (const EmailAccount& account : accounts)
            if (account.isEnabled) enabled.insert(account.id);
        post([empty = accounts.empty(), enabled](MenubarController& self) { self.handleAccounts(empty, enabled); });
    });
}

void MenubarController::refreshArchivedCount() {
    // One read at a time; changes during a read ask for one more after it.
    if (countReadRunning_) {
        // Changes during a read fold into one: five of them lead to a single further read.
        countReadAgain_ = true;
        return;
    }
    countReadRunning_ = true;
    enqueue([this, log = options_.log, now = options_.now] {
        ArchivedSummary summary = summarizeArchived(log->getAllEntries(), now());
        post([summary](MenubarController& self) {
            // Cleared before the follow-up below; otherwise refreshArchivedCount() would only set
            // countReadAgain_ again and start no read.
            self.countReadRunning_ = false;
            self.handleArchived(summary);
            if (self.countReadAgain_) {
                self.countReadAgain_ = false;
                self.refreshArchivedCount();
            }
        });
    });
}

void MenubarController::menuWillOpen() {
    // The menu opens with what is already known; the new count arrives later and reaches the menu
    // through handleArchived().
    rebuildMenu();
    refreshArchivedCount();
}

void MenubarController::handleEvent(const TriageEvent& event, bool oauth) {
    if (const auto* connected = event.as<TriageEvent::Connected>()) {
        // A connection clears that account's sign-in need only.
        std::erase_if(state_.signInRequired, [&](const SignInNeed& need) { return need.accountId == connected->accountId; });
        state_.hasNoAccounts = false;
        updateIconState();
    } else if (const auto* failure = event.as<TriageEvent::AuthError>()) {
        // The old entry is removed before the new one is added, so an account is listed once and
        // the latest failure stands last, where reauthorizeFailingAccount() looks. With needs A,
        // B, a new failure of A gives B, A.
        std::erase_if(state_.signInRequired, [&](const SignInNeed& need) { return need.accountId == failure->accountId; });
        state_.signInRequired.push_back(SignInNeed{failure->accountId, oauth});
        updateIconState();
    } else if (const auto* archive = event.as<TriageEvent::ArchiveFolder>()) {
        std::erase_if(state_.archiveFolderMissing,
                      [&](const ArchiveFolderNeed& need) { return need.accountId == archive->accountId; });
        // An event without a problem only clears the account's entry.
        if (archive->problem) state_.archiveFolderMissing.push_back(ArchiveFolderNeed{archive->accountId, *archive->problem});
        updateIconState();
    }
    // A decision is counted once its entry is stored: the log file's change reads it.
}

void MenubarController::handleModelStatus(const ModelStatus& status, bool first) {
    // Anything but a downloaded model counts as missing, a running download included.
    const bool missing = status.kind() != ModelStatus::Kind::downloaded;
    const bool couldNotLoad = !status.unusableFile().empty();
    // Compared first, because a download brings many statuses that differ only in their progress,
    // and these need no new icon or tooltip.
    if (missing != state_.isModelMissing || couldNotLoad != state_.modelCouldNotLoad) {
        state_.isModelMissing = missing;
        state_.modelCouldNotLoad = couldNotLoad;
        updateIconState();
    }
    if (first) return;
    std::optional<double> progress;
    // Progress has a value only while downloading, so the end of a download clears it and rebuilds
    // the menu once more.
    if (status.kind() == ModelStatus::Kind::downloading) progress = status.progress();
    if (progress != state_.modelDownloadProgress) {
        state_.modelDownloadProgress = progress;
        rebuildMenu();
    }
}

void MenubarController::handleAccounts(bool empty, const std::optional<std::set<UUID>>& enabled) {
    // Without `enabled` only the "no accounts" flag is updated and both lists of needs stay as
    // they are.
    bool changed = empty != state_.hasNoAccounts;
    state_.hasNoAccounts = empty;
    // A sign-in need of an account that is gone or switched off has nobody left to sign in.
    if (enabled && std::erase_if(state_.signInRequired,
                                 [&](const SignInNeed& need) { return !enabled->contains(need.accountId); }) > 0)
        changed = true;
    // A separate statement, since joining both with || would skip this removal whenever the first
    // one had removed something.
    if (enabled && std::erase_if(state_.archiveFolderMissing,
                                 [&](const ArchiveFolderNeed& need) { return !enabled->contains(need.accountId); }) > 0)
        changed = true;
    if (changed) updateIconState();
}

void MenubarController::handleArchived(const ArchivedSummary& summary) {
    archived_ = summary;
    updateBadge(summary.count);
    rebuildMenu();
}

void MenubarController::handleUpdateCheck(const UpdateCheck& check) {
    state_.isUpdateAvailable = check.isUpdateAvailable;
    // The version is kept only together with an available update, so none is left over from an
    // earlier check.
    state_.latestVersion = check.isUpdateAvailable ? check.latestVersion : std::nullopt;
    updateUpdateState();
}

void MenubarController::updateBadge(std::int64_t count) {
    // Kept so that the other tooltip updates can show the count without reading the log again.
    currentArchivedCount_ = count;
    DailyArchiveCounter* counter = services_.counter();
    icon_.showBadge = counter && counter->isEnabled();
    icon_.badgeCount = count;
    showIcon();
    setToolTip("Vellumtide - " + archivedCountText(count));
}

void MenubarController::updateIconState() {
    icon_.showWarning = state_.hasWarning();
    showIcon();
    // The tooltip names one problem, the first that holds in this order. With no accounts and a
    // missing model it speaks of the account.
    if (state_.hasNoAccounts)
        setToolTip("Vellumtide - No email account connected");
    else if (!state_.signInRequired.empty())
        setToolTip("Vellumtide - Account sign-in required");
    else if (state_.isModelMissing && state_.modelCouldNotLoad)
        setToolTip("Vellumtide - AI model could not be loaded");
    else if (state_.isModelMissing)
        setToolTip("Vellumtide - AI model download required");
    else if (!state_.archiveFolderMissing.empty())
        setToolTip("Vellumtide - No archive folder");
    else
        setToolTip("Vellumtide - " + archivedCountText(currentArchivedCount_));
    rebuildMenu();
}

void MenubarController::updateUpdateState() {
    icon_.showUpdateBadge = state_.isUpdateAvailable;
    showIcon();
    // An available update can come without a version, as for a blocked build with nothing newer in
    // the feed. The update badge is then shown, but the tooltip gives the count.
    if (state_.isUpdateAvailable && state_.latestVersion)
        setToolTip("Vellumtide - Update to version " + *state_.latestVersion + " available");
    else
        // The 24-hour count: nothing adds to the counter's stored count.
        setToolTip("Vellumtide - " + archivedCountText(currentArchivedCount_));
    rebuildMenu();
}

void MenubarController::showIcon() { view_.showIcon(icon_); }

void MenubarController::setToolTip(std::string text) {
    toolTip_ = std::move(text);
    view_.showToolTip(toolTip_);
}

void MenubarController::rebuildMenu() {
    std::vector<MenuEntry> menu = buildMenu(state_, archived_);
    // Entries are compared by value, so a refresh that changes nothing does not make the view
    // replace its menu.
    if (menu == menu_) return;
    menu_ = std::move(menu);
    view_.showMenu(menu_);
}

void MenubarController::perform(MenuCommand command) {
    switch (command) {
    case MenuCommand::none: return;
    case MenuCommand::checkForUpdates: checkForUpdates(); return;
    case MenuCommand::openProcessingLog: openSettingsTab(SettingsTab::activity); return;
    case MenuCommand::openPromptSettings: openSettingsTab(SettingsTab::filtering); return;
    case MenuCommand::openSettings: openSettingsTab(SettingsTab::general); return;
    case MenuCommand::openAccountSettings: openSettingsTab(SettingsTab::accounts); return;
    case MenuCommand::sendFeedback: openFeedbackForm(services_); return;
    case MenuCommand::reauthorize: reauthorizeFailingAccount(); return;
    case MenuCommand::downloadModel:
        // The manager starts its download on a thread of its own; the call is kept off the
        // main thread all the same, as every other call into it.
        enqueue([&models = services_.modelManager()] { models.downloadModel(); });
        return;
    case MenuCommand::quit:
        // A stored choice to skip the question quits at once. Otherwise the view asks, and the
        // answer is handled by finishQuit().
        if (options_.standardDefaults->boolForKey(kSkipQuitConfirmationKey))
            services_.requestQuit();
        else
            view_.askToQuit();
        return;
    }
}

void MenubarController::finishQuit(bool quit, bool suppress) {
    if (!quit) return;
    // Stored only when the user does quit: cancelling with the suppress choice set changes
    // nothing.
    if (suppress) options_.standardDefaults->setBool(kSkipQuitConfirmationKey, true);
    services_.requestQuit();
}

void MenubarController::reauthorizeFailingAccount() {
    // Only the latest need decides. When it is not an OAuth account, or there is no need at all,
    // the Accounts tab opens instead.
    if (!state_.signInRequired.empty() && state_.signInRequired.back().oauth) {
        services_.reauthenticate(state_.signInRequired.back().accountId);
        return;
    }
    openSettingsTab(SettingsTab::accounts);
}

void MenubarController::checkForUpdates() {
    // A click while a check runs would open the page twice.
    if (updateCheckRunning_) return;
    updateCheckRunning_ = true;
    // The outcome comes on the main thread, possibly after this controller is gone.
    std::weak_ptr<MenubarController*> weak = self_;
    services_.checkForUpdates([weak](const UpdateCheckResult& result) {
        auto self = weak.lock();
        if (!self || !*self) return;
        MenubarController& controller = **self;
        // Reset before a failure is shown, so that a new check can be started while the message is
        // still open.
        controller.updateCheckRunning_ = false;
        if (!result.opened) controller.view_.showUpdateCheckFailure(result.message, result.address);
    });
}

void MenubarController::openSettingsTab(SettingsTab tab) { services_.openSettings(tab); }

}  // namespace vt
