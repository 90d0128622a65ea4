// When the two decision makers try again with a shorter body: the words of a failure's text that
// point to size, and the rungs of the body ladder at their exact lengths.
#include "decision/LlamaDecisionMaker.h"
#include "decision/LlamaError.h"
#include "decision/TriageError.h"
#include "platform/Text.h"

#include "ModelFiles.h"
#include "ScriptedSession.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

std::string body(std::size_t characters) {
    std::string s;
    while (text::characterCount(s) < characters) s += "é";  // two bytes, one character
    return s;
}

std::vector<std::string> linesStarting(const test::LogCapture& log, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// The llama decision maker's attempt lines for one decision that fails every time.
std::vector<std::string> llamaAttempts(LlamaDecisionMaker& maker, const std::string& rules,
                                       std::size_t bodyCharacters) {
    test::LogCapture log;
    EXPECT_THROW(maker.decide("s", "f", "t", std::string(bodyCharacters, 'a'), rules, "i", {}), LlamaError);
    return linesStarting(log, "[Vellumtide Llama] Attempt ");
}

// Over a model whose answer never closes, so that the failure's text (the parse failure quotes
// the output) holds `word`.
std::vector<std::string> llamaAttemptsFailingWith(const std::string& word, std::size_t bodyCharacters) {
    LlamaDecisionMaker maker(test::scriptedModelFile(R"({"shouldArchive": true, "reasoning": " )" + word, true).string(),
                             LlamaPromptMode::oneShot);
    return llamaAttempts(maker, "p", bodyCharacters);
}

// The on-device decision maker failing with `word` in its text every time: the bodies asked.
std::vector<std::size_t> foundationAttempts(const std::string& word, std::size_t bodyCharacters, std::size_t failures) {
    test::SessionScript script;
    for (std::size_t i = 0; i < failures; ++i)
        script.replies.push_back(test::FrameworkError("GenerationError.other", "Generation stopped: " + word + "."));
    script.replies.push_back(nlohmann::json{{"emailType", "x"}, {"reasoning", "y"}, {"shouldArchive", true}});
    auto maker = test::makerFor(script);
    try {
        maker.decide("s", "f", "t", body(bodyCharacters), "p", "i", {});
    } catch (const Error&) {
    }
    std::vector<std::size_t> bodies;
    for (const auto& prompt : script.prompts) {
        const auto from = prompt.find("\nContent: ") + 10;
        bodies.push_back(text::characterCount(prompt.substr(from, prompt.find("\n\nNow follow") - from)));
    }
    return bodies;
}

TEST(RetryWordsTest, EachWordThatPointsToSizeIsRetriedOnAShorterBody) {
    // Whether each decision maker tries again; the llama one is run only for its own words and
    // the control, since every run of its model costs a full answer.
    enum Llama { notRun, retried, once };
    struct WordCase {
        std::string word;
        Llama llama;      // "token", "limit", "context", "too long", "decode failed"
        bool foundation;  // "token", "limit", "context", "length", "large", "size", "exceed", "capacity",
                          // "too long", "too many"
    };
    const WordCase cases[] = {
        {"token", retried, true},    {"limit", retried, true},  {"context", retried, true},
        {"too long", retried, true}, {"decode failed", retried, false},
        {"length", notRun, true},    {"large", notRun, true},   {"size", notRun, true},
        {"exceed", notRun, true},    {"capacity", notRun, true}, {"too many", notRun, true},
        {"refused", once, false},
        {"CONTEXT", notRun, true},  // the texts are compared in lower case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const std::vector<std::size_t> shorter = {5000, 4000}, single = {5000};
        EXPECT_EQ(foundationAttempts(c.word, 5000, 1), c.foundation ? shorter : single);
        if (c.llama == notRun) continue;
        // 1001 characters: a retry goes straight to the 1000-character rung.
        const auto llama = llamaAttemptsFailingWith(c.word, 1001);
        ASSERT_EQ(llama.size(), c.llama == retried ? 2u : 1u);
        if (c.llama == retried) {
            EXPECT_NE(llama[1].find("Attempt 4 failed (body: 1000 chars)"), std::string::npos) << llama[1];
        }
    }
}

// A rung is tried only when its length is below the body's: a body of exactly 4000, 2000 or 1000
// characters skips that rung.
TEST(RetryWordsTest, TheBodyLadderSkipsARungAsLongAsTheBody) {
    struct LadderCase {
        std::size_t bodyCharacters;
        std::vector<std::size_t> bodies;  // tried, in order, every one failing
        std::vector<int> attemptNumbers;  // the llama decision maker's (the rung's index plus 1)
    };
    const LadderCase cases[] = {
        {4001, {4001, 4000, 2000, 1000}, {1, 2, 3, 4}},
        {4000, {4000, 2000, 1000}, {1, 3, 4}},
        {2001, {2001, 2000, 1000}, {1, 3, 4}},
        {2000, {2000, 1000}, {1, 4}},
        {1001, {1001, 1000}, {1, 4}},
        {1000, {1000}, {1}},
    };
    // Rules of some 5000 tokens make every prompt too long, before anything is generated.
    std::string hugeRules;
    for (int i = 0; i < 5000; ++i) hugeRules += " rule";
    LlamaDecisionMaker maker(test::scriptedModelFile(R"({"shouldArchive": true, "reasoning": "x"})").string(),
                             LlamaPromptMode::oneShot);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodyCharacters);
        EXPECT_EQ(foundationAttempts("context", c.bodyCharacters, 4), c.bodies);
        const auto llama = llamaAttempts(maker, hugeRules, c.bodyCharacters);
        ASSERT_EQ(llama.size(), c.bodies.size());
        for (std::size_t i = 0; i < llama.size(); ++i)
            EXPECT_NE(llama[i].find("Attempt " + std::to_string(c.attemptNumbers[i]) + " failed (body: " +
                                    std::to_string(c.bodies[i]) + " chars)"),
                      std::string::npos)
                << llama[i];
    }
}

}  // namespace
}  // namespace vt
