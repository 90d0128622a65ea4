/*
 * Drives the archive decision maker with a scripted model session and checks the prompt it sends,
 * when it retries and what it throws. The script queues replies, each an answer or an error, and
 * records what it was asked. After an error that looks like a size problem the maker asks the same
 * session again with a shorter body; a refusal goes straight to the caller. Further tests cover
 * the real system model and the schemas that answers must follow.
 */
#include "decision/EmailSummaryOutput.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "decision/IMAPArchiveDecision.h"
#include "decision/LanguageModelError.h"
#include "decision/SystemLanguageModel.h"
#include "decision/TriageError.h"
#include "decision/TwoPassArchiveDecision.h"
#include "platform/Text.h"

#include "ScriptedSession.h"
#include "fixtures/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <variant>

namespace vt {
namespace {

using test::FrameworkError;
using test::SessionScript;
using test::makerFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const nlohmann::json kAnswer = {{"emailType", "newsletter"},
                                {"reasoning", "This email should be archived because it is a digest."},
                                {"shouldArchive", true}};
const FrameworkError kContextError("GenerationError.exceededContextWindowSize", "The context window was exceeded.");
// This one counts as a size problem too, although its case is the general "other": only its text
// speaks of length.
const FrameworkError kLengthError("GenerationError.other", "Input length was a problem.");
const FrameworkError kRefusal("GenerationError.guardrailViolation", "The request was refused.");

std::vector<std::string> lines(const test::LogCapture& log, std::string_view prefix) {
    // rfind at position 0 matches only at the start of a line, so a prefix quoted further in
    // doesn't count.
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// The two-byte character makes byte and character limits differ: 2000 characters are 4000 bytes,
// so a cut counted in bytes would give the wrong length.
std::string body(std::size_t characters) {
    std::string s;
    while (text::characterCount(s) < characters) s += "é";  // two bytes, one character
    return s;
}

TEST(FoundationModelsDecisionMakerTest, AsksOneSessionWithTheInstructionsAndTheSchema) {
    SessionScript script;
    script.replies.push_back(kAnswer);
    auto maker = makerFor(script);
    auto decision = maker.decide("Digest", "news@example.com", "me@example.org", "Body text", "RULES", "SYSTEM", {});
    EXPECT_EQ(decision, (TriageDecision{"newsletter", "This email should be archived because it is a digest.", true,
                                        std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_THAT(script.instructions, ElementsAre("SYSTEM\n\nRULES"));
    EXPECT_THAT(script.prompts,
                ElementsAre("Analyze this email:\n\nSubject: Digest\nSender: news@example.com\nRecipients: me@example.org"
                            "\nContent: Body text\n\nNow follow the steps:\n1. What type of email is this?\n2. Should "
                            "this type be archived based on user preferences?\n3. Explain your reasoning\n4. Make your "
                            "decision (true to archive, false to keep)"));
    EXPECT_THAT(script.schemaInPrompt, ElementsAre(true));
    EXPECT_THAT(script.options, ElementsAre(GenerationOptions{}));
    EXPECT_THAT(script.schemaDescriptions,
                ElementsAre("LLM response for deciding if an email should be archived (IMAP agent)"));
}

TEST(FoundationModelsDecisionMakerTest, ClosingStepsOfThePromptHaveTheirFixedLength) {
    auto p = FoundationModelsDecisionMaker::prompt("", "", "", "");
    // The count runs from the blank line before "Now follow" to the end, so it covers only the
    // fixed text.
    EXPECT_EQ(p.size() - p.find("\n\nNow follow"), 194u);
}

TEST(FoundationModelsDecisionMakerTest, SizeLikeFailuresWalkTheBodyLadder) {
    struct Case {
        std::size_t bodyCharacters;
        std::vector<FrameworkError> failures;  // then, when not exhausted, the answer
        std::vector<std::size_t> attemptBodies;
        std::size_t retryLines;
        std::string outcome;  // "answer", "exhausted", or the printable form passed on
    };
    // A retry cuts the body to the next rung that is shorter: 5000 goes to 4000, 2000 and 1000,
    // while 2500 skips 4000 and goes to 2000. The two ways of running out differ. The 900 row has
    // no rung to try and ends as exhausted, yet still logs one retry line; the 5000 row fails a
    // fourth time on the last rung and passes the model's own error on.
    const std::vector<Case> cases = {
        // 900 characters: no rung is shorter, so the size failure exhausts the retries at once.
        {900, {kContextError}, {900}, 1, "exhausted"},
        {5000, {kContextError, kContextError, kContextError, kContextError}, {5000, 4000, 2000, 1000}, 3,
         kContextError.description()},
        {2500, {kLengthError}, {2500, 2000}, 1, "answer"},
        {5000, {kRefusal}, {5000}, 0, kRefusal.description()},
        {3000, {kContextError, kRefusal}, {3000, 2000}, 1, kRefusal.description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodyCharacters);
        SessionScript script;
        for (const auto& f : c.failures) script.replies.push_back(f);
        // The answer waits behind the failures, so a maker that retried once too often would
        // receive it and end as "answer" instead of the expected error.
        script.replies.push_back(kAnswer);
        test::LogCapture log;
        auto maker = makerFor(script);
        const auto b = body(c.bodyCharacters);
        std::string outcome;
        try {
            maker.decide("s", "f", "t", b, "p", "i", {});
            outcome = "answer";
        } catch (const TriageError& e) {
            EXPECT_EQ(e.localizedDescription(), "Exhausted all retry attempts for LLM triage");
            outcome = "exhausted";
        } catch (const FrameworkError& e) {
            outcome = e.description();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(script.instructions.size(), 1u);  // one session for every attempt
        ASSERT_EQ(script.prompts.size(), c.attemptBodies.size());
        auto attempts = lines(log, "[Vellumtide IMAP] LLM attempt ");
        for (std::size_t i = 0; i < c.attemptBodies.size(); ++i) {
            // The text on both sides fixes the body's exact length; a body cut one character off
            // would not match.
            EXPECT_THAT(script.prompts[i], HasSubstr("\nContent: " + body(c.attemptBodies[i]) + "\n\nNow follow"));
            // A successful attempt logs no failure line, so there can be more prompts than lines:
            // the 2500 row has two prompts and one line.
            if (i < attempts.size()) {
                EXPECT_THAT(attempts[i], HasSubstr("failed (body: " + std::to_string(c.attemptBodies[i]) + " chars): " +
                                                   c.failures[i].description()));
            }
        }
        EXPECT_EQ(attempts.size(), c.failures.size());
        EXPECT_EQ(lines(log, "[Vellumtide IMAP] Retrying with smaller body...").size(), c.retryLines);
    }
}

TEST(FoundationModelsDecisionMakerTest, AnswerMissingAPropertyIsAFailure) {
    SessionScript script;
    // shouldArchive is left out. It must raise an error and not pass as false.
    script.replies.push_back(nlohmann::json{{"emailType", "x"}, {"reasoning", "y"}});
    auto maker = makerFor(script);
    EXPECT_THROW(maker.decide("s", "f", "t", "b", "p", "i", {}), LanguageModelError);
}

TEST(FoundationModelsDecisionMakerTest, SystemModelIsUnavailableOnLinuxAndSaysSoWithoutRetry) {
    EXPECT_FALSE(SystemLanguageModel::defaultModel().isAvailable());
    test::LogCapture log;
    FoundationModelsDecisionMaker maker;
    try {
        // The body is long enough that a size failure would be retried at 4000, so the single
        // attempt line below shows that this error isn't taken for one.
        maker.decide("s", "f", "t", body(5000), "p", "i", {});
        FAIL() << "decided without a model";
    } catch (const LanguageModelError& e) {
        EXPECT_EQ(e.errorCase(), LanguageModelError::Case::modelUnavailable);
        EXPECT_THAT(e.localizedDescription(), HasSubstr("not available on this computer"));
    }
    EXPECT_EQ(lines(log, "[Vellumtide IMAP] LLM attempt ").size(), 1u);
    EXPECT_TRUE(lines(log, "[Vellumtide IMAP] Retrying").empty());
}

TEST(GenerableTypesTest, SchemasListTheirPropertiesInGenerationOrder) {
    auto names = [](const GenerationSchema& s) {
        std::vector<std::string> out;
        for (const auto& p : s.properties()) out.push_back(p.name);
        return out;
    };
    // ElementsAre checks the order as well as the names: reasoning comes before shouldArchive, so
    // the model writes its reasons before it gives the decision.
    EXPECT_THAT(names(IMAPArchiveDecision::generationSchema()), ElementsAre("emailType", "reasoning", "shouldArchive"));
    EXPECT_THAT(names(EmailSummaryOutput::generationSchema()),
                ElementsAre("from", "to", "category", "topic", "needsResponse", "urgency"));
    EXPECT_THAT(names(TwoPassArchiveDecision::generationSchema()), ElementsAre("reasoning", "shouldArchive"));
    EXPECT_EQ(TwoPassArchiveDecision::generationSchema().description(), "Decision on whether to archive an email");
    auto json = IMAPArchiveDecision::generationSchema().jsonSchema();
    EXPECT_EQ(json["properties"]["shouldArchive"]["type"], "boolean");
    EXPECT_EQ(json["required"].size(), 3u);
}

}  // namespace
}  // namespace vt
