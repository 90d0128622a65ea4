/*
 * Applies each change on the main thread, where the getters also read, so the members need no
 * lock. The setters share one order: compare, store, then notify, so an observer that reads the
 * object from its callback already finds the new value. One observer list serves the status, the
 * archive problem and the inbox flag alike.
 */
#include "triage/MonitoringState.h"

#include <cassert>

namespace vt {

std::optional<int> MonitoringState::Status::reconnectAttempt() const {
    if (auto* r = std::get_if<Reconnecting>(&value_)) return r->attempt;
    return std::nullopt;
}

// None has two meanings here: the status is not Reconnecting, or it is but carries no refusal.
// reconnectAttempt() tells them apart.
std::optional<std::string> MonitoringState::Status::reconnectFailure() const {
    if (auto* r = std::get_if<Reconnecting>(&value_)) return r->failure;
    return std::nullopt;
}

std::optional<std::string> MonitoringState::Status::authErrorMessage() const {
    if (auto* a = std::get_if<AuthError>(&value_)) return a->message;
    return std::nullopt;
}

std::optional<std::string> MonitoringState::Status::connectedFailure() const {
    if (auto* c = std::get_if<Connected>(&value_)) return c->failure;
    return std::nullopt;
}

MonitoringState::MonitoringState(MainThread& mainThread) : mainThread_(mainThread) {}

const MonitoringState::Status& MonitoringState::status() const {
    assert(mainThread_.isMainThread());
    // A reference to the live member: copy it to compare with a later status.
    return status_;
}

void MonitoringState::setStatus(Status status) {
    mainThread_.invokeAndWait([this, status = std::move(status)] {
        // Payloads take part in the comparison: going from attempt 1 to attempt 2 notifies,
        // repeating attempt 2 does not.
        if (status_ == status) return;
        status_ = status;
        observers_.notify(status_);
    });
}

const std::optional<std::string>& MonitoringState::archiveProblem() const {
    assert(mainThread_.isMainThread());
    return archiveProblem_;
}

void MonitoringState::setArchiveProblem(std::optional<std::string> problem) {
    mainThread_.invokeAndWait([this, problem = std::move(problem)] {
        if (archiveProblem_ == problem) return;
        archiveProblem_ = problem;
        // The callback's argument is the same status as before, so an observer has to read
        // archiveProblem() to learn what changed.
        observers_.notify(status_);
    });
}

bool MonitoringState::archivedStayInInbox() const {
    assert(mainThread_.isMainThread());
    return archivedStayInInbox_;
}

void MonitoringState::setArchivedStayInInbox(bool stay) {
    mainThread_.invokeAndWait([this, stay] {
        if (archivedStayInInbox_ == stay) return;
        archivedStayInInbox_ = stay;
        observers_.notify(status_);
    });
}

MonitoringState::Token MonitoringState::observe(std::function<void(const Status&)> callback) {
    assert(mainThread_.isMainThread());
    return observers_.add(std::move(callback));
}

}  // namespace vt
