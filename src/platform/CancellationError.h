#pragma once

#include "platform/Error.h"

namespace vt {

// Thrown by a blocking call that gave up because stop was requested through its std::stop_token.
// Callers that requested the stop expect it and record nothing.
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.", "CancellationError") {}
};

}  // namespace vt
