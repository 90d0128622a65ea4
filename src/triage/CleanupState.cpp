/*
 * Carries the counters of a clean-up run across threads without a lock: the getters assert that
 * they run on the main thread, and the setters share one template that does its comparing, writing
 * and notifying there.
 */
#include "triage/CleanupState.h"

#include <cassert>

namespace vt {

CleanupState::CleanupState(MainThread& mainThread) : mainThread_(mainThread) {}

bool CleanupState::isRunning() const {
    assert(mainThread_.isMainThread());
    return isRunning_;
}
int CleanupState::processed() const {
    assert(mainThread_.isMainThread());
    return processed_;
}
int CleanupState::total() const {
    assert(mainThread_.isMainThread());
    return total_;
}
int CleanupState::archived() const {
    assert(mainThread_.isMainThread());
    return archived_;
}
int CleanupState::errors() const {
    assert(mainThread_.isMainThread());
    return errors_;
}

template <class T>
void CleanupState::set(T& field, T value, Property property) {
    // The captures by reference hold because the call returns after the lambda has run. The
    // comparison belongs inside it: done on the calling thread, it would read the field while the
    // main thread may be writing it. The write precedes the notification, so an observer that
    // calls a getter reads the new value.
    mainThread_.invokeAndWait([this, &field, value, property] {
        if (field == value) return;
        field = value;
        observers_.notify(property);
    });
}

void CleanupState::setIsRunning(bool value) { set(isRunning_, value, Property::isRunning); }
void CleanupState::setProcessed(int value) { set(processed_, value, Property::processed); }
void CleanupState::setTotal(int value) { set(total_, value, Property::total); }
void CleanupState::setArchived(int value) { set(archived_, value, Property::archived); }
void CleanupState::setErrors(int value) { set(errors_, value, Property::errors); }

CleanupState::Token CleanupState::observe(std::function<void(const Property&)> callback) {
    assert(mainThread_.isMainThread());
    return observers_.add(std::move(callback));
}

}  // namespace vt
