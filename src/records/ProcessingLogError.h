#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// The failures of ProcessingLogManager. The four cases with a payload read as a fixed text
// followed by the localized description of the wrapped failure.
class ProcessingLogError : public Error {
public:
    enum class Case { fileReadError, fileWriteError, jsonDecodingError, jsonEncodingError, appGroupUnavailable };

    static ProcessingLogError fileReadError(const std::exception& underlying);
    static ProcessingLogError fileWriteError(const std::exception& underlying);
    static ProcessingLogError jsonDecodingError(const std::exception& underlying);
    static ProcessingLogError jsonEncodingError(const std::exception& underlying);
    static ProcessingLogError appGroupUnavailable();

    Case errorCase() const noexcept { return case_; }

private:
    ProcessingLogError(Case c, std::string localized, std::string description);
    Case case_;
};

}  // namespace vt
