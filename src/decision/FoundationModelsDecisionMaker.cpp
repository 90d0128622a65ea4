/*
 * Decides whether an email is archived by asking a language-model session for an
 * IMAPArchiveDecision. decide() gives the session its instructions once, sends it prompt() with
 * the body and copies the answer into a TriageDecision. When an attempt fails, isSizeLike() judges
 * from the error's text whether a shorter body may help, and other errors go on to the caller.
 */
#include "decision/FoundationModelsDecisionMaker.h"

#include "decision/IMAPArchiveDecision.h"
#include "decision/PromptHeaderFields.h"
#include "decision/SystemLanguageModel.h"
#include "decision/TriageError.h"
#include "platform/CancellationError.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <array>

namespace vt {

namespace {

// Searches both texts of the error for parts of words, so "tokens" matches "token". The texts are
// lowercased first, so words added to the list must be lower case.
bool isSizeLike(const std::exception& error) {
    const std::string text = text::lowercased(describe(error) + " " + localizedDescriptionOf(error));
    for (std::string_view word : {"token", "limit", "context", "length", "large", "size", "exceed", "capacity", "too long", "too many"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

FoundationModelsDecisionMaker::FoundationModelsDecisionMaker(LanguageModelSession::Factory makeSession)
    : makeSession_(std::move(makeSession)) {}

// Only the headers are bounded here; the body goes in whole, and decide() does the cutting.
std::string FoundationModelsDecisionMaker::prompt(const std::string& subject, const std::string& sender,
                                                  const std::string& recipients, const std::string& body) {
    const PromptHeaderFields headers = PromptHeaderFields::of(subject, sender, recipients);
    return "Analyze this email:\n\nSubject: " + headers.subject + "\nSender: " + headers.sender +
           "\nRecipients: " + headers.recipients +
           "\nContent: " + body +
           "\n\nNow follow the steps:\n1. What type of email is this?\n2. Should this type be archived based on user "
           "preferences?\n3. Explain your reasoning\n4. Make your decision (true to archive, false to keep)";
}

TriageDecision FoundationModelsDecisionMaker::decide(const std::string& subject, const std::string& sender,
                                                     const std::string& recipients, const std::string& body,
                                                     const std::string& userPreferences,
                                                     const std::string& systemInstructions, std::stop_token stop) {
    const std::string instructions = systemInstructions + "\n\n" + userPreferences;
    auto session = makeSession_(SystemLanguageModel::defaultModel(), instructions);

    // The rungs after index 0 must fall in size, since the retry loop walks them in order to find
    // a shorter body.
    constexpr std::array<std::size_t, 4> kLimits = {0, 4000, 2000, 1000};  // index 0: the whole body
    const std::size_t bodyCharacters = text::characterCount(body);
    std::size_t index = 0;
    std::string attemptBody = body;
    while (true) {
        // Checked before each attempt, so a stop that arrives between two attempts sends no
        // further prompt.
        if (stop.stop_requested()) throw CancellationError();
        try {
            auto content = session->respond(prompt(subject, sender, recipients, attemptBody),
                                            IMAPArchiveDecision::generationSchema(), true, GenerationOptions{}, stop);
            auto answer = IMAPArchiveDecision::fromContent(content);
            return TriageDecision{answer.emailType, answer.reasoning, answer.shouldArchive, std::nullopt, std::nullopt,
                                  std::nullopt};
        } catch (const CancellationError&) {
            // Caught ahead of the general handler so that a cancellation is neither logged as a
            // failed attempt nor retried.
            throw;
        } catch (const std::exception& error) {
            const bool sizeLike = isSizeLike(error);
            logLine("Vellumtide IMAP", "LLM attempt %d failed (body: %d chars): %@", index + 1,
                    text::characterCount(attemptBody), describe(error));
            // A failure at the 1000-character rung passes on the session's own error;
            // exhaustedRetries is thrown below when no remaining rung would shorten the body.
            if (!sizeLike || index == kLimits.size() - 1) throw;
            logLine("Vellumtide IMAP", "Retrying with smaller body...");
            // Skips rungs that would not cut anything: a body of 3000 characters goes from index 0
            // to 2 (2000), while one of 900 runs off the end.
            do {
                ++index;
            } while (index < kLimits.size() && kLimits[index] >= bodyCharacters);
            if (index == kLimits.size()) throw TriageError::exhaustedRetries();
            attemptBody = text::prefix(body, kLimits[index]);
        }
    }
}

}  // namespace vt
