/*
 * Hands the base class the message, bare and in labelled form.
 */
#include "records/ValidationError.h"

namespace vt {

ValidationError::ValidationError(std::string message)
    : Error(message, "ValidationError(message: \"" + message + "\")") {}

}  // namespace vt
