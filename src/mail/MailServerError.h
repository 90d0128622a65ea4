#pragma once

#include "platform/Error.h"

#include <string>
#include <string_view>

namespace vt {

// The one failure value of the IMAP library. Every operation fails with the kind named after it,
// carrying the server's text (a refused command: "[AUTHENTICATIONFAILED] Authentication failed.")
// or the library's own (a transport failure: "Connection reset by peer"). Two kinds carry no text.
//
// Transport failures are `connectionFailed`, and their texts keep the phrases callers sort
// failures by: "connection reset", "broken pipe", "network is down", "timed out", "eof" (a
// connection the server closed) and "not connected" (a session whose connection is gone).
// A refused LOGIN is `loginFailed`, a refused AUTHENTICATE `authenticationFailed`; a server
// without XOAUTH2 gives `unsupportedAuthMechanism` with "XOAUTH2 not advertised by server".
//
// No text ever holds a password, an access token or a command line that carried one.
class MailServerError : public Error {
public:
    enum class Kind {
        greetingFailed,
        loginFailed,
        selectFailed,
        logoutFailed,
        fetchFailed,
        connectionFailed,
        invalidArgument,
        commandFailed,
        createFailed,
        copyFailed,
        storeFailed,
        expungeFailed,
        moveFailed,
        commandNotSupported,
        authenticationFailed,
        unsupportedAuthMechanism,
        timeout,              // no text
        emptyIdentifierSet,   // no text
    };

    MailServerError(Kind kind, std::string message = {});

    Kind kind() const noexcept { return kind_; }
    // The server's or the library's text; empty for the two text-less kinds.
    const std::string& message() const noexcept { return message_; }

    // "loginFailed", "timeout", ...
    static std::string_view kindName(Kind kind);

private:
    Kind kind_;
    std::string message_;
};

}  // namespace vt
