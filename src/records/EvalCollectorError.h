#pragma once

#include "platform/Error.h"

namespace vt {

// The collector's own failure: the shared container is not available (domain "EvalCollector",
// code 1).
class EvalCollectorError : public Error {
public:
    EvalCollectorError();
    static constexpr int kCode = 1;
};

}  // namespace vt
