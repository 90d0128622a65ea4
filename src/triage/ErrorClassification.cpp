#include "triage/ErrorClassification.h"

#include "accounts/OAuth2Error.h"
#include "mail/MailServerError.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "triage/IMAPClientError.h"

#include <array>
#include <string>
#include <utility>

namespace vt {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool isAuthError(const std::exception& error) {
    if (auto* mail = dynamic_cast<const MailServerError*>(&error)) {
        return mail->kind() == MailServerError::Kind::loginFailed ||
               mail->kind() == MailServerError::Kind::authenticationFailed;
    }
    if (auto* oauth = dynamic_cast<const OAuth2Error*>(&error)) return oauth->kind() == OAuth2Error::Kind::refreshFailed;
    return false;
}

bool isConnectionError(const std::exception& error) {
    if (auto* mail = dynamic_cast<const MailServerError*>(&error)) {
        switch (mail->kind()) {
            case MailServerError::Kind::connectionFailed:
            case MailServerError::Kind::timeout:
            case MailServerError::Kind::greetingFailed:
            case MailServerError::Kind::unsupportedAuthMechanism: return true;
            default: return false;
        }
    }
    if (dynamic_cast<const IMAPClientError*>(&error)) return true;
    const std::string d = text::lowercased(describe(error));
    if (contains(d, "xoauth2") && contains(d, "not advertised")) return true;
    if (contains(d, "authentication mechanism") && contains(d, "not advertised")) return true;
    static constexpr std::array<std::string_view, 6> kPhrases = {
        "connection reset", "broken pipe", "network is down", "timed out", "eof", "not connected"};
    for (auto phrase : kPhrases)
        if (contains(d, phrase)) return true;
    return false;
}

TriageFailure classifyTriageFailure(const std::exception& error, TriageStep step) {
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
    for (const auto& [word, category] : kRules)
        if (contains(description, word)) return category;
    return ErrorCategory::llmFailure;
}

}  // namespace vt
