/*
 * Builds the error in a factory that ties the case to its texts, since the constructor is private.
 */
#include "decision/TriageError.h"

namespace vt {

TriageError::TriageError(Case c, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), case_(c) {}

TriageError TriageError::exhaustedRetries() {
    return TriageError(Case::exhaustedRetries, "Exhausted all retry attempts for LLM triage", "TriageError.exhaustedRetries");
}

}  // namespace vt
