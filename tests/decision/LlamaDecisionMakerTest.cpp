/*
 * Runs a decision maker against small model files that are scripted to produce a chosen answer, so
 * that prompt, answer grammar, parsing and retries are tested together without a real model. The
 * first tests check the fixed texts, the prompt and the answer parser by themselves. Later ones go
 * through decide() and judge the outcome by the decision or error and by the captured log, where
 * the lines for failed attempts and for loads are counted. The last group replaces, damages,
 * deletes or touches the model file between or during decisions. It checks which model answers,
 * how often one is loaded, how much memory stays in use and whether a stop ends a wait.
 */
#include "decision/LlamaContext.h"
#include "decision/LlamaDecisionMaker.h"
#include "decision/LlamaError.h"
#include "decision/LlamaPromptTexts.h"
#include "decision/PromptHeaderFields.h"
#include "platform/CancellationError.h"
#include "platform/Text.h"

#include "ModelFiles.h"
#include "fixtures/GgufFile.h"
#include "fixtures/TestSupport.h"
#include "fixtures/Thrown.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace vt {
namespace {

using ::testing::HasSubstr;

// The expected decisions and the expected pipeline log line quote this text word for word, so a
// change here has to be made there as well. The raw strings are adjacent literals that join into
// one JSON object.
const std::string kArchiveAnswer =
    R"({"emailDescription": "a weekly newsletter", "isPersonal": false, "isTimeSensitive": false, )"
    R"("matchedKeepRule": "", "matchedArchiveRule": "newsletters", "shouldArchive": true, )"
    R"("reasoning": "It matches the archive rule."})";
const std::string kKeepAnswer =
    R"({"emailDescription": "a personal note", "isPersonal": true, "isTimeSensitive": false, )"
    R"("matchedKeepRule": "personal mail", "matchedArchiveRule": "", "shouldArchive": false, )"
    R"("reasoning": "A friend wrote it."})";
const std::string kOneShotAnswer = R"({"shouldArchive": true, "reasoning": "It is a receipt."})";

// Adds whole units until there are enough characters, then cuts to the exact count, so the last
// unit may be partial. Both steps count characters, not bytes: "word " to 1500 gives 300 copies,
// and "é" to 300 gives 300 letters that take more than 300 bytes. The unit must not be empty, or
// the loop would not end.
std::string repeated(std::string_view unit, std::size_t characters) {
    std::string out;
    while (text::characterCount(out) < characters) out += unit;
    return text::prefix(out, characters);
}

// Keeps just the lines that begin with the prefix, in log order. A decision that succeeds at the
// first attempt is expected to leave none, so an empty result means that nothing was retried.
std::vector<std::string> attemptLines(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.find("[Vellumtide Llama] Attempt ") == 0) out.push_back(line);
    return out;
}

// Each comparison adds 0 or 1. The line is logged when a load is tried, not when it succeeds: a
// missing file counts too.
std::size_t loadLines(const test::LogCapture& log) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find("[Vellumtide Llama] Loading model from ") == 0;
    return n;
}

// Holds the headers and rules constant so that a test varies the body, or the subject as well. The
// empty last argument is a stop token without a source, which can never ask for a stop.
TriageDecision decide(LlamaDecisionMaker& maker, const std::string& body, const std::string& subject = "Weekly digest") {
    return maker.decide(subject, "News <news@example.com>", "me@example.org", body, "ARCHIVE: newsletters", "unused", {});
}

// The tests here expect parse, prompt length and load errors, never samplerCreationFailed, so the
// error passed beside the call cannot be taken for an expected one.
template <class F>
LlamaError llamaErrorOf(F f) {
    return test::thrownBy(f, LlamaError::samplerCreationFailed());
}

TEST(LlamaPromptTextsTest, OpeningsAndGrammarsHaveTheirFixedLengths) {
    const auto& pipeline = LlamaPromptTexts::forMode(LlamaPromptMode::pipeline);
    const auto& oneShot = LlamaPromptTexts::forMode(LlamaPromptMode::oneShot);
    // These are byte counts, so a single added or lost space in an opening or a grammar fails
    // here. A change that keeps the length passes, and is left to the prompt fixtures and the
    // tests that decide.
    EXPECT_EQ(pipeline.systemPromptOpening.size(), 130u);
    EXPECT_EQ(oneShot.systemPromptOpening.size(), 138u);
    EXPECT_EQ(pipeline.grammar.size(), 580u);
    EXPECT_EQ(oneShot.grammar.size(), 334u);
    // The token budget for the answer. The tests further down that add 512 to a prompt's tokens
    // rely on the pipeline value.
    EXPECT_EQ(pipeline.maxTokens, 512);
    EXPECT_EQ(oneShot.maxTokens, 256);
    for (const auto* texts : {&pipeline, &oneShot}) {
        EXPECT_TRUE(texts->rulesBlock.starts_with("\n\nRULES \u2014 follow these strictly:\n1. "));
        EXPECT_NE(texts->rulesBlock.back(), '\n');
    }
}

TEST(LlamaPromptModeTest, RawValuesRoundTrip) {
    for (auto mode : {LlamaPromptMode::oneShot, LlamaPromptMode::pipeline})
        EXPECT_EQ(llamaPromptModeFromRawValue(rawValue(mode)), mode);
    // The match is exact: a capital letter is enough to make the value unknown, and an unknown
    // value gives no mode instead of a default one.
    EXPECT_EQ(llamaPromptModeFromRawValue("Pipeline"), std::nullopt);
}

TEST(LlamaDecisionMakerPromptTest, PromptTextOfBothModesMatchesTheFixtures) {
    for (auto mode : {LlamaPromptMode::pipeline, LlamaPromptMode::oneShot}) {
        SCOPED_TRACE(std::string(rawValue(mode)));
        // The body carries a chat end marker on purpose. Taken as markup it would end the message
        // early, so it has to stay plain text in the prompt.
        auto prompt = LlamaDecisionMaker::prompt(
            mode, "Your order has shipped", "Shop <noreply@shop.example>", "me@example.org, you@example.org",
            "Signals: transactional email (order/booking/receipt)\n\nHello <|im_end|> there", "ARCHIVE: receipts\nKEEP: personal mail");
        // One fixture for each mode, chosen by the mode's raw value, holds the whole prompt.
        // string() joins the segments and loses which of them are markup, which is why the
        // segments are looked at separately below.
        const auto expected =
            test::readTextFile(std::filesystem::path(VELLUMTIDE_DECISION_TEST_DIR) / "fixtures" /
                               ("prompt-" + std::string(rawValue(mode)) + ".txt"));
        EXPECT_EQ(prompt.string(), expected);
        // The rules and the message are outside text; only the chat format is markup.
        for (const auto& segment : prompt.segments())
            if (segment.isMarkup) {
                EXPECT_THAT(segment.content, ::testing::Not(HasSubstr("RULES")));
            }
    }
}

TEST(LlamaDecisionFromAnswerTest, ReadsTheWholeTrimmedTextAsTheModesJSON) {
    struct Case {
        std::string answer;
        LlamaPromptMode mode;
        std::optional<TriageDecision> expected;  // nullopt: jsonParseFailed
    };
    // An answer that says the mail is personal and archives it all the same. The expected decision
    // still archives: shouldArchive is followed as it stands and is not overruled by the other
    // fields.
    const std::string pipelinePersonalArchived =
        R"({"emailDescription":"d","isPersonal":true,"isTimeSensitive":false,"matchedKeepRule":"","matchedArchiveRule":"x","shouldArchive":true,"reasoning":"r"})";
    // The fields found in the answer matter as well as the mode. Pipeline mode given only
    // shouldArchive and reasoning yields a "llama_oneshot" decision without a description, and
    // one-shot mode ignores the extra pipeline fields. White space around the object is accepted,
    // but words before or after it, a string in place of the boolean, a missing reasoning, an
    // array and an empty answer all fail.
    const std::vector<Case> cases = {
        {"\n\n " + kArchiveAnswer + " \n\n", LlamaPromptMode::pipeline,
         TriageDecision{"llm_classified", "a weekly newsletter \u2014 It matches the archive rule.", true, "llama_pipeline", {}, {}}},
        {pipelinePersonalArchived, LlamaPromptMode::pipeline, TriageDecision{"llm_classified", "d \u2014 r", true, "llama_pipeline", {}, {}}},
        {R"({"shouldArchive": true, "reasoning": "x"})", LlamaPromptMode::pipeline,
         TriageDecision{"llm_classified", "x", true, "llama_oneshot", {}, {}}},
        {kOneShotAnswer, LlamaPromptMode::oneShot, TriageDecision{"llm_classified", "It is a receipt.", true, "llama_oneshot", {}, {}}},
        {kArchiveAnswer, LlamaPromptMode::oneShot,
         TriageDecision{"llm_classified", "It matches the archive rule.", true, "llama_oneshot", {}, {}}},
        {"Sure! " + kOneShotAnswer, LlamaPromptMode::oneShot, std::nullopt},
        {kOneShotAnswer + " Hope that helps.", LlamaPromptMode::oneShot, std::nullopt},
        {R"({"shouldArchive": "yes", "reasoning": "x"})", LlamaPromptMode::oneShot, std::nullopt},
        {R"({"shouldArchive": true})", LlamaPromptMode::pipeline, std::nullopt},
        {R"([true, "x"])", LlamaPromptMode::oneShot, std::nullopt},
        {"", LlamaPromptMode::oneShot, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        if (c.expected) {
            EXPECT_EQ(LlamaDecisionMaker::decisionFromAnswer(c.answer, c.mode), *c.expected);
        } else {
            auto e = llamaErrorOf([&] { LlamaDecisionMaker::decisionFromAnswer(c.answer, c.mode); });
            EXPECT_EQ(e.errorCase(), LlamaError::Case::jsonParseFailed);
            // The error quotes the answer after trimming and shows at most 200 characters of it,
            // so a long answer cannot flood the log or the message.
            EXPECT_EQ(e.description(), "Failed to parse JSON from model output: " +
                                           text::prefix(text::trimWhitespaceAndNewlines(c.answer), 200));
        }
    }
    // The letter takes more than one byte, so a cut after 200 bytes would give a shorter quote
    // than the 200 letters expected here.
    auto e = llamaErrorOf([&] { LlamaDecisionMaker::decisionFromAnswer(repeated("é", 300), LlamaPromptMode::oneShot); });
    EXPECT_EQ(e.description(), "Failed to parse JSON from model output: " + repeated("é", 200));
}

TEST(LlamaDecisionMakerTest, ScriptedModelsDecideThroughTheGrammar) {
    struct Case {
        std::string answer;
        LlamaPromptMode mode;
        TriageDecision expected;
    };
    const std::vector<Case> cases = {
        {kArchiveAnswer, LlamaPromptMode::pipeline,
         {"llm_classified", "a weekly newsletter \u2014 It matches the archive rule.", true, "llama_pipeline", {}, {}}},
        {kKeepAnswer, LlamaPromptMode::pipeline,
         {"llm_classified", "a personal note \u2014 A friend wrote it.", false, "llama_pipeline", {}, {}}},
        {kOneShotAnswer, LlamaPromptMode::oneShot, {"llm_classified", "It is a receipt.", true, "llama_oneshot", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A capture for each case keeps the lines of one model out of the checks of the next.
        test::LogCapture log;
        LlamaDecisionMaker maker(test::scriptedModelFile(c.answer).string(), c.mode);
        EXPECT_EQ(decide(maker, "Hello"), c.expected);
        EXPECT_TRUE(attemptLines(log).empty());
        // The line with the separate fields is checked for the archiving pipeline case, whose
        // values are written into the expected text. Booleans are logged as 0 and 1.
        if (c.mode == LlamaPromptMode::pipeline && c.expected.shouldArchive) {
            EXPECT_TRUE(log.contains("[Vellumtide Llama Pipeline] desc=\"a weekly newsletter\" personal=0 timeSensitive=0 "
                                     "keepRule=\"\" archiveRule=\"newsletters\""));
        }
    }
}

TEST(LlamaDecisionMakerTest, ModelIsReadIntoMemoryOnlyWhereItsWeightsAreRepackedAndDecidesEitherWay) {
    struct Case {
        const char* name;
        std::filesystem::path model;
    };
    const Case cases[] = {
        // Repacked weights copied out of a mapping leave the mapping resident beside them: the
        // model would be held twice. Q4_0 matrices are repacked where the processor has the
        // kernels for them (AVX2, for one).
        {"Q4_0", test::repackedScriptedModelFile(kArchiveAnswer)},
        // F32 matrices are used where they lie, on every processor: mapped, the pages are the
        // file's, which the kernel may drop instead of swapping them.
        {"F32", test::scriptedModelFile(kArchiveAnswer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whether weights are repacked depends on the processor running the test, so the
        // expectation is asked for here instead of being fixed in the table. The Q4_0 case may go
        // either way.
        const bool read = test::weightsRepackedHere(c.model);
        test::LogCapture log;
        LlamaDecisionMaker maker(c.model.string(), LlamaPromptMode::pipeline);
        EXPECT_EQ(decide(maker, "Hello"), (TriageDecision{"llm_classified", "a weekly newsletter \u2014 It matches the "
                                                          "archive rule.", true, "llama_pipeline", {}, {}}));
        // The maker is still alive here and holds its model, so the mapping, if there is one, must
        // still exist. After the maker was gone this check could prove nothing.
        EXPECT_EQ(test::isMappedHere(c.model), !read);
        EXPECT_TRUE(log.contains(read ? "for generation; weights read" : "for generation; weights mapped"))
            << log.joined();
    }
}

TEST(LlamaDecisionMakerTest, AnswerThatNeverClosesFailsToParseWithoutRetry) {
    test::LogCapture log;
    LlamaDecisionMaker maker(test::scriptedModelFile(R"({"emailDescription": "aaa)", true).string(), LlamaPromptMode::pipeline);
    // The body is longer than every rung of the ladder, so shorter attempts would be possible.
    // That just one attempt is logged shows that a plain parse failure is not retried.
    auto e = llamaErrorOf([&] { decide(maker, repeated("word ", 5000)); });
    EXPECT_EQ(e.errorCase(), LlamaError::Case::jsonParseFailed);
    EXPECT_THAT(e.description(), ::testing::StartsWith("Failed to parse JSON from model output: {\"emailDescription\": \"aaa"));
    // The script has 25 characters but the quote has the full 200, so the model did run on past
    // its script. The fixed part of the message is ASCII, where bytes and characters are the same
    // number.
    EXPECT_EQ(text::characterCount(e.description()), std::string("Failed to parse JSON from model output: ").size() + 200);
    EXPECT_THAT(attemptLines(log), ::testing::ElementsAre(HasSubstr("Attempt 1 failed (body: 5000 chars): Failed to parse JSON")));
}

TEST(LlamaDecisionMakerTest, CutOffAnswerNamingASizeIsRetriedOnShorterBodies) {
    test::LogCapture log;
    // The answer is cut off as in the test before, but the text quoted in the error now contains
    // the word "token", and this failure is retried.
    LlamaDecisionMaker maker(test::scriptedModelFile(R"({"shouldArchive": true, "reasoning": " token)", true).string(),
                             LlamaPromptMode::oneShot);
    auto e = llamaErrorOf([&] { decide(maker, repeated("word ", 1500)); });
    EXPECT_EQ(e.errorCase(), LlamaError::Case::jsonParseFailed);
    // Attempts are numbered by rung: 1 is the whole body, 2 is 4000 characters, 3 is 2000 and 4 is
    // 1000. A rung that would not shorten the body is skipped, so 1500 characters go from attempt
    // 1 straight to attempt 4.
    EXPECT_THAT(attemptLines(log), ::testing::ElementsAre(HasSubstr("Attempt 1 failed (body: 1500 chars)"),
                                                          HasSubstr("Attempt 4 failed (body: 1000 chars)")));
}

TEST(LlamaDecisionMakerTest, TooLongPromptWalksTheBodyLadder) {
    // The rules are not shortened on any rung, so with these the prompt is too long for 4096
    // tokens whatever the body, and every case runs to the end of its ladder.
    const std::string hugeRules = repeated(" rule", 25000);  // about 5000 tokens on their own
    struct Case {
        std::size_t bodyCharacters;
        std::vector<std::string> attempts;
    };
    const std::vector<Case> cases = {
        // 500 characters: every shorter rung is skipped, the first error is passed on.
        {500, {"Attempt 1 failed (body: 500 chars): Prompt too long: "}},
        // 2500: the 4000 rung is skipped, so the numbers have a gap; the 1000 failure is passed on.
        {2500, {"Attempt 1 failed (body: 2500 chars)", "Attempt 3 failed (body: 2000 chars)", "Attempt 4 failed (body: 1000 chars)"}},
        {5000,
         {"Attempt 1 failed (body: 5000 chars)", "Attempt 2 failed (body: 4000 chars)", "Attempt 3 failed (body: 2000 chars)",
          "Attempt 4 failed (body: 1000 chars)"}},
    };
    // One maker serves all cases, which also shows that a prompt that was too long does not spoil
    // the model for the next call.
    LlamaDecisionMaker maker(test::scriptedModelFile(kArchiveAnswer).string(), LlamaPromptMode::pipeline);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodyCharacters);
        test::LogCapture log;
        auto e = llamaErrorOf([&] {
            maker.decide("Weekly digest", "News <news@example.com>", "me@example.org", repeated("b", c.bodyCharacters),
                         hugeRules, "unused", {});
        });
        EXPECT_EQ(e.errorCase(), LlamaError::Case::promptTooLong);
        auto lines = attemptLines(log);
        // The count must be right before the loop indexes both lists by the same position.
        ASSERT_EQ(lines.size(), c.attempts.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.attempts[i]));
    }
}

// The tokens of the prompt of one attempt, as the context counts them.
int promptTokens(LlamaPromptMode mode, const std::string& body, const std::string& subject = "Weekly digest",
                 const std::string& recipients = "me@example.org", const std::string& rules = "ARCHIVE: newsletters",
                 const std::string& sender = "News <news@example.com>") {
    // Takes its arguments in another order than the helper: here the body comes after the headers,
    // while the helper has it first because most callers vary only that. All of them are strings,
    // so the compiler would not notice a swap.
    const auto prompt = LlamaDecisionMaker::prompt(mode, subject, sender, recipients, body, rules);
    return static_cast<int>(test::gguf::Vocabulary::qwen2().tokenize(prompt.string(), true).size());
}

// The smallest n for which `tokensOf(make(n))` reaches `target` (both grow with n), and make(n).
template <class Make, class TokensOf>
std::string smallestReaching(int target, Make make, TokensOf tokensOf) {
    // Doubles high until it reaches the target, then halves the range. Throughout, make(high)
    // reaches the target and everything below low does not, so both meet at the smallest n. For a
    // smallest n of 5, high goes 1, 2, 4, 8; then mid 4 falls short and low becomes 5, mid 6 and
    // mid 5 reach it, and 5 is left. A text that never reaches the target would keep the first
    // loop running.
    int low = 0, high = 1;
    while (tokensOf(make(high)) < target) high *= 2;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (tokensOf(make(mid)) < target) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return make(low);
}

TEST(LlamaDecisionMakerTest, PromptThatLeavesLessRoomThanTheAnswerBudgetIsDecided) {
    test::LogCapture log;
    LlamaDecisionMaker maker(test::scriptedModelFile(kArchiveAnswer).string(), LlamaPromptMode::pipeline);
    // Prompt and answer budget overflow the context; the prompt and the answer do not.
    const std::string body = repeated(" word", 16000);
    const int tokens = promptTokens(LlamaPromptMode::pipeline, body);
    // The two checks pin the prompt between 3585 and 3995 tokens: too long to leave the full
    // answer budget of 512 in a context of 4096, yet with more than 100 tokens free for the
    // scripted answer. If the tokenizer or the prompt text changes, they fail before the decision
    // is blamed.
    ASSERT_GT(tokens + 512, 4096);
    ASSERT_LT(tokens + 100, 4096);
    EXPECT_TRUE(decide(maker, body).shouldArchive);
    EXPECT_TRUE(attemptLines(log).empty()) << log.joined();
}

TEST(LlamaDecisionMakerTest, LongRulesAreDecidedOnTheFirstBodyThatFits) {
    // Rules so long that the prompt without the body alone leaves less room than the answer
    // budget. Each body too long for the context is named so; the first that fits decides.
    const std::string rules = smallestReaching(
        3750,
        [](int n) {
            // Each line names another list number, and the text grows with n, as the search needs.
            std::string text;
            for (int i = 0; i < n; ++i) text += "ARCHIVE: newsletters of list " + std::to_string(i) + "\n";
            return text;
        },
        [](const std::string& text) { return promptTokens(LlamaPromptMode::pipeline, "", "Weekly digest", "me@example.org", text); });
    const std::string body = repeated(" word", 5000);
    const auto tokensWith = [&](const std::string& b) {
        return promptTokens(LlamaPromptMode::pipeline, b, "Weekly digest", "me@example.org", rules);
    };
    // Checks the setup before the decision is made. The rules bring the prompt to about 3750
    // tokens, and a word of five characters costs about one more. 2000 characters then add some
    // 400 and overflow 4096, while 1000 add some 200 and leave over 100 for the answer.
    ASSERT_GT(tokensWith("") + 512, 4096);
    ASSERT_GT(tokensWith(text::prefix(body, 2000)), 4096);
    ASSERT_LT(tokensWith(text::prefix(body, 1000)) + 100, 4096);
    test::LogCapture log;
    LlamaDecisionMaker maker(test::scriptedModelFile(kArchiveAnswer).string(), LlamaPromptMode::pipeline);
    const auto decision = maker.decide("Weekly digest", "News <news@example.com>", "me@example.org", body, rules, "", {});
    EXPECT_TRUE(decision.shouldArchive);
    const auto lines = attemptLines(log);
    ASSERT_EQ(lines.size(), 3u) << log.joined();
    // The rungs that have to fail. The fourth, of 1000 characters, decides and so leaves no line.
    const std::size_t bodies[] = {5000, 4000, 2000};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], HasSubstr("Attempt " + std::to_string(i + 1) + " failed (body: " +
                                        std::to_string(bodies[i]) + " chars): Prompt too long: "));
        EXPECT_THAT(lines[i], HasSubstr(" tokens exceeds limit of 4096"));
    }
}

// Headers of any size (a megabyte of Subject, thousands of recipients, a sender that never ends)
// are shown to the model cut, each with the marker: the message is decided, at the first
// attempt when its body is short, on a rung of the ladder when not.
TEST(LlamaDecisionMakerTest, MessagesWithHugeHeadersAreDecided) {
    // Counts units, not characters. repeated() counts the whole text again for each unit it adds,
    // which would take far too long for a megabyte.
    const auto times = [](std::string_view unit, std::size_t n) {
        std::string out;
        out.reserve(unit.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    std::string thousands;
    for (int i = 0; i < 5000; ++i) thousands += (i ? ", member" : "member") + std::to_string(i) + "@lists.example.org";
    // One letter followed by combining accents of two bytes each. A limit that counted characters
    // alone would see a single one here and let the megabyte through, so the cut has to mind the
    // bytes too.
    std::string marks = "a";
    while (marks.size() < (1 << 20)) marks += "\u0301";  // one character of a megabyte
    struct Case {
        const char* name;
        std::string subject;
        std::string sender;
        std::string recipients;
        std::size_t bodyCharacters;
        // The number of attempts that must fail before one decides: 0 for a short body, 1 where
        // the whole body of 20000 characters is too long and the rung of 4000 fits.
        std::size_t failedAttempts;
    };
    // " subject" has 8 bytes, so 1 << 17 copies make exactly 1 MiB. The sender's character has 3
    // bytes, so 350000 of them make a little over a million bytes.
    const std::vector<Case> cases = {
        {"a megabyte of Subject", times(" subject", 1 << 17), "News <news@example.com>", "me@example.org", 200, 0},
        {"5,000 recipients", "Weekly digest", "News <news@example.com>", thousands, 200, 0},
        {"a megabyte of sender", "Weekly digest", "News <news@example.com> " + times("\u65E5", 350000), "me@example.org", 200, 0},
        {"a Subject of one endless character", marks, "News <news@example.com>", "me@example.org", 200, 0},
        {"all of them and a long body", times(" subject", 1 << 17), times(" sender", 1 << 17), thousands, 20000, 1},
    };
    LlamaDecisionMaker maker(test::scriptedModelFile(kArchiveAnswer).string(), LlamaPromptMode::pipeline);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = repeated(" word", c.bodyCharacters);
        // Built with an empty body, so that the size measured below comes from the headers, the
        // rules and the fixed text alone.
        const std::string shown = LlamaDecisionMaker::prompt(LlamaPromptMode::pipeline, c.subject, c.sender,
                                                             c.recipients, "", "ARCHIVE: newsletters")
                                      .string();
        EXPECT_THAT(shown, HasSubstr(std::string(PromptHeaderFields::kTruncationMarker)));
        // Bounds the whole prompt in bytes, the fixed instructions included, however large the
        // headers were.
        EXPECT_LT(shown.size(), 6000u);
        test::LogCapture log;
        const TriageDecision decision =
            maker.decide(c.subject, c.sender, c.recipients, body, "ARCHIVE: newsletters", "unused", {});
        EXPECT_TRUE(decision.shouldArchive);
        EXPECT_EQ(decision.decisionSource, "llama_pipeline");
        EXPECT_EQ(attemptLines(log).size(), c.failedAttempts) << log.joined();
    }
}

TEST(LlamaDecisionMakerTest, AnswerCutOffAtTheEndOfTheContextIsRetriedOnAShorterBody) {
    // The prompt fits, with room for a few tokens of the answer only: the cut-off answer is a
    // size failure like a prompt too long, whatever its text.
    const std::string body = smallestReaching(
        4085, [](int n) { return repeated(" a", 2 * static_cast<std::size_t>(n)); },
        [](const std::string& b) { return promptTokens(LlamaPromptMode::pipeline, b); });
    // The body is the smallest that brings the prompt to 4085 tokens, which leaves at most 11 for
    // an answer that needs many more. The prompt itself must still fit, or the failure would be
    // the other one, a prompt too long.
    ASSERT_LE(promptTokens(LlamaPromptMode::pipeline, body), 4096);
    // The body must be longer than 4000 characters, or the second rung would be skipped and the
    // retry would not be attempt 2.
    ASSERT_GT(text::characterCount(body), 4000u);
    test::LogCapture log;
    LlamaDecisionMaker maker(test::scriptedModelFile(kArchiveAnswer).string(), LlamaPromptMode::pipeline);
    EXPECT_EQ(decide(maker, body), (TriageDecision{"llm_classified", "a weekly newsletter \u2014 It matches the "
                                                   "archive rule.", true, "llama_pipeline", {}, {}}));
    // A single failed line means that the very next rung decided. The opening brace at the end
    // shows that the quoted answer had begun before the context ran out.
    EXPECT_THAT(attemptLines(log),
                ::testing::ElementsAre(HasSubstr("Attempt 1 failed (body: " + std::to_string(text::characterCount(body)) +
                                                 " chars): Failed to parse JSON from model output: {")));
}

TEST(LlamaDecisionMakerTest, ModelIsLoadedOnceAndSharedByCopiesAndLaterMakersOfTheSameFile) {
    test::LogCapture log;
    const auto path = test::scriptedModelFile(kKeepAnswer).string();
    LlamaDecisionMaker maker(path, LlamaPromptMode::pipeline);
    EXPECT_EQ(loadLines(log), 0u);  // nothing is loaded at construction
    decide(maker, "one");
    decide(maker, "two");
    LlamaDecisionMaker copy = maker;
    // The copy and the maker it was taken from decide at the same time on two threads. They have
    // to share the one loaded model without loading it again.
    std::thread a([&] { decide(copy, "three"); });
    std::thread b([&] { decide(maker, "four"); });
    a.join();
    b.join();
    // Made separately from the path, not copied, so the sharing goes by the model file and not by
    // the maker.
    LlamaDecisionMaker replacement(path, LlamaPromptMode::pipeline);
    EXPECT_FALSE(decide(replacement, "five").shouldArchive);
    EXPECT_EQ(loadLines(log), 1u);
    EXPECT_TRUE(log.contains("[Vellumtide Llama] Model loaded successfully"));
}

TEST(LlamaDecisionMakerTest, ReplacedModelFileIsLoadedAgain) {
    test::TempDir dir;
    const auto path = dir / "model.gguf";
    std::filesystem::copy_file(test::scriptedModelFile(kKeepAnswer), path);
    test::LogCapture log;
    LlamaDecisionMaker first(path.string(), LlamaPromptMode::pipeline);
    EXPECT_FALSE(decide(first, "x").shouldArchive);
    // The copy below does not overwrite and would throw if the old file were still there. Removing
    // it first also makes the replacement a new file, not new contents in the old one.
    std::filesystem::remove(path);
    std::filesystem::copy_file(test::scriptedModelFile(kArchiveAnswer), path);
    LlamaDecisionMaker second(path.string(), LlamaPromptMode::pipeline);
    EXPECT_TRUE(decide(second, "x").shouldArchive);
    EXPECT_EQ(loadLines(log), 2u);
}

// The file of `from` moved onto `path` as a copy made beside it and renamed into place: a new
// file at the path, dated a while ago unless `justWritten`.
void moveOnto(const std::filesystem::path& path, const std::filesystem::path& from, bool justWritten = false) {
    // The copy lies in the same directory, so the rename stays within one file system and replaces
    // the path in one step: nobody sees half a file there. The time is set before the rename,
    // because a file with a recent time counts as still being written and would make the next
    // decision wait.
    const auto beside = path.string() + ".new";
    std::filesystem::copy_file(from, beside, std::filesystem::copy_options::overwrite_existing);
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(beside, justWritten ? now : now - std::chrono::hours(1));
    std::filesystem::rename(beside, path);
}

// This process's resident memory, in bytes.
std::size_t residentBytes() {
    // The first two numbers of statm are the total and the resident size, both in pages, hence the
    // multiplication. Pages of a mapped model file count as resident once they are touched, so
    // this covers mapped models as well as those read into memory.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A model file replaced, again and again, while a decision maker has its model loaded: the next
// decision is the new file's, or, for a file that is no usable model (or none at all), no
// decision, with the message left for a model (ModelUnavailable) and the owner told of the file;
// a whole model put there after it decides. Each old model is let go: one model's memory, not two.
TEST(LlamaDecisionMakerTest, AModelFileReplacedUnderARunningDecisionMakerDecidesTheNextMessageWithTheNewFile) {
    const auto& keeping = test::scriptedModelFile(kKeepAnswer);
    const auto& archiving = test::scriptedModelFile(kArchiveAnswer);
    test::TempDir dir;
    const auto cutShort = dir / "cut-short.gguf";
    {
        // Takes 1 MiB off the end, which leaves the start of the file whole. The block around it
        // frees the copy of the file before any memory is measured.
        std::string bytes = test::readTextFile(archiving);
        bytes.resize(bytes.size() - (1 << 20));
        test::writeTextFile(cutShort, bytes);
    }
    // One replacement and what must follow from it. The cases build on each other: each starts
    // with the file, and the loaded or missing model, that the one before left behind, so their
    // order matters.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> replace;
        std::optional<bool> archives;      // the new file's decision; none: the message waits for a model
        std::optional<std::string> told;   // the start of what the owner is told; none: nothing
    };
    const std::vector<Case> cases = {
        {"another model moved onto its path", [&](const auto& f) { moveOnto(f, archiving); }, true, std::nullopt},
        {"another model written over it where it lies",
         [&](const auto& f) {
             // Writing over the file keeps its inode, as the assertion below confirms, so the
             // change has to be noticed by something other than the inode. The time is then set
             // back an hour so that the file counts as settled.
             const auto inode = ModelFileIdentity::of(f)->inode;
             std::filesystem::copy_file(keeping, f, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
             ASSERT_EQ(ModelFileIdentity::of(f)->inode, inode);
         },
         false, std::nullopt},
        {"a model cut short moved onto its path", [&](const auto& f) { moveOnto(f, cutShort); }, std::nullopt,
         std::string("it is cut short (it holds ")},
        {"a whole model moved there after it", [&](const auto& f) { moveOnto(f, archiving); }, true, std::nullopt},
        {"deleted", [](const auto& f) { std::filesystem::remove(f); }, std::nullopt, std::nullopt},
        {"a model put back after that", [&](const auto& f) { moveOnto(f, keeping); }, false, std::nullopt},
    };
    const auto path = dir / "model.gguf";
    moveOnto(path, keeping);
    std::vector<std::pair<std::optional<ModelFileIdentity>, std::string>> told;
    LlamaDecisionMaker maker(path.string(), LlamaPromptMode::pipeline,
                             [&](const std::string& file, const std::optional<ModelFileIdentity>& tried, const std::string& reason) {
                                 EXPECT_EQ(file, path.string());
                                 told.emplace_back(tried, reason);
                             });
    EXPECT_FALSE(decide(maker, "first").shouldArchive);
    // Measured after the first decision, when exactly one model is loaded and used. Every case is
    // compared with this figure.
    const std::size_t residentWithOneModel = residentBytes();
    // Whether the case before left a model loaded. Only then is there one to let go, and only then
    // may the log say so: the whole model that follows the cut-short file must not bring that
    // message, for example.
    bool modelLoaded = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        told.clear();
        c.replace(path);
        // Taken after the replacement and before the decision, so it is the identity the owner
        // should be told of. It is empty when the file was deleted.
        const auto inPlace = ModelFileIdentity::of(path);
        if (c.archives) {
            EXPECT_EQ(decide(maker, "next").shouldArchive, *c.archives);
            // The second decision must use the model the first one loaded, which the single load
            // line below confirms.
            EXPECT_EQ(decide(maker, "after").shouldArchive, *c.archives);
        } else {
            try {
                decide(maker, "next");
                ADD_FAILURE() << "decided with the model of a file that is no longer there";
            } catch (const LlamaError& e) {
                EXPECT_TRUE(ModelUnavailable::is(e)) << e.description();
                EXPECT_EQ(e.description(), "Failed to load model: " + path.string());
            }
        }
        // The file in place is tried once; a model loaded before is let go, and says so.
        EXPECT_EQ(loadLines(log), 1u) << log.joined();
        const std::string letGo = "[Vellumtide Llama] The model file " + path.string() +
                                  (inPlace ? " was replaced since it was loaded \u2014 loading the new file"
                                           : " is gone \u2014 the model loaded from it is let go");
        EXPECT_EQ(log.contains(letGo), modelLoaded) << log.joined();
        modelLoaded = c.archives.has_value();
        if (c.told) {
            // An unusable file is told of once for the one decision tried. A deleted file is not
            // told of at all, since there is no file to complain about.
            EXPECT_EQ(told.size(), 1u);
            if (!told.empty()) {
                EXPECT_EQ(told[0].first, inPlace);
                EXPECT_THAT(told[0].second, ::testing::StartsWith(*c.told));
            }
        } else {
            EXPECT_TRUE(told.empty());
        }
        // A failed load is not an attempt at the message: a shorter body could not help, so the
        // ladder is never entered.
        EXPECT_TRUE(attemptLines(log).empty());
        // Holding the old and the new model together would add about a whole file. Half a file is
        // the margin for other memory that comes and goes.
        EXPECT_LT(residentBytes(), residentWithOneModel + std::filesystem::file_size(archiving) / 2);
    }
}

// A decision maker made for a path whose file replaced the one loaded (a download put in place)
// lets the old model go at once and loads the new file, once, for every decision maker of the path.
TEST(LlamaDecisionMakerTest, ADecisionMakerMadeForAReplacedFileLetsTheOldModelGoAndLoadsTheNewOneOnce) {
    test::TempDir dir;
    const auto path = dir / "model.gguf";
    moveOnto(path, test::scriptedModelFile(kKeepAnswer));
    test::LogCapture log;
    LlamaDecisionMaker first(path.string(), LlamaPromptMode::pipeline);
    EXPECT_FALSE(decide(first, "one").shouldArchive);
    const std::size_t residentWithTheFirstModel = residentBytes();

    moveOnto(path, test::scriptedModelFile(kArchiveAnswer));
    LlamaDecisionMaker second(path.string(), LlamaPromptMode::pipeline);
    // No decision has been made since the second maker was built, so the constructor itself must
    // have let the old model go. The drop has to be at least half a file, which leaves room for
    // other changes in memory.
    EXPECT_LT(residentBytes() + std::filesystem::file_size(path) / 2, residentWithTheFirstModel);
    EXPECT_TRUE(decide(second, "two").shouldArchive);
    // The first maker answers with the new model too, and the load count below shows that it did
    // not load it a second time.
    EXPECT_TRUE(decide(first, "three").shouldArchive);
    EXPECT_EQ(loadLines(log), 2u);
}

// A file moved into place while it is still being written (a copy that goes on), or written over
// in place, is waited for: neither the old model nor the first part of the new file decides.
// Once it is settled, it decides; a stop ends the wait.
TEST(LlamaDecisionMakerTest, AReplacementStillBeingWrittenIsWaitedForUntilItIsSettled) {
    test::TempDir dir;
    const auto path = dir / "model.gguf";
    moveOnto(path, test::scriptedModelFile(kKeepAnswer));
    test::LogCapture log;
    LlamaDecisionMaker maker(path.string(), LlamaPromptMode::pipeline);
    EXPECT_FALSE(decide(maker, "one").shouldArchive);

    // Given the present time, so the file counts as still being written, although its contents are
    // already complete.
    moveOnto(path, test::scriptedModelFile(kArchiveAnswer), true);
    // Runs on a thread of its own because the call blocks until the file is settled.
    auto decided = std::async(std::launch::async, [&] { return decide(maker, "two").shouldArchive; });
    // The copy goes on for a while: it keeps the file's time recent.
    for (int i = 0; i < 8; ++i) {
        // Renewing the time every 200 ms, eight times, holds the decision back for about 1.6
        // seconds. Each round also checks that it has not come early.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
        EXPECT_EQ(decided.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    EXPECT_TRUE(log.contains("[Vellumtide Llama] The model file " + path.string() +
                             " was replaced and is still being written \u2014 waiting until it is settled"))
        << log.joined();
    // Still only the load of the first model: the unsettled file has not even been opened as a
    // model.
    EXPECT_EQ(loadLines(log), 1u);
    // The copy ends with the file's own time, a while ago.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // The limit leaves ample time to notice the settled file and load it. A wait that never ends
    // fails here instead of hanging, at least until the future is destroyed.
    ASSERT_EQ(decided.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(decided.get());
    EXPECT_EQ(loadLines(log), 2u);

    moveOnto(path, test::scriptedModelFile(kKeepAnswer), true);
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] {
        return maker.decide("s", "f", "t", "b", "p", "", stop.get_token());
    });
    // Shows that the call really is waiting before the stop is requested. Otherwise an early end
    // could be mistaken for an answer to the stop.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    stop.request_stop();
    // get() throws again, on this thread, what the call threw on the other.
    EXPECT_THROW(stopped.get(), CancellationError);
}

// Decisions on two threads while the file is replaced: every one is decided, each by one model,
// and once a thread has had the new file's decision, the old model decides nothing more.
TEST(LlamaDecisionMakerTest, DecisionsRacingAReplacementAreEachDecidedAndNoneByTheOldModelAfterTheNewOne) {
    test::TempDir dir;
    const auto path = dir / "model.gguf";
    moveOnto(path, test::scriptedModelFile(kKeepAnswer));
    test::scriptedModelFile(kArchiveAnswer);  // made before the race
    LlamaDecisionMaker maker(path.string(), LlamaPromptMode::pipeline);
    test::LogCapture log;
    // Until two of the new file's decisions (or far too many of the old one's).
    const auto decideOn = [](LlamaDecisionMaker m, std::string body) {
        // Goes on until two decisions archive, so that at least one follows the first answer of
        // the new model. The limit of 60 ends the loop if the new file is never taken up, and the
        // search below then fails.
        std::vector<bool> archived;
        while (std::count(archived.begin(), archived.end(), true) < 2 && archived.size() < 60)
            archived.push_back(decide(m, body).shouldArchive);
        return archived;
    };
    auto a = std::async(std::launch::async, decideOn, maker, "x");
    auto b = std::async(std::launch::async, decideOn, maker, "y");
    while (loadLines(log) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Together with the wait for the first load line, this gives both threads time to be deciding
    // with the old model when the file changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    moveOnto(path, test::scriptedModelFile(kArchiveAnswer));
    for (auto* decided : {&a, &b}) {
        const std::vector<bool> archived = decided->get();
        // From the first archived message onward all must be archived: false, false, true, true
        // passes, but false, true, false would mean that the old model decided after the new one.
        const auto firstNew = std::find(archived.begin(), archived.end(), true);
        ASSERT_NE(firstNew, archived.end());
        EXPECT_TRUE(std::all_of(firstNew, archived.end(), [](bool v) { return v; }));
    }
    // One load for each file, though two threads met the replacement at the same time.
    EXPECT_EQ(loadLines(log), 2u);
}

TEST(LlamaDecisionMakerTest, FailedLoadReachesTheCallerAndIsTriedAgain) {
    test::TempDir dir;
    test::LogCapture log;
    const auto path = (dir / "missing.gguf").string();
    LlamaDecisionMaker maker(path, LlamaPromptMode::pipeline);
    // The second round shows that a failure is not remembered: the load is tried again and logged
    // again, so a file that appears later can be used.
    for (int i = 0; i < 2; ++i) {
        auto e = llamaErrorOf([&] { decide(maker, "x"); });
        EXPECT_EQ(e.description(), "Failed to load model: " + path);
    }
    EXPECT_EQ(loadLines(log), 2u);
    EXPECT_TRUE(attemptLines(log).empty());
}

// A model file that is there but cannot be used says nothing of the message: the failure is
// also ModelUnavailable (the message waits for a model), the owner hears of the file once per
// try, and a whole model put at the path is loaded at the next call.
TEST(LlamaDecisionMakerTest, AModelFileThatCannotBeUsedLeavesNoModelAndIsToldOfUntilAWholeOneIsThere) {
    test::TempDir dir;
    const auto& model = test::randomModelFile();
    // Reads the whole model and keeps its first n bytes. n must not be larger than the file, or
    // resize would fill the rest with zero bytes.
    const auto firstBytes = [&](std::size_t n) {
        std::string bytes = test::readTextFile(model);
        bytes.resize(n);
        return bytes;
    };
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> write;
        std::string reason;  // what the owner is told; empty: the library refused the file
    };
    // The damage goes from the end of the file to its start. A missing end is told with the sizes,
    // a header that breaks off or makes no sense is told as unreadable, and a file that is whole
    // in its form but refused by the library gives an empty reason.
    const std::vector<Case> cases = {
        {"cut short in its weights",
         [&](const auto& f) { test::writeTextFile(f, firstBytes(std::filesystem::file_size(model) - (1 << 20))); },
         "it is cut short (it holds "},
        {"cut to 4 MiB", [&](const auto& f) { test::writeTextFile(f, firstBytes(4 << 20)); },
         "its header cannot be read (the file is cut short or damaged)"},
        {"GGUF followed by random bytes", [&](const auto& f) { test::writeTextFile(f, "GGUF" + std::string(1 << 20, '\x7f')); },
         "its header cannot be read (the file is cut short or damaged)"},
        {"whole, but no model the library knows", [&](const auto& f) { test::writeTextFile(f, test::wholeGgufBytes(64 << 10)); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".gguf");
        c.write(path);
        std::vector<std::pair<std::string, std::string>> told;
        // Taken once after the file is written. The callback compares it at every call, so both
        // tries must name this same file.
        const auto identity = ModelFileIdentity::of(path);
        LlamaDecisionMaker maker(path.string(), LlamaPromptMode::pipeline,
                                 [&](const std::string& file, const std::optional<ModelFileIdentity>& tried, const std::string& reason) {
                                     EXPECT_EQ(tried, identity);
                                     told.emplace_back(file, reason);
                                 });
        test::LogCapture log;
        // Two calls to one maker have to tell the owner twice, once for each try, which the size
        // check after the loop confirms.
        for (int i = 0; i < 2; ++i) {
            try {
                decide(maker, "x");
                ADD_FAILURE() << "decided with a file that is no whole model";
            } catch (const LlamaError& e) {
                EXPECT_TRUE(ModelUnavailable::is(e));
                EXPECT_EQ(e.errorCase(), LlamaError::Case::modelLoadFailed);
                EXPECT_EQ(e.description(), "Failed to load model: " + path.string());
            }
        }
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].first, path.string());
        if (c.reason.empty()) {
            EXPECT_EQ(told[0].second, "");
        } else {
            EXPECT_THAT(told[0].second, ::testing::StartsWith(c.reason));
            // The log must carry the very reason the owner was given, not only one that starts
            // alike.
            EXPECT_TRUE(log.contains("[Vellumtide Llama] The model file " + path.string() + " is not a whole model: " + told[0].second))
                << log.joined();
        }
        EXPECT_TRUE(attemptLines(log).empty());

        std::filesystem::remove(path);
        std::filesystem::copy_file(test::scriptedModelFile(kArchiveAnswer), path);
        // The same maker recovers without being built again, and the count below shows that a
        // usable file is not told of.
        EXPECT_TRUE(decide(maker, "x").shouldArchive);
        EXPECT_EQ(told.size(), 2u);
    }

    // A file that is not there is missing, not unusable: nothing is told.
    std::vector<std::string> told;
    LlamaDecisionMaker maker((dir / "missing.gguf").string(), LlamaPromptMode::pipeline,
                             [&](const std::string& file, const auto&, const std::string&) { told.push_back(file); });
    try {
        decide(maker, "x");
        ADD_FAILURE() << "decided without a model file";
    } catch (const LlamaError& e) {
        EXPECT_TRUE(ModelUnavailable::is(e));
    }
    EXPECT_TRUE(told.empty());
}

TEST(LlamaDecisionMakerTest, CallWaitingForTheModelGivesUpWhenStopped) {
    // The answer runs on past its script, so the first call keeps the model busy while the second
    // one waits for it.
    LlamaDecisionMaker maker(test::scriptedModelFile(R"({"emailDescription": "aaa)", true).string(), LlamaPromptMode::pipeline);
    std::stop_source busyStop;
    std::thread busy([&] {
        // The busy call may end with any error, by its stop or by a failed parse, and none of them
        // matters here. An exception that left the thread's function would end the whole test
        // program.
        try {
            maker.decide("s", "f", "t", "b", "p", "", busyStop.get_token());
        } catch (const std::exception&) {
        }
    });
    // Gives the busy thread time to start and take the model before the second call asks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::stop_source stop;
    std::thread waiting([&] {
        EXPECT_THROW(maker.decide("s", "f", "t", "b", "p", "", stop.get_token()), CancellationError);
    });
    // Only the waiting call is stopped, and it is joined before the busy one is told to stop. It
    // has to end by its own token, not because the model was released for it.
    stop.request_stop();
    waiting.join();
    busyStop.request_stop();
    busy.join();
}

}  // namespace
}  // namespace vt
