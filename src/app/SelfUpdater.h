#pragma once

namespace vt {

// The application's updater, asked by the blocked-version window and the tray's update item.
class SelfUpdater {
public:
    virtual ~SelfUpdater();
    // At launch, when the application delegate is made.
    virtual void start() = 0;
    // The user asked for the newest build. Returns at once.
    virtual void checkForUpdates() = 0;
};

}  // namespace vt
