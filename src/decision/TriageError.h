#pragma once

#include "platform/Error.h"

namespace vt {

// The failure of the on-device decision maker when no shorter body is left to try.
class TriageError : public Error {
public:
    enum class Case { exhaustedRetries };
    static TriageError exhaustedRetries();  // "Exhausted all retry attempts for LLM triage"
    Case errorCase() const noexcept { return case_; }
    bool operator==(const TriageError& other) const { return case_ == other.case_; }

private:
    TriageError(Case c, std::string localized, std::string description);
    Case case_;
};

}  // namespace vt
