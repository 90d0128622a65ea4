/*
 * Turns a failure's kind and message into the two texts its base class Error is built with: a
 * readable sentence and a description shaped like a constructor call. Both are composed once,
 * during construction, from the tables that map each kind to a phrase and to its enumerator's
 * name. The kind, message, refuser and response code are kept beside them, so callers can decide
 * without parsing either text.
 */
#include "mail/MailServerError.h"

namespace vt {

namespace {

std::string_view operationText(MailServerError::Kind kind) {
    using K = MailServerError::Kind;
    // There is no default case, so a compiler can warn when a new kind lacks a phrase; the return
    // after the switch covers values outside the enumeration.
    switch (kind) {
        case K::greetingFailed: return "The server greeting failed";
        case K::loginFailed: return "Login failed";
        case K::selectFailed: return "Selecting the mailbox failed";
        case K::logoutFailed: return "Logout failed";
        case K::fetchFailed: return "Fetching messages failed";
        case K::connectionFailed: return "Connection failed";
        case K::invalidArgument: return "Invalid argument";
        case K::commandFailed: return "Command failed";
        case K::createFailed: return "Creating the mailbox failed";
        case K::copyFailed: return "Copying the message failed";
        case K::storeFailed: return "Storing flags failed";
        case K::expungeFailed: return "Expunge failed";
        case K::moveFailed: return "Moving the message failed";
        case K::commandNotSupported: return "Command not supported";
        case K::authenticationFailed: return "Authentication failed";
        case K::unsupportedAuthMechanism: return "Unsupported authentication mechanism";
        case K::timeout: return "The operation timed out";
        case K::emptyIdentifierSet: return "No message identifiers were given";
    }
    return "IMAP failure";
}

// Escapes quotes and backslashes so that the closing quote stays unambiguous: a"b becomes "a\"b".
// Other characters, line breaks included, pass unchanged.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string localizedText(MailServerError::Kind kind, const std::string& message) {
    using K = MailServerError::Kind;
    if (kind == K::timeout || kind == K::emptyIdentifierSet) return std::string(operationText(kind));
    // This text is what a user reads; the server's own words are the useful part.
    if (kind == K::unsupportedAuthMechanism && !message.empty()) return message;
    // Without a message the phrase stands alone, with no dangling colon: loginFailed gives "Login
    // failed", and with "Try later" it gives "Login failed: Try later".
    if (message.empty()) return std::string(operationText(kind));
    return std::string(operationText(kind)) + ": " + message;
}

// An empty message still shows as a pair of quotes, as in MailServerError.loginFailed(""), except
// for the two kinds handled before the last return, which ignore the message.
std::string descriptionText(MailServerError::Kind kind, const std::string& message) {
    std::string out = "MailServerError.";
    out += MailServerError::kindName(kind);
    if (kind == MailServerError::Kind::timeout) return out + " (the operation timed out)";
    if (kind == MailServerError::Kind::emptyIdentifierSet) return out;
    return out + "(" + quoted(message) + ")";
}

}  // namespace

// The base is initialised before the members, so both texts are composed from `message` before it
// is moved into message_.
MailServerError::MailServerError(Kind kind, std::string message, RefusedBy refusedBy)
    : Error(localizedText(kind, message), descriptionText(kind, message)), kind_(kind), message_(std::move(message)),
      refusedBy_(refusedBy) {}

// A delegating constructor can't initialise members in its list, so the code and text are assigned
// in the body. They don't enter either composed text, which draw on `message` alone.
MailServerError::MailServerError(Kind kind, std::string message, std::string responseCode, std::string responseText)
    : MailServerError(kind, std::move(message), RefusedBy::server) {
    responseCode_ = std::move(responseCode);
    responseText_ = std::move(responseText);
}

// The views point at string literals and so never dangle. descriptionText() builds on these names,
// so renaming one changes the description too.
std::string_view MailServerError::kindName(Kind kind) {
    switch (kind) {
        case Kind::greetingFailed: return "greetingFailed";
        case Kind::loginFailed: return "loginFailed";
        case Kind::selectFailed: return "selectFailed";
        case Kind::logoutFailed: return "logoutFailed";
        case Kind::fetchFailed: return "fetchFailed";
        case Kind::connectionFailed: return "connectionFailed";
        case Kind::invalidArgument: return "invalidArgument";
        case Kind::commandFailed: return "commandFailed";
        case Kind::createFailed: return "createFailed";
        case Kind::copyFailed: return "copyFailed";
        case Kind::storeFailed: return "storeFailed";
        case Kind::expungeFailed: return "expungeFailed";
        case Kind::moveFailed: return "moveFailed";
        case Kind::commandNotSupported: return "commandNotSupported";
        case Kind::authenticationFailed: return "authenticationFailed";
        case Kind::unsupportedAuthMechanism: return "unsupportedAuthMechanism";
        case Kind::timeout: return "timeout";
        case Kind::emptyIdentifierSet: return "emptyIdentifierSet";
    }
    return "unknown";
}

}  // namespace vt
