#pragma once

#include "app/SelfUpdater.h"
#include "platform/WebPage.h"

namespace vt {

class TaskRunner;
class VersionManager;

// The updater on Linux: it never downloads, installs or runs anything. start() does nothing; a
// check reads the update feed (through the version policy's caches) on a worker of `tasks` and
// opens the newest offered build's page in the browser: its download address, else its release
// notes, and only when that address is https. What it did is logged, and when no page opened the
// result says why in words for the user.
class BrowserUpdater final : public SelfUpdater {
public:
    BrowserUpdater(VersionManager& versions, TaskRunner& tasks, WebPageOpener openWebPage);

    void start() override;
    void checkForUpdates(UpdateCheckDone done) override;

private:
    VersionManager& versions_;
    TaskRunner& tasks_;
    WebPageOpener openWebPage_;
};

}  // namespace vt
