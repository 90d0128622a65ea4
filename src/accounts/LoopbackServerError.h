#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// The sign-in's loopback listener could not listen (or stopped accepting): the system's reason.
class LoopbackServerError : public Error {
public:
    explicit LoopbackServerError(const std::string& reason);
};

}  // namespace vt
