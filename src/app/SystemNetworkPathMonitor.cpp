/*
 * Turns the backend's reachability reports into a state that worker threads block on, and turns to
 * the default route when that state cannot answer. Each report passes through setState(), which
 * stores it under the mutex and wakes the waiters in waitUntilSatisfied().
 */
#include "app/SystemNetworkPathMonitor.h"

#include "app/DefaultRouteWatch.h"
#include "platform/Error.h"
#include "platform/Log.h"

#include <QNetworkInformation>
#include <QObject>

namespace vt {

namespace {

constexpr std::string_view kSystemNetworkPathMonitorTag = "Vellumtide";

}  // namespace

NetworkPathMonitor::~NetworkPathMonitor() = default;

SystemNetworkPathMonitor::SystemNetworkPathMonitor() : context_(std::make_unique<QObject>()) {
    using Info = QNetworkInformation;
    if (!Info::loadBackendByFeatures(Info::Feature::Reachability) || !Info::instance()) {
        logLine(kSystemNetworkPathMonitorTag, "No network reachability backend, following the default route instead");
        return;
    }
    hasBackend_ = true;
    auto apply = [this](Info::Reachability reachability) {
        switch (reachability) {
        case Info::Reachability::Online:
        case Info::Reachability::Site:
        case Info::Reachability::Local: setState(State::satisfied); break;
        case Info::Reachability::Disconnected: setState(State::unsatisfied); break;
        case Info::Reachability::Unknown: setState(State::unknown); break;
        }
    };
    // With `context_` as receiver, the connection ends when that object is destroyed. Connecting
    // before the current value is read means a change in between is not missed.
    QObject::connect(Info::instance(), &Info::reachabilityChanged, context_.get(), apply);
    apply(Info::instance()->reachability());
}

SystemNetworkPathMonitor::~SystemNetworkPathMonitor() = default;

void SystemNetworkPathMonitor::setState(State state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    changed_.notify_all();
}

bool SystemNetworkPathMonitor::waitUntilSatisfied(std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        if (hasBackend_) {
            // Unknown ends this wait too, and then leads on to the route watch below. A requested
            // stop gives false even when the path is satisfied.
            changed_.wait(lock, stop, [&] { return state_ != State::unsatisfied; });
            if (stop.stop_requested()) return false;
            if (state_ == State::satisfied) return true;
        }
    }
    try {
        // The mutex is released by now, so setState() is not held up while this blocks. Backend
        // reports that arrive meanwhile do not end this call.
        return DefaultRouteWatch().waitForDefaultRoute(stop);
    } catch (const Error& e) {
        // Nothing to wait on: let the caller try again rather than wait for ever.
        logLine(kSystemNetworkPathMonitorTag, "WARNING: %@", e.description());
        return !stop.stop_requested();
    }
}

}  // namespace vt
