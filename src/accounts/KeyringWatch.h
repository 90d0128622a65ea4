#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace vt {

// Watches the Secret Service's default collection (the keyring the secret store keeps its items
// in) on the session bus and tells when it opens: the collection's "Locked" property changes
// (PropertiesChanged, CollectionChanged) or a Secret Service appears on the bus (a keyring daemon
// started or restarted), and the collection is then found unlocked where before it was locked,
// absent or not looked at yet. Nothing is ever unlocked, prompted for or started (no D-Bus
// activation) by it.
//
// It runs on a thread of its own with its own bus connection and GLib main context, from the
// constructor to the destructor; `unlocked` runs on that thread, must not throw and must return
// soon. Any thread.
class KeyringWatch {
public:
    using Unlocked = std::function<void()>;

    // Starts watching the session bus (DBUS_SESSION_BUS_ADDRESS); without one it logs that the
    // unlock goes unheard and does nothing more.
    explicit KeyringWatch(Unlocked unlocked);
    // Stops the thread; no `unlocked` runs once it returns.
    ~KeyringWatch();
    KeyringWatch(const KeyringWatch&) = delete;
    KeyringWatch& operator=(const KeyringWatch&) = delete;

    // What the last look found: true locked, false unlocked, nullopt before the first look and
    // while there is no default collection to look at.
    std::optional<bool> locked() const;
    // Looks done so far (tests wait on it).
    int looks() const;

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace vt
