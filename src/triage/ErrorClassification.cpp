/*
 * Sorts caught exceptions by dynamic type first, then by error kind and server response code. The
 * file-local helpers split refused logins into credential refusals and passing ones, and the
 * public predicates build on that split, so the two login answers cannot both hold for one error.
 * classifyTriageFailure combines the connection and credential tests for one triage step. Nothing
 * here keeps state. Callers must pass the exception as it was caught by reference: a copy sliced
 * to std::exception loses its type and fails every test. Only triageErrorCategory works from text
 * alone.
 */
#include "triage/ErrorClassification.h"

#include "accounts/OAuth2Error.h"
#include "mail/ImapValue.h"
#include "mail/MailServerError.h"
#include "triage/IMAPClientError.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <string>
#include <utility>

namespace vt {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool isRefusedLogin(const MailServerError& error) {
    return error.kind() == MailServerError::Kind::loginFailed || error.kind() == MailServerError::Kind::authenticationFailed;
}

// Gmail's words when an account holds its 15 connections already; its code is ALERT, which Gmail
// also gives refusals that need the user.
bool isGmailConnectionLimit(const MailServerError& error) {
    // The text is lowercased before the search, so the phrase searched for must itself stay in
    // lower case or it would never match.
    return error.responseCode() == "ALERT" &&
           contains(asciiLowercased(error.responseText()), "too many simultaneous connections");
}

// Meaningful only after isRefusedLogin: an empty code counts as refused credentials here, so a
// plain NO to some other command would pass as a bad password. With LIMIT both tests fail, and the
// refusal is a passing one.
bool refusesCredentials(const MailServerError& error) {
    const std::string& code = error.responseCode();
    if (code.empty() || code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" || code == "EXPIRED") return true;
    return code == "ALERT" && !isGmailConnectionLimit(error);
}

}  // namespace

bool isAuthError(const std::exception& error) {
    if (auto* mail = dynamic_cast<const MailServerError*>(&error)) return isRefusedLogin(*mail) && refusesCredentials(*mail);
    if (auto* oauth = dynamic_cast<const OAuth2Error*>(&error)) return oauth->kind() == OAuth2Error::Kind::refreshFailed;
    return false;
}

bool isPassingLoginRefusal(const std::exception& error) {
    auto* mail = dynamic_cast<const MailServerError*>(&error);
    return mail && isRefusedLogin(*mail) && !refusesCredentials(*mail);
}

bool isConnectionError(const std::exception& error) {
    if (auto* mail = dynamic_cast<const MailServerError*>(&error)) {
        // Refused logins fall to the default, so no MailServerError satisfies both this test and
        // isAuthError.
        switch (mail->kind()) {
            case MailServerError::Kind::connectionFailed:
            case MailServerError::Kind::timeout:
            case MailServerError::Kind::greetingFailed:
            case MailServerError::Kind::unsupportedAuthMechanism: return true;
            default: return false;
        }
    }
    if (dynamic_cast<const IMAPClientError*>(&error)) return true;
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // Error numbers mean something only within their category; without this check another
        // category's code could equal one of the transport values below by chance.
        if (system->code().category() != std::generic_category() && system->code().category() != std::system_category())
            return false;
        static constexpr std::array<std::errc, 10> kTransport = {
            std::errc::connection_reset,   std::errc::connection_aborted, std::errc::connection_refused,
            std::errc::broken_pipe,        std::errc::not_connected,      std::errc::network_down,
            std::errc::network_reset,      std::errc::network_unreachable, std::errc::host_unreachable,
            std::errc::timed_out};
        const int value = system->code().value();
        return std::any_of(kTransport.begin(), kTransport.end(), [&](std::errc e) { return static_cast<int>(e) == value; });
    }
    // Whatever else fails (a file of the data folder, the decision maker, the account store) says
    // nothing about the connection, whatever its text holds: a home or model folder named
    // "geoffrey" or "videofiles" has "eof" in every path below it.
    return false;
}

bool isLinkGiveUp(const std::exception& error) {
    const auto* mail = dynamic_cast<const MailServerError*>(&error);
    return mail && mail->kind() == MailServerError::Kind::timeout;
}

bool isServerRefusal(const std::exception& error) {
    const auto* mail = dynamic_cast<const MailServerError*>(&error);
    return mail && mail->refusedBy() == MailServerError::RefusedBy::server && !isRefusedLogin(*mail);
}

bool isPassingServerRefusal(const std::exception& error) {
    if (!isServerRefusal(error)) return false;
    // The cast needs no check of its own, because isServerRefusal returns true only for a
    // MailServerError.
    const std::string& code = static_cast<const MailServerError&>(error).responseCode();
    return code == "UNAVAILABLE" || code == "INUSE" || code == "SERVERBUG" || code == "LIMIT" || code == "OVERQUOTA";
}

TriageFailure classifyTriageFailure(const std::exception& error, TriageStep step) {
    // A connection_refused system_error gives connection at rawFetch or move, but at decision it
    // skips this test, is no auth error either, and ends as message.
    if (step != TriageStep::decision && isConnectionError(error)) return TriageFailure::connection;
    if (isAuthError(error)) return TriageFailure::authentication;
    return TriageFailure::message;
}

ErrorCategory triageErrorCategory(std::string_view description) {
    static constexpr std::array<std::pair<std::string_view, ErrorCategory>, 10> kRules = {{
        {"token", ErrorCategory::tokenLimit},
        {"Token", ErrorCategory::tokenLimit},
        {"timeout", ErrorCategory::timeout},
        {"Timeout", ErrorCategory::timeout},
        {"parse", ErrorCategory::parsingError},
        {"Parse", ErrorCategory::parsingError},
        {"decode", ErrorCategory::parsingError},
        {"network", ErrorCategory::networkError},
        {"Network", ErrorCategory::networkError},
        {"NSURLError", ErrorCategory::networkError},
    }};
    // The first matching row wins, so row order is priority: "parse timeout" gives timeout, not
    // parsingError. "TIMEOUT" matches no row and falls through to llmFailure.
    for (const auto& [word, category] : kRules)
        if (contains(description, word)) return category;
    return ErrorCategory::llmFailure;
}

}  // namespace vt
