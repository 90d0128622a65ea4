/*
 * Delivers named notifications to callbacks and ties each registration to the life of a token.
 * post copies the matching observers under the centre's mutex, then calls them without it; each
 * observer's own mutex guards its removed flag and the list of threads inside its callback.
 * Dropping a token sets that flag, waits for calls on other threads to end, then takes the
 * observer off the centre's list.
 */
#include "platform/NotificationCenter.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

struct NotificationCenter::Observer {
    std::string name;
    std::function<void()> callback;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::vector<std::thread::id> callers;  // one entry per call in progress
};

struct NotificationCenter::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: tokens may outlive static destruction order.
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, std::function<void()> callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->callback = std::move(callback);
    {
        std::lock_guard lock(state_->mutex);
        state_->observers.push_back(observer);
    }
    // Weak, so a token that outlives its centre does not keep the list alive and just skips the
    // erase.
    std::weak_ptr<State> weakState = state_;
    // The token's deleter is the unregistration.
    return Token(observer.get(), [observer, weakState](void*) {
        {
            std::unique_lock lock(observer->mutex);
            // Set before the wait, so no new call can start while the running ones finish.
            observer->removed = true;
            auto self = std::this_thread::get_id();
            // Calls on this thread are the ones we are inside of: waiting for them would never end.
            observer->idle.wait(lock, [&] {
                return std::all_of(observer->callers.begin(), observer->callers.end(),
                                   [&](std::thread::id id) { return id == self; });
            });
        }
        if (auto state = weakState.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase(state->observers, observer);
        }
    });
}

void NotificationCenter::post(std::string_view name) {
    // Shared pointers keep each observer alive through the loop even if its token goes meanwhile.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& o : state_->observers)
            if (o->name == name) matching.push_back(o);
    }
    const auto self = std::this_thread::get_id();
    for (auto& o : matching) {
        {
            std::lock_guard lock(o->mutex);
            // The token may have been dropped since the list was copied. Test and entry share one
            // lock, so a drop sees either no call or a listed one.
            if (o->removed) continue;
            o->callers.push_back(self);
        }
        try {
            o->callback();
        } catch (const std::exception& e) {
            logLine("Vellumtide", "ERROR: observer of %@ failed: %@", std::string(name), describe(e));
        } catch (...) {
            logLine("Vellumtide", "ERROR: observer of %@ failed", std::string(name));
        }
        {
            std::lock_guard lock(o->mutex);
            // Takes out one entry only: when a callback posts its own name, this thread is listed
            // twice and the outer call must still count.
            o->callers.erase(std::find(o->callers.begin(), o->callers.end(), self));
        }
        o->idle.notify_all();
    }
}

}  // namespace vt
