#pragma once

#include "app/DailyArchiveCounter.h"
#include "app/MenubarMenu.h"
#include "app/MenubarView.h"
#include "app/SettingsTab.h"
#include "platform/Channel.h"
#include "platform/Dates.h"
#include "platform/Uuid.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vt {

class AppServices;
class Defaults;
class ModelStatus;
class ProcessingLogManager;
class ProcessingLogWatcher;
class TriageEvent;
class VersionManager;

// The tray's controller: keeps the flags that need the user's attention (no account, accounts
// whose sign-in was refused, no model, accounts without an archive folder, an update), the
// archived count of the last 24 hours and the five newest archived subjects, and turns them into
// the icon, the tooltip and the menu (rebuilt on every change and whenever the menu opens).
// Commands go to the services; when the update item's check opens no download page, the view
// tells the user why.
//
// Its inputs come from worker threads of its own (the agent's events, the model status, the
// update check, reads of the account list and of the processing log) and are applied on the
// main thread. The account list is read again whenever the store reports a change of it, and a
// sign-in or archive-folder warning lasts only while its account is there and switched on. The
// count is read again when the processing log file changes (after the agent stored an entry),
// when the menu opens, and at start.
//
// Main thread only. The destructor stops its workers and waits for them; destroy it before
// the services.
class MenubarController {
public:
    struct UpdateCheck {
        bool isUpdateAvailable = false;
        std::optional<std::string> latestVersion;  // the short version the update item names
    };

    struct Options {
        std::function<Date()> now;                        // Date::now
        std::shared_ptr<ProcessingLogManager> log;        // a manager of its own
        // The update check (blocking; a worker runs it once): by default the version manager's
        // answer, with the update item only for a build newer than the running one.
        std::function<UpdateCheck(std::stop_token)> checkForUpdate;
        Defaults* standardDefaults = nullptr;             // Defaults::standard(): "skipQuitConfirmation"
        bool watchLogFile = true;                         // read the count again when the log file changes
        bool followAgentEvents = true;
        bool followModelStatus = true;
    };

    static constexpr const char* kSkipQuitConfirmationKey = "skipQuitConfirmation";

    // The version manager's answer as the tray uses it (blocking; logs the outcome): an update,
    // or a deprecated or blocked build, shows the badge; the item names the short version of an
    // offered build only when that build is newer than the running one.
    static UpdateCheck checkVersion(VersionManager& versions, std::stop_token stop);

    MenubarController(AppServices& services, MenubarView& view);
    MenubarController(AppServices& services, MenubarView& view, Options options);
    ~MenubarController();
    MenubarController(const MenubarController&) = delete;
    MenubarController& operator=(const MenubarController&) = delete;

    // Draws the first state and starts the workers: the update check, the model status, the
    // account list, the count, and the agent's events.
    void start();

    // Reads the account list again (each start of the agent asks for it).
    void refreshHasNoAccounts();
    // Reads the processing log again.
    void refreshArchivedCount();
    // The menu is about to open: shows it as it stands and reads the log again.
    void menuWillOpen();
    void perform(MenuCommand command);
    // The quit alert's answer: `suppress` is its "Do not show this again" box.
    void finishQuit(bool quit, bool suppress);

    // Inputs as the workers deliver them (main thread; tests drive the controller with these).
    // `oauth`: for an authError, whether that account signs in through Google.
    void handleEvent(const TriageEvent& event, bool oauth = false);
    void handleModelStatus(const ModelStatus& status, bool first);
    // `enabled`: the accounts switched on (when known); the sign-in needs of all others go.
    void handleAccounts(bool empty, const std::optional<std::set<UUID>>& enabled = std::nullopt);
    void handleArchived(const ArchivedSummary& summary);
    void handleUpdateCheck(const UpdateCheck& check);

    const MenubarState& state() const { return state_; }
    const std::vector<MenuEntry>& menu() const { return menu_; }
    const std::string& toolTip() const { return toolTip_; }
    const MenubarIconState& icon() const { return icon_; }
    std::int64_t currentArchivedCount() const { return currentArchivedCount_; }
    const std::optional<ArchivedSummary>& archived() const { return archived_; }

private:
    void updateBadge(std::int64_t count);
    void updateIconState();
    void updateUpdateState();
    void showIcon();
    void setToolTip(std::string text);
    void rebuildMenu();
    void reauthorizeFailingAccount();
    void checkForUpdates();
    void openSettingsTab(SettingsTab tab);
    // Runs `job` on the controller's reading worker.
    void enqueue(std::function<void()> job);
    // Hands `fn` to the main thread, dropped when the controller is gone by then.
    void post(std::function<void(MenubarController&)> fn);

    AppServices& services_;
    MenubarView& view_;
    Options options_;
    std::shared_ptr<MenubarController*> self_;  // cleared first in the destructor

    MenubarState state_;
    std::optional<ArchivedSummary> archived_;
    std::int64_t currentArchivedCount_ = 0;
    MenubarIconState icon_;
    std::string toolTip_ = "Vellumtide";
    std::vector<MenuEntry> menu_;
    bool countReadRunning_ = false;
    bool countReadAgain_ = false;
    bool updateCheckRunning_ = false;
    DailyArchiveCounter::EnabledToken enabledToken_;
    std::shared_ptr<const std::function<void()>> accountListToken_;
    std::unique_ptr<ProcessingLogWatcher> logWatcher_;

    // Workers, last: stopped and joined before the state above goes.
    std::shared_ptr<Channel<std::function<void()>>> jobs_;
    std::jthread reader_;
    std::jthread eventsWorker_;
    std::jthread modelWorker_;
    std::jthread updateWorker_;
};

}  // namespace vt
