#pragma once

#include "platform/Error.h"

namespace vt {

// The analytics service did not accept a request: no HTTP response came back, or its status was
// outside 200 to 299.
class OpenPanelError : public Error {
public:
    enum class Case { requestFailed };
    static OpenPanelError requestFailed();
    Case errorCase() const noexcept { return Case::requestFailed; }

private:
    OpenPanelError();
};

}  // namespace vt
