/*
 * Holds the class's only out-of-line virtual, so common ABIs emit its vtable here once.
 */
#include "triage/ModelUnavailable.h"

namespace vt {

ModelUnavailable::~ModelUnavailable() = default;

}  // namespace vt
