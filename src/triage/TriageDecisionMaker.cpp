/*
 * Defines the virtual destructor out of line, giving the interface one home.
 */
#include "triage/TriageDecisionMaker.h"

namespace vt {

TriageDecisionMaker::~TriageDecisionMaker() = default;

}  // namespace vt
