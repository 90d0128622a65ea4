/*
 * Builds the not-connected error through one named factory, so its kind and both of its texts are
 * set together.
 */
#include "triage/IMAPClientError.h"

namespace vt {

IMAPClientError::IMAPClientError(Kind kind, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), kind_(kind) {}

IMAPClientError IMAPClientError::notConnected() {
    return IMAPClientError(Kind::notConnected, "Not connected to IMAP server", "IMAPClientError.notConnected");
}

}  // namespace vt
