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
// A failure the server's completion stands for (a NO or BAD) also keeps its response code as the
// parser read it, so that callers can tell a refusal of the credentials
// ([AUTHENTICATIONFAILED]) from one of the moment ([LIMIT], [UNAVAILABLE]) without reading text.
//
// A command that was answered and failed says who refused it (refusedBy()): the server, with a NO
// or BAD completion (often passing: "[UNAVAILABLE]", "[SERVERBUG]", a mailbox lock that timed
// out), or this library's parser, which could not take a response for the data of what was asked
// (a message's structure nested too deeply); every other failure says `none`.
//
// No text ever holds a password, an access token or a command line that carried one.
class MailServerError : public Error {
public:
    enum class RefusedBy { none, server, parser };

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

    MailServerError(Kind kind, std::string message = {}, RefusedBy refusedBy = RefusedBy::none);
    // A command the server refused (refusedBy() is `server`): `message` is the server's words as
    // a whole ("[LIMIT] Maximum number of connections ..."), `responseCode` the code's name,
    // `responseText` the words after the code.
    MailServerError(Kind kind, std::string message, std::string responseCode, std::string responseText);

    Kind kind() const noexcept { return kind_; }
    RefusedBy refusedBy() const noexcept { return refusedBy_; }
    // The server's or the library's text; empty for the two text-less kinds.
    const std::string& message() const noexcept { return message_; }

    // The response code of the server's refusal, upper-cased ("LIMIT", "AUTHENTICATIONFAILED",
    // "ALERT"); empty when the server gave none, and for every failure that is not a refusal.
    const std::string& responseCode() const noexcept { return responseCode_; }
    // The refusal's human-readable text, without its code ("Maximum number of connections ...");
    // empty for a failure that is not a refusal.
    const std::string& responseText() const noexcept { return responseText_; }

    // "loginFailed", "timeout", ...
    static std::string_view kindName(Kind kind);

private:
    Kind kind_;
    std::string message_;
    RefusedBy refusedBy_;
    std::string responseCode_;
    std::string responseText_;
};

}  // namespace vt
