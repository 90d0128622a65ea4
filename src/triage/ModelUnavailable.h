#pragma once

#include <exception>

namespace vt {

// What a decision maker's failure also is when it has no model to decide with (its model file
// is not there, or not any more): no verdict on the message. The triage of one message leaves the
// message untouched for the next start (no log entry, not marked as handled), and the monitor
// loop ends as on a stop, to be started again once a model is in place. Decision makers throw an
// exception type that derives from their own error and from this.
class ModelUnavailable {
public:
    virtual ~ModelUnavailable();

    static bool is(const std::exception& error) { return dynamic_cast<const ModelUnavailable*>(&error) != nullptr; }
};

}  // namespace vt
