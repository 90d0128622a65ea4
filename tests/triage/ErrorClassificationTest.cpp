// Sorting failures into authentication, connection and other failures; the analytics category
// of a failed triage; the archive-folder fallback; raw-message decoding.
#include "accounts/AccountError.h"
#include "accounts/KeychainError.h"
#include "accounts/OAuth2Error.h"
#include "mail/MailServerError.h"
#include "platform/FileIO.h"
#include "records/ProcessingLogError.h"
#include "triage/AgentError.h"
#include "triage/ErrorClassification.h"
#include "triage/IMAPClient.h"
#include "triage/IMAPClientError.h"
#include "triage/MessageTriage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vt {
namespace {

using Kind = MailServerError::Kind;

// One failure with the answers expected from both classifiers. Both flags false means some other
// failure; no row sets both. The failure is kept as a function that throws, so rows of unrelated
// exception types fit in one table.
struct Case {
    std::string name;
    std::function<void()> raise;
    bool auth;
    bool connection;
};

// The classifiers receive the failure as a plain std::exception reference, as a general catch
// block would hand it over, so they have to find the concrete type themselves.
void expectSorted(const Case& c) {
    try {
        c.raise();
        // Reached only when raise() returned normally. The row is then reported by name, and the
        // remaining rows still run.
        ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const std::exception& e) {
        // Both questions are put to the same exception, so each row also checks the negative
        // answer. For "login failure that timed out", Kind::loginFailed has to give true here and
        // false below, although the text speaks of a time-out.
        EXPECT_EQ(isAuthError(e), c.auth) << c.name << ": " << describe(e);
        EXPECT_EQ(isConnectionError(e), c.connection) << c.name << ": " << describe(e);
    }
}

// E is deduced from the argument, and the lambda throws a copy of exactly that type, so nothing is
// sliced down to a base class. E must be copyable, both for std::function to hold the lambda and
// for the throw itself.
template <class E>
std::function<void()> raising(E error) {
    return [error] { throw error; };
}

// Many rows come in near pairs that change only the kind or only the words. "timed out" is neither
// sort under commandFailed and authentication under loginFailed, while Kind::timeout is a
// connection failure with no words at all. A missing sign-in mechanism counts as connection when
// the library's kind says so, and as neither when only the text of a general Error does.
TEST(ErrorClassification, SortsLibraryAndOwnFailures) {
    const UUID id = UUID::random();
    // Three groups are easy to break. "geoffrey" and "geofence" contain the letters "eof", so a
    // substring search for EOF would wrongly report a lost connection. System errors go by code,
    // whether it comes from the generic category (make_error_code) or the system category (the
    // ECONNRESET row). Of the OAuth2 failures only refreshFailed is authentication; a busy token
    // endpoint, a refused code exchange and a missing refresh token are neither.
    const std::vector<Case> cases = {
        {"login refused", raising(MailServerError(Kind::loginFailed, "[AUTHENTICATIONFAILED] Invalid credentials")), true, false},
        {"XOAUTH2 refused", raising(MailServerError(Kind::authenticationFailed, "[AUTHENTICATIONFAILED] bad token")), true, false},
        {"XOAUTH2 not offered", raising(MailServerError(Kind::unsupportedAuthMechanism, "XOAUTH2 not advertised by server")), false, true},
        // Of other failures the text says nothing: only the library's kind tells a missing mechanism.
        {"mechanism not offered in words", raising(Error("Sign-in failed", "Sasl: authentication mechanism PLAIN not advertised")), false, false},
        {"plain command failure", raising(MailServerError(Kind::commandFailed, "[SERVERBUG] Internal error")), false, false},
        // The library's failures go by their kind, not by the words the server chose.
        {"command refused with time-out words", raising(MailServerError(Kind::commandFailed, "the server timed out")), false, false},
        {"fetch refused with EOF words", raising(MailServerError(Kind::fetchFailed, "[UNAVAILABLE] eof in message file")), false, false},
        {"response refused for its content",
         raising(MailServerError(Kind::fetchFailed, "Invalid response from server: lists nested too deeply at byte 4096")), false, false},
        {"library time-out", raising(MailServerError(Kind::timeout)), false, true},
        {"connection reset", raising(MailServerError(Kind::connectionFailed, "Connection reset by peer")), false, true},
        {"closed stream", raising(MailServerError(Kind::connectionFailed, "EOF: the server closed the connection")), false, true},
        {"unreadable stream",
         raising(MailServerError(Kind::connectionFailed, "Invalid response from server: line longer than 1048576 bytes at byte 9 (connection reset by client)")),
         false, true},
        {"refused greeting", raising(MailServerError(Kind::greetingFailed, "Server refused the connection: too many")), false, true},
        {"eof inside a word", raising(Error("x", "Stream.geofence")), false, false},
        {"file below a home named geoffrey",
         raising(FileError("/home/geoffrey/.local/share/vellumtide/processing_log.json", "write", ENOSPC)), false, false},
        {"log write below a home named geoffrey",
         raising(ProcessingLogError::fileWriteError(FileError("/home/geoffrey/.local/share/vellumtide/processing_log.json", "write", ENOSPC))),
         false, false},
        {"connection words of another kind", raising(Error("Socket not connected", "connection reset, broken pipe, timed out, eof")), false, false},
        {"session gone", raising(MailServerError(Kind::connectionFailed, "Not connected to server")), false, true},
        {"login failure that timed out", raising(MailServerError(Kind::loginFailed, "timed out")), true, false},
        {"client without session", raising(IMAPClientError::notConnected()), false, true},
        {"socket not connected", raising(std::system_error(std::make_error_code(std::errc::not_connected))), false, true},
        {"network unreachable", raising(std::system_error(std::make_error_code(std::errc::network_unreachable))), false, true},
        {"connection reset by code", raising(std::system_error(ECONNRESET, std::system_category())), false, true},
        {"no space by code", raising(std::system_error(std::make_error_code(std::errc::no_space_on_device))), false, false},
        {"broken pipe", raising(std::system_error(std::make_error_code(std::errc::broken_pipe))), false, true},
        {"refused refresh", raising(OAuth2Error::refreshFailed("HTTP 400: {\"error\": \"invalid_grant\"}")), true, false},
        {"busy token endpoint", raising(OAuth2Error::refreshUnavailable("HTTP 503: unknown")), false, false},
        {"refused code exchange", raising(OAuth2Error::tokenExchangeFailed("HTTP 400: bad")), false, false},
        {"no refresh token", raising(OAuth2Error::missingRefreshToken()), false, false},
        {"refresh that timed out", raising(OAuth2Error::refreshFailed("timed out")), true, false},
        {"agent error", raising(AgentError::accountNotFound(id)), false, false},
        {"account error", raising(AccountError::accountNotFound(id)), false, false},
        {"keychain error", raising(KeychainError::itemNotFound()), false, false},
        {"foreign exception", raising(std::runtime_error("Network is down")), false, false},
    };
    for (const auto& c : cases) expectSorted(c);
}

// A connection the library gave up for its link (no byte of a response, or too few, for its read
// time-out; a write that could not go out) is its own time-out, nothing else: not a connection
// the server closed or reset while it sent a message, not a refusal in time-out words.
TEST(ErrorClassification, OnlyTheLibrarysTimeOutIsALinkGivenUp) {
    // This question is narrower than isConnectionError(): a reset connection and a client without
    // session are connection failures in the table above, yet false here. A time-out reported by
    // the operating system is false as well, since only Kind::timeout counts.
    const std::vector<std::pair<std::function<void()>, bool>> cases = {
        {raising(MailServerError(Kind::timeout)), true},
        {raising(MailServerError(Kind::connectionFailed, "Connection closed by server (EOF)")), false},
        {raising(MailServerError(Kind::connectionFailed, "Connection reset by peer")), false},
        {raising(MailServerError(Kind::selectFailed, "Mailbox lock timed out", MailServerError::RefusedBy::server)), false},
        {raising(std::system_error(std::make_error_code(std::errc::timed_out))), false},
        {raising(IMAPClientError::notConnected()), false},
        {raising(Error("Socket not connected", "timeout")), false},
    };
    for (const auto& [raise, linkGaveUp] : cases) {
        try {
            raise();
        } catch (const std::exception& e) {
            // The description is printed on a mismatch because these rows carry no name.
            EXPECT_EQ(isLinkGiveUp(e), linkGaveUp) << describe(e);
        }
    }
}

// A refused login asks for a new sign-in only when its response code (as the library parsed it)
// says the credentials are at fault; a code of the moment is a passing refusal, whatever the
// words say. Gmail's connection limit is told by its words, under ALERT alone.
TEST(ErrorClassification, RefusedLoginsAreAuthenticationFailuresOnlyWhenTheCodeBlamesTheCredentials) {
    // One flag drives two expectations: true means the credentials are at fault and a new sign-in
    // is needed, false means the refusal will pass.
    struct Refusal {
        std::string code;
        std::string text;
        bool signIn;
    };
    // The same words get different answers under different codes: "Maximum number of connections"
    // passes under UNAVAILABLE and LIMIT but is an authentication failure under
    // AUTHENTICATIONFAILED. ALERT is the one code here where the words decide: "Too many
    // simultaneous connections", with a capital or without, is passing, while the other ALERT
    // texts ask for a sign-in. With no code at all the refusal counts against the credentials,
    // even with those same words.
    const std::vector<Refusal> refusals = {
        {"AUTHENTICATIONFAILED", "Authentication failed.", true},
        {"AUTHORIZATIONFAILED", "Not authorized.", true},
        {"EXPIRED", "Password expired.", true},
        {"", "Invalid credentials", true},
        {"ALERT", "Please log in via your web browser", true},
        {"ALERT", "Application-specific password required", true},
        {"UNAVAILABLE", "Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)", false},
        {"LIMIT", "Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)", false},
        {"INUSE", "Mailbox in use", false},
        {"SERVERBUG", "Internal error", false},
        {"OVERQUOTA", "Account exceeded command or bandwidth limits. (Failure)", false},
        {"ALERT", "Too many simultaneous connections. (Failure)", false},
        {"ALERT", "too many simultaneous connections", false},
        // The words alone, without the code, say nothing.
        {"", "Too many simultaneous connections. (Failure)", true},
        {"AUTHENTICATIONFAILED", "Maximum number of connections exceeded", true},
    };
    // Password logins and XOAUTH2 logins fail with different kinds, and every row has to give the
    // same answer for both.
    for (Kind kind : {Kind::loginFailed, Kind::authenticationFailed})
        for (const auto& r : refusals) {
            // Rebuilds the server's line, such as "[INUSE] Mailbox in use", while code and text
            // are also passed separately, as a parsed response would have them. A row without a
            // code gets no brackets.
            const std::string message = r.code.empty() ? r.text : "[" + r.code + "] " + r.text;
            const MailServerError refused(kind, message, r.code, r.text);
            // Names the refusal in the output of the three expectations below, which do not say
            // which row or kind they belong to.
            SCOPED_TRACE(describe(refused));
            EXPECT_EQ(isAuthError(refused), r.signIn);
            // The two answers are exact opposites for a refused login: it either asks for a new
            // sign-in or passes, never both and never neither.
            EXPECT_EQ(isPassingLoginRefusal(refused), !r.signIn);
            // Several texts mention connections, but a refused login is no lost connection.
            EXPECT_FALSE(isConnectionError(refused));
        }
    // A code of the moment on another command is no login refusal at all.
    const MailServerError fetch(Kind::fetchFailed, "[UNAVAILABLE] busy", "UNAVAILABLE", "busy");
    // The code UNAVAILABLE matters to the login classifiers only on a login kind, so a busy fetch
    // is neither an authentication failure nor a passing login refusal.
    EXPECT_FALSE(isAuthError(fetch));
    EXPECT_FALSE(isPassingLoginRefusal(fetch));
    // A token endpoint answering 503 is temporary too, but it is not the mail server refusing a
    // login.
    EXPECT_FALSE(isPassingLoginRefusal(OAuth2Error::refreshUnavailable("HTTP 503: unknown")));
}

// The step can change the verdict on one and the same kind: connectionFailed is F::connection at
// the raw fetch but F::message inside a decision. Authentication is recognised whatever the step
// in these rows, so a refused token refresh inside a decision is still F::authentication. What
// fits neither ends as F::message, including a runtime_error that says "Broken pipe".
TEST(ErrorClassification, TriageFailuresGoByStepAndKind) {
    using F = TriageFailure;
    using S = TriageStep;
    // Like Case, with the step at which the failure happened, because the exception alone does not
    // settle the result.
    struct StepCase {
        std::string name;
        std::function<void()> raise;
        S step;
        F expected;
    };
    const std::vector<StepCase> cases = {
        {"dropped fetch", raising(MailServerError(Kind::connectionFailed, "Connection closed by server (EOF)")), S::rawFetch, F::connection},
        {"fetch without session", raising(IMAPClientError::notConnected()), S::rawFetch, F::connection},
        {"silent server at the move", raising(MailServerError(Kind::timeout)), S::move, F::connection},
        {"refused response", raising(MailServerError(Kind::fetchFailed, "Invalid response from server: lists nested too deeply")),
         S::rawFetch, F::message},
        {"refused move", raising(MailServerError(Kind::moveFailed, "[TRYCREATE] no such mailbox")), S::move, F::message},
        {"login refused at the move", raising(MailServerError(Kind::loginFailed, "[AUTHENTICATIONFAILED] no")), S::move, F::authentication},
        {"foreign failure with connection words", raising(std::runtime_error("Broken pipe")), S::rawFetch, F::message},
        // A decision maker's failures are its own, whatever their words.
        {"model under videofiles", raising(Error("The model could not be loaded", "LlamaError.modelLoadFailed(/home/dana/videofiles/q.gguf)")),
         S::decision, F::message},
        {"answer quoting connection words", raising(Error("Unreadable answer", "LanguageModelError.decodingFailure(connection reset, not connected)")),
         S::decision, F::message},
        {"library failure inside a decision", raising(MailServerError(Kind::connectionFailed, "Not connected to server")), S::decision, F::message},
        {"token refresh refused inside a decision", raising(OAuth2Error::refreshFailed("HTTP 400")), S::decision, F::authentication},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const std::exception& e) {
            // The step comes from the table, not from the exception, so the rows marked
            // S::decision show that connection words or a connection kind are overruled there.
            EXPECT_EQ(classifyTriageFailure(e, c.step), c.expected) << c.name;
        }
    }
}

// The text is compared exactly, so any change in wording or punctuation fails here.
TEST(ErrorClassification, NotConnectedDescribesItself) {
    auto e = IMAPClientError::notConnected();
    EXPECT_EQ(e.localizedDescription(), "Not connected to IMAP server");
}

// Matching is by words in a fixed order, and the first hit wins. "timeout while parsing the token"
// has words of three categories and ends as tokenLimit, so token words come before both others.
// Text without a known word falls through to llmFailure.
TEST(ErrorClassification, TriageCategoryFollowsTheWordsInOrder) {
    // Case counts in part: "timeout" and "Timeout" are found, "TIMEOUT" is not and falls back to
    // llmFailure. "tokenize" is enough for tokenLimit, so words are matched as parts of longer
    // ones. "llama_decode failed" goes to parsingError, although "Failed to create llama context"
    // gets the fallback.
    const std::vector<std::pair<std::string, ErrorCategory>> cases = {
        {"LlamaError.promptTooLong(Prompt too long: 5000 tokens exceeds limit of 4096)", ErrorCategory::tokenLimit},
        {"Failed to tokenize prompt", ErrorCategory::tokenLimit},
        {"Token budget", ErrorCategory::tokenLimit},
        {"request timeout", ErrorCategory::timeout},
        {"Timeout was reached", ErrorCategory::timeout},
        {"TIMEOUT", ErrorCategory::llmFailure},
        {"Failed to parse JSON from model output: {", ErrorCategory::parsingError},
        {"Parse error", ErrorCategory::parsingError},
        {"llama_decode failed with code 1", ErrorCategory::parsingError},
        {"network unreachable", ErrorCategory::networkError},
        {"Network down", ErrorCategory::networkError},
        {"NSURLErrorDomain -1009", ErrorCategory::networkError},
        {"timeout while parsing the token", ErrorCategory::tokenLimit},
        {"Exhausted all retry attempts for LLM triage", ErrorCategory::llmFailure},
        {"Failed to create llama context", ErrorCategory::llmFailure},
    };
    for (const auto& [text, category] : cases)
        EXPECT_EQ(rawValue(triageErrorCategory(text)), rawValue(category)) << text;
}

// A command the server answered NO or BAD is its refusal, apart from a response the parser
// refused (one message's data), the library's own failures and a refused login.
TEST(ErrorClassification, ServerRefusalsGoByWhoRefused) {
    using RefusedBy = MailServerError::RefusedBy;
    // The error is held by value because every row is a MailServerError; the failures of other
    // types are checked after the loop.
    struct RefusalCase {
        std::string name;
        MailServerError error;
        bool refusal;
    };
    // Kind alone is not enough: fetchFailed is a refusal when RefusedBy::server is given, but not
    // with RefusedBy::parser or with neither, as for a UID that does not exist. RefusedBy alone is
    // not enough either: both login rows name the server and are still excluded, since refused
    // logins have classifiers of their own.
    const std::vector<RefusalCase> cases = {
        {"busy fetch", MailServerError(Kind::fetchFailed, "[UNAVAILABLE] Temporary failure", RefusedBy::server), true},
        {"select of a locked mailbox", MailServerError(Kind::selectFailed, "Mailbox lock timed out", RefusedBy::server), true},
        {"search", MailServerError(Kind::commandFailed, "[SERVERBUG] Search failed", RefusedBy::server), true},
        {"parser refused a message's data",
         MailServerError(Kind::fetchFailed, "Invalid response from server: lists nested too deeply", RefusedBy::parser), false},
        {"no such message", MailServerError(Kind::fetchFailed, "No message with UID 6"), false},
        {"refused login", MailServerError(Kind::loginFailed, "[UNAVAILABLE] Temporary failure", RefusedBy::server), false},
        {"refused XOAUTH2", MailServerError(Kind::authenticationFailed, "[AUTHENTICATIONFAILED] bad token", RefusedBy::server), false},
        {"transport", MailServerError(Kind::connectionFailed, "Connection reset by peer"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isServerRefusal(c.error), c.refusal) << c.name;
        // Only the refusal rows are really tested here. For the others c.refusal is false and the
        // condition holds at once, which leaves the transport row free to be a connection failure.
        EXPECT_FALSE(isConnectionError(c.error) && c.refusal) << c.name;
    }
    // A general Error with the same bracketed words is no refusal, because the type has to be the
    // library's.
    EXPECT_FALSE(isServerRefusal(Error("[UNAVAILABLE] Temporary failure", "refused")));
    EXPECT_FALSE(isServerRefusal(IMAPClientError::notConnected()));
}

// A refusal is for the moment by its response code alone, as RFC 5530 names them; no code, or one
// that needs somebody to change something, is a refusal that lasts.
TEST(ErrorClassification, ServerRefusalsForTheMomentGoByTheirCode) {
    // "passing" means the same command may succeed later without anyone changing anything.
    struct CodeCase {
        std::string code;
        bool passing;
    };
    // A full quota is listed as passing next to a busy or locked mailbox, whereas a missing
    // mailbox or missing permission lasts.
    const std::vector<CodeCase> cases = {
        {"INUSE", true},       {"UNAVAILABLE", true},  {"SERVERBUG", true}, {"LIMIT", true},
        {"OVERQUOTA", true},   {"TRYCREATE", false},   {"NONEXISTENT", false}, {"NOPERM", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The text is the same in every row, so only the code can make the difference. The row
        // with an empty code gives the message "[] words", and the separate code field, being
        // empty, makes it a lasting refusal.
        const MailServerError refused(Kind::moveFailed, "[" + c.code + "] words", c.code, "words");
        EXPECT_EQ(isPassingServerRefusal(refused), c.passing) << c.code;
    }
    // Only the server's own refusal of a command counts, whatever its words.
    EXPECT_FALSE(isPassingServerRefusal(MailServerError(Kind::loginFailed, "[UNAVAILABLE] x", "UNAVAILABLE", "x")));
    // INUSE is in the message, but the parser refused the response, so the bracketed word does not
    // count as the server's code.
    EXPECT_FALSE(isPassingServerRefusal(MailServerError(Kind::moveFailed, "[INUSE] x", MailServerError::RefusedBy::parser)));
    EXPECT_FALSE(isPassingServerRefusal(Error("[INUSE] Mailbox is locked", "refused")));
}

// Valid UTF-8 comes back byte for byte: C3 A9 is already a well-formed "é" and must not be encoded
// a second time.
TEST(RawMessageDecoding, ReadsLatin1WhenNotUtf8) {
    EXPECT_EQ(MessageTriage::decodeRawMessage("Subject: caf\xc3\xa9"), "Subject: caf\xc3\xa9");
    // E9 followed by a space is not valid UTF-8, so the text is read as Latin-1, where each byte
    // is the code point of the same number. Written as UTF-8, E9 becomes C3 A9 and FF becomes C3
    // BF, while the ASCII part stays as it was. The space in the literal also ends the hex escape,
    // which would otherwise take in any hex digits that follow.
    EXPECT_EQ(MessageTriage::decodeRawMessage("Subject: caf\xe9 \xff"), "Subject: caf\xc3\xa9 \xc3\xbf");
}

}  // namespace
}  // namespace vt
