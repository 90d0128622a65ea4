#pragma once

#include "decision/LanguageModelSession.h"
#include "triage/TriageDecisionMaker.h"

namespace vt {

// Answers ARCHIVE or KEEP with the system's on-device language model, asking for an
// IMAPArchiveDecision. It is the fallback while no model file is downloaded. Linux has no
// on-device model, so with the system's sessions every decide() fails with LanguageModelError
// modelUnavailable (passed on unchanged, not retried). Calls share nothing and may run at once.
//
// A failure whose text names a size is retried on the same session with the body cut to 4000,
// 2000 and then 1000 characters; when no shorter rung is left it fails with TriageError
// exhaustedRetries.
class FoundationModelsDecisionMaker final : public TriageDecisionMaker {
public:
    // `makeSession` stands in the system's sessions (tests).
    explicit FoundationModelsDecisionMaker(LanguageModelSession::Factory makeSession = LanguageModelSession::make);

    TriageDecision decide(const std::string& subject, const std::string& sender, const std::string& recipients,
                          const std::string& body, const std::string& userPreferences,
                          const std::string& systemInstructions, std::stop_token stop) override;

    // The prompt of one attempt, its headers bounded (PromptHeaderFields).
    static std::string prompt(const std::string& subject, const std::string& sender, const std::string& recipients,
                              const std::string& body);

private:
    LanguageModelSession::Factory makeSession_;
};

}  // namespace vt
