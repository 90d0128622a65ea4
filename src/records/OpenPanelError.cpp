/*
 * Gives the error for a refused analytics request its fixed text and identifier.
 */
#include "records/OpenPanelError.h"

namespace vt {

OpenPanelError::OpenPanelError()
    : Error("The analytics service did not accept the request.", "OpenPanelError.requestFailed") {}

OpenPanelError OpenPanelError::requestFailed() { return OpenPanelError(); }

}  // namespace vt
