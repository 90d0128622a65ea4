#pragma once

#include "records/ErrorCategory.h"

#include <exception>
#include <string_view>

// How the triage engine sorts the failures that reach it. Pure functions, safe on any thread;
// none fails. The two tests are independent (one failure may satisfy both); each caller fixes
// which it asks first.
namespace vt {

// Refused credentials, which only signing in again mends: a refused token refresh
// (OAuth2Error::refreshFailed), or a LOGIN (the library's loginFailed) or AUTHENTICATE
// (authenticationFailed) that the server refused for the credentials. Which refusal that is the
// response code decides (never the text): AUTHENTICATIONFAILED, AUTHORIZATIONFAILED, EXPIRED
// (RFC 5530), none at all (many servers give none for a wrong password), and ALERT, whose text
// asks the user to act (Gmail: "Please log in via your web browser", "Application-specific
// password required"), except Gmail's connection limit. Every other code is a passing refusal.
bool isAuthError(const std::exception& error);

// A LOGIN or AUTHENTICATE the server refused for the moment, not for the credentials: a code of
// RFC 5530 such as UNAVAILABLE, LIMIT (too many connections: Dovecot's
// mail_max_userip_connections), INUSE, SERVERBUG or OVERQUOTA (Gmail's daily download allowance
// used up), any other code but those isAuthError names, and Gmail's connection limit, "[ALERT]
// Too many simultaneous connections. (Failure)", which has no better code than ALERT and is told
// by that text alone. Logging in again later mends it.
bool isPassingLoginRefusal(const std::exception& error);

// A failure the connection is to blame for, decided by type and kind alone: the library's
// transport failure (connectionFailed), time-out, refused greeting and a server without XOAUTH2;
// every IMAPClientError; an operating-system error (std::system_error) whose code is a
// transport's (connection reset, aborted or refused, broken pipe, not connected, network down,
// reset or unreachable, host unreachable, timed out). Nothing else is, whatever its text: a
// command the server or the parser refused, a file that could not be written, a decision.
bool isConnectionError(const std::exception& error);

// A connection the library gave up for its link (MailServerError::Kind::timeout, which
// isConnectionError holds for as well): no byte of a response came for the read time-out, or too
// few to count as a link at all, or a command could not go out. Unlike a connection the server
// closed or reset while it sent a message, which may be that message's doing (a damaged file
// that ends the server's process), it says nothing of what was being fetched.
bool isLinkGiveUp(const std::exception& error);

// A command the server answered with NO or BAD (MailServerError::RefusedBy::server), other than
// a refused LOGIN or AUTHENTICATE, which isAuthError sorts: the command's failure and, as often as
// not, a passing one (a busy server, a mailbox lock that timed out), never by itself a verdict on
// the messages it named.
bool isServerRefusal(const std::exception& error);

// A server refusal (isServerRefusal) whose response code says it is for the moment: UNAVAILABLE,
// INUSE (a mailbox locked by another process), SERVERBUG or LIMIT (RFC 5530), and OVERQUOTA,
// which Gmail answers to every command for about a day once the account's daily download
// allowance is used up ("[OVERQUOTA] Account exceeded command or bandwidth limits.") and which a
// full quota mends once the user makes room. The same command may go through later; a refusal
// with another code or none (TRYCREATE: the mailbox is gone) stays until somebody changes
// something.
bool isPassingServerRefusal(const std::exception& error);

// Where the triage of one message failed.
enum class TriageStep { rawFetch, decision, move };

// What a failure of the triage of one message stands for: the connection's fault (the monitor
// loop reconnects and takes the message again), refused credentials (the loop stops), or the
// message's own failure (recorded in its log entry).
enum class TriageFailure { connection, authentication, message };

// isConnectionError first, then isAuthError, as the triage of one message asks them; except that
// a decision maker's failure is never the connection's: the model runs on this machine, and its
// failures' texts carry outside words (a model file's path, a quoted answer).
TriageFailure classifyTriageFailure(const std::exception& error, TriageStep step);

// The analytics category of a failed triage, from the failure's description (case-sensitive):
// "token"/"Token" -> tokenLimit, "timeout"/"Timeout" -> timeout, "parse"/"Parse"/"decode" ->
// parsingError, "network"/"Network"/"NSURLError" -> networkError, else llmFailure.
ErrorCategory triageErrorCategory(std::string_view description);

}  // namespace vt
