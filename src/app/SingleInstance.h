#pragma once

#include "platform/Paths.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace vt {

class MainThread;

// One running instance per user. main() makes this before anything else starts:
//
//   SingleInstance instance;
//   if (instance.acquire() == SingleInstance::Role::secondary) return 0;
//   ... make the application ...
//   instance.listen(mainThread, [&] { delegate.openSettings(SettingsTab::general); });
//
//   ... once quitting begins:
//   instance.stopListening();
//
// The lock is an flock on `<directory>/vellumtide.lock` ($XDG_RUNTIME_DIR by default), held for
// the life of this object: the kernel drops it when the process ends, however it ends, so a lock
// left by a killed process never blocks a start. A later start finds the lock taken, asks the
// holder over the unix socket `<directory>/vellumtide.socket` to open its settings window, logs
// what happened and is told to exit. A holder that is quitting no longer answers (it has stopped
// listening); the later start then waits for the lock and, once the holder has ended, becomes the
// instance itself. Both ends accept only a peer of the same user. When the lock file cannot be
// opened at all the start goes ahead (logged): a broken runtime folder must not keep the
// application from running.
class SingleInstance {
public:
    enum class Role {
        primary,    // this process is the one instance
        secondary,  // another one runs; it was asked to open its settings: exit with status 0
    };

    static constexpr std::string_view kLockFileName = "vellumtide.lock";
    static constexpr std::string_view kSocketFileName = "vellumtide.socket";
    // The one request a later start sends, and the holder's answer.
    static constexpr std::string_view kOpenSettingsRequest = "open-settings\n";
    static constexpr std::string_view kAcknowledgement = "ok\n";

    // `connectPatience`: how long a later start keeps trying to reach a holder that has the lock
    // but does not answer (it may be starting up, or quitting), or to take its lock. After that
    // it gives up and exits.
    explicit SingleInstance(std::filesystem::path directory = runtimeDirectory(),
                            std::chrono::milliseconds connectPatience = std::chrono::seconds(30));
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock (once; later calls give the same answer). While another holds it, waits up
    // to `connectPatience` for that holder to answer (secondary) or to end (primary).
    Role acquire();

    // The primary's end: from now on every request of a later start runs `onOpenSettings` on
    // `mainThread` (in order, one call per request). Call once, after acquire() gave primary.
    // Returns false (logged) when the socket cannot be made; the lock stays held.
    bool listen(MainThread& mainThread, std::function<void()> onOpenSettings);
    // From now on a later start gets no answer: it waits for the lock, which this object holds
    // until it goes. Once quitting begins; any thread but the listener's; later calls do nothing.
    void stopListening();

    const std::filesystem::path& lockPath() const { return lockPath_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    void serve(std::stop_token stop);
    bool askHolderToOpenSettings();

    std::filesystem::path lockPath_;
    std::filesystem::path socketPath_;
    std::chrono::milliseconds connectPatience_;
    int lockFd_ = -1;
    std::optional<Role> role_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    MainThread* mainThread_ = nullptr;
    std::function<void()> onOpenSettings_;
    std::jthread server_;  // last: stopped and joined first
};

}  // namespace vt
