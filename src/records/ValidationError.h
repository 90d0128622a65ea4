#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// A rules text that cannot be saved; the user sees `message` itself.
class ValidationError : public Error {
public:
    explicit ValidationError(std::string message);
    const std::string& message() const noexcept { return localizedDescription(); }
};

}  // namespace vt
