/*
 * Passes the base class one fixed message and one fixed description carrying code 1.
 */
#include "records/EvalCollectorError.h"

namespace vt {

EvalCollectorError::EvalCollectorError()
    : Error("Cannot access App Group container",
            "Error Domain=EvalCollector Code=1 \"Cannot access App Group container\"") {}

}  // namespace vt
