#pragma once

#include "platform/Error.h"

namespace vt {

// The failure of an IMAPClient operation that needs a server connection while the client holds
// none. Every value of it counts as a connection failure (isConnectionError).
class IMAPClientError : public Error {
public:
    enum class Kind { notConnected };

    // "Not connected to IMAP server".
    static IMAPClientError notConnected();

    Kind kind() const noexcept { return kind_; }

private:
    IMAPClientError(Kind kind, std::string localized, std::string description);
    Kind kind_;
};

}  // namespace vt
