#pragma once

#include <functional>
#include <string>

namespace vt {

// What a user-initiated check came to.
struct UpdateCheckResult {
    bool opened = false;  // the newest build's page was handed to the browser
    std::string message;  // otherwise, what to tell the user, in a sentence or two
    std::string address = {};  // an address for the user to open by hand (empty: none), shown on a line of its own
    // The feed names no page that could be opened: asking again gives the same answer until the
    // feed changes (and the version policy's caches let the change in).
    bool nothingToOpen = false;
};
using UpdateCheckDone = std::function<void(const UpdateCheckResult&)>;

// The application's updater, asked by the blocked-version window and the tray's update item.
class SelfUpdater {
public:
    virtual ~SelfUpdater();
    // At launch, when the application delegate is made.
    virtual void start() = 0;
    // The user asked for the newest build. Returns at once; `done` (may be empty) hears the
    // outcome once, on a worker thread of the updater's.
    virtual void checkForUpdates(UpdateCheckDone done) = 0;
};

}  // namespace vt
