/*
 * Wraps the system's reason in a readable text and a code-form description.
 */
#include "accounts/LoopbackServerError.h"

namespace vt {

LoopbackServerError::LoopbackServerError(const std::string& reason)
    : Error("The sign-in listener failed: " + reason, "LoopbackServerError(\"" + reason + "\")") {}

}  // namespace vt
