#include "decision/LlamaPromptTexts.h"
#include "decision/LlamaSampler.h"

#include "fixtures/gguf/TinyModels.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace vt {
namespace {

using test::gguf::Vocabulary;

const std::string kGrammar = R"(root ::= ("yes" | "no" | "maybe") "!")";

// The tokens the grammar allows before its first token: what the grammar-first chain samples from.
std::set<std::int32_t> allowedAtStart() {
    const auto& v = Vocabulary::qwen2();
    llama_sampler* grammar = llama_sampler_init_grammar(v.handle(), kGrammar.c_str(), "root");
    std::vector<llama_token_data> data(static_cast<std::size_t>(v.size()));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = {static_cast<llama_token>(i), 0.0f, 0.0f};
    llama_token_data_array all{data.data(), data.size(), -1, false};
    llama_sampler_apply(grammar, &all);
    llama_sampler_free(grammar);
    std::set<std::int32_t> allowed;
    for (const auto& d : data)
        if (!std::isinf(d.logit)) allowed.insert(d.id);
    return allowed;
}

// Logits whose distribution at `temperature` is `probabilities`; every other token is as good as
// impossible.
std::vector<float> logitsFor(const std::map<std::int32_t, double>& probabilities, float temperature) {
    std::vector<float> logits(static_cast<std::size_t>(Vocabulary::qwen2().size()), -60.0f * std::max(temperature, 0.01f));
    for (const auto& [token, p] : probabilities)
        logits[static_cast<std::size_t>(token)] = static_cast<float>(std::log(p)) * std::max(temperature, 0.01f);
    return logits;
}

class LlamaSamplerTest : public ::testing::Test {
protected:
    const Vocabulary& v = Vocabulary::qwen2();
    const std::int32_t yes = v.tokenWithPiece("yes"), no = v.tokenWithPiece("no"), maybe = v.tokenWithPiece("maybe"),
                       may = v.tokenWithPiece("may"), sure = v.tokenWithPiece("Sure"), spacedYes = v.tokenWithPiece(" yes"),
                       imEnd = v.controlToken("<|im_end|>"), bang = v.tokenWithPiece("!");
};

TEST_F(LlamaSamplerTest, RefusedDrawsAreDrawnAgainFromTheDistributionOfTheGrammarFirstChain) {
    const auto allowed = allowedAtStart();
    for (std::int32_t t : {yes, no, maybe, may}) ASSERT_TRUE(allowed.count(t)) << v.piece(t);
    for (std::int32_t t : {sure, spacedYes, imEnd}) ASSERT_FALSE(allowed.count(t)) << v.piece(t);

    // A quarter of the model's mass lies on tokens the grammar refuses, an end token among them;
    // the grammar-first chain draws from the rest renormalised: 0.4, 0.3, 0.2, 0.1.
    const std::map<std::int32_t, double> model = {{yes, 0.3},  {no, 0.225},       {maybe, 0.15}, {may, 0.075},
                                                  {sure, 0.1}, {spacedYes, 0.05}, {imEnd, 0.1}};
    const std::map<std::int32_t, double> expected = {{yes, 0.4}, {no, 0.3}, {maybe, 0.2}, {may, 0.1}};
    constexpr int kDraws = 500;
    for (float temperature : {1.0f, 0.1f}) {
        SCOPED_TRACE(temperature);
        const auto logits = logitsFor(model, temperature);
        LlamaSampler sampler(v.handle(), kGrammar, temperature, 42);
        std::map<std::int32_t, int> counts;
        for (int i = 0; i < kDraws; ++i) {
            auto token = sampler.draw(logits.data());
            ASSERT_TRUE(token);
            ++counts[*token];
        }
        // Only allowed tokens, and the redraw really ran for about a quarter of the draws.
        for (const auto& [token, n] : counts) EXPECT_TRUE(expected.count(token)) << v.piece(token) << " drawn " << n;
        EXPECT_GT(sampler.grammarFullPasses(), kDraws * 15 / 100);
        EXPECT_LT(sampler.grammarFullPasses(), kDraws * 35 / 100);
        // Pearson's chi-square, 3 degrees of freedom: 16.27 is the 0.1 % point. A redraw that
        // took the best allowed token, or the first, would be far beyond it.
        double chiSquare = 0;
        for (const auto& [token, p] : expected) {
            const double e = p * kDraws;
            chiSquare += (counts[token] - e) * (counts[token] - e) / e;
        }
        EXPECT_LT(chiSquare, 16.27);
    }
}

TEST_F(LlamaSamplerTest, GreedyPicksTheBestAllowedTokenAsTheGrammarFirstChainDoes) {
    struct Case {
        std::map<std::int32_t, double> model;
        std::int32_t expected;
        int fullPasses;
    };
    const std::vector<Case> cases = {
        {{{sure, 0.5}, {imEnd, 0.2}, {no, 0.2}, {yes, 0.1}}, no, 1},  // refused best: the full pass decides
        {{{maybe, 0.5}, {sure, 0.3}, {yes, 0.2}}, maybe, 0},          // allowed best: no full pass needed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(v.piece(c.expected));
        LlamaSampler sampler(v.handle(), kGrammar, 0.0f, 42);
        EXPECT_EQ(sampler.draw(logitsFor(c.model, 0.0f).data()), c.expected);
        EXPECT_EQ(sampler.grammarFullPasses(), c.fullPasses);
    }
}

TEST_F(LlamaSamplerTest, EndTokensWaitForTheGrammarAndAreNeverHandedToIt) {
    // The model would end at once, then say "Sure" for ever: the grammar steers it through
    // "no" "!" and lets it end only then. Accepting a refused token, or an end token before
    // "!", would throw or abort inside llama.cpp.
    const auto logits = logitsFor({{imEnd, 0.6}, {sure, 0.3}, {no, 0.05}, {bang, 0.05}}, 0.0f);
    LlamaSampler sampler(v.handle(), kGrammar, 0.0f, 42);
    std::vector<std::int32_t> out;
    for (int i = 0; i < 4; ++i) {
        auto token = sampler.next(logits.data());
        ASSERT_TRUE(token);
        out.push_back(*token);
        if (llama_vocab_is_eog(v.handle(), *token)) break;
    }
    EXPECT_EQ(out, (std::vector<std::int32_t>{no, bang, imEnd}));
}

// The tokens that stand for each ASCII character alone, as LlamaContext finds them.
LlamaCharacterTokens characterTokens() {
    const auto& v = Vocabulary::qwen2();
    LlamaCharacterTokens tokens;
    tokens.fill(-1);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string c(1, static_cast<char>(i));
        const auto t = v.tokenize(c);
        if (t.size() == 1 && v.piece(t[0]) == c) tokens[i] = t[0];
    }
    return tokens;
}

TEST_F(LlamaSamplerTest, ForcedTextFollowsTheGrammarAndTheAnswersOwnSpacing) {
    const std::string pipeline(LlamaPromptTexts::forMode(LlamaPromptMode::pipeline).grammar);
    const std::string list = "root ::= \"[\" ws item (ws \",\" ws item)* ws \"]\"\nitem ::= \"\\\"x\\\"\" | \"\\\"y\\\"\"\n"
                             "ws ::= [ \\t\\n]*";
    struct Case {
        std::string grammar;
        std::string answer;  // so far
        std::string forced;
    };
    const std::vector<Case> cases = {
        {pipeline, "", "{"},
        // A key is forced once its quote is open; the white space around colons and commas only
        // once the answer wrote the same twice in a row.
        {pipeline, "{\"", "emailDescription\""},
        {pipeline, "{\"emailDescription\": \"a\", \"", "isPersonal\""},
        {pipeline, "{\"emailDescription\": \"a\", \"isPersonal\": true, \"", "isTimeSensitive\":"},
        {pipeline, "{\"emailDescription\": \"a\", \"isPersonal\" : true, \"", "isTimeSensitive\""},
        {pipeline, "{\"emailDescription\": \"a\", \"isPersonal\": false,", ""},
        {pipeline, "{\"emailDescription\": \"a\", \"isPersonal\": false, \"isTimeSensitive\": false,",
         " \"matchedKeepRule\":"},
        {pipeline, "{\n  \"emailDescription\": \"a\",\n  \"isPersonal\": true,\n  \"isTimeSensitive\": true,",
         "\n  \"matchedKeepRule\":"},
        // White space already written counts towards the expected run.
        {pipeline, "{\n  \"emailDescription\": \"a\",\n  \"isPersonal\": true,\n  \"isTimeSensitive\": true,\n ",
         " \"matchedKeepRule\":"},
        // Choices: white space not yet known here, a boolean, a string's content, the end.
        {pipeline, "{\"emailDescription\"", ""},
        {pipeline, "{\"emailDescription\": \"a\", \"isPersonal\":", ""},
        {pipeline, "{\"emailDescription\": \"a", ""},
        {pipeline,
         R"({"emailDescription":"a","isPersonal":true,"isTimeSensitive":false,"matchedKeepRule":"","matchedArchiveRule":"",)"
         R"("shouldArchive":false,"reasoning":"b"})",
         ""},
        {list, "[\"x\", \"y\", ", ""},
        {list, "[\"x\", \"y\", \"x\", ", "\""},
        {list, "[\"x\", \"y\", \"x\",", " \""},
        {"root ::= \"abc\" (\"def\" | \"deg\")", "a", "bcde"},
    };
    const auto characters = characterTokens();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        LlamaSampler sampler(v.handle(), c.grammar, 1.0f, 42), twin(v.handle(), c.grammar, 1.0f, 42);
        LlamaSpacing spacing;
        spacing.append(c.answer);
        for (std::int32_t t : v.tokenize(c.answer)) {
            sampler.accept(t);
            twin.accept(t);
        }
        const auto run = sampler.forcedRun(characters, spacing, 64);
        EXPECT_EQ(run.text, c.forced);
        if (c.answer == "{\"") {
            EXPECT_EQ(run.next, "\t\n :");  // what may follow the key
        }
        if (c.answer == "a") {
            EXPECT_EQ(run.next, "fg");
        }
        EXPECT_EQ(sampler.forcedRun(characters, spacing, 3).text, c.forced.substr(0, 3));
        // Neither the grammar nor the random state moved: the forced text is still to come, and
        // the draws are the twin's.
        for (std::int32_t t : v.tokenize(c.forced)) EXPECT_NO_THROW(sampler.accept(t));
        for (std::int32_t t : v.tokenize(c.forced)) twin.accept(t);
        const auto logits = logitsFor({{yes, 0.2}, {no, 0.2}, {sure, 0.2}, {bang, 0.2}, {may, 0.2}}, 1.0f);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(sampler.draw(logits.data()), twin.draw(logits.data()));
    }
}

TEST_F(LlamaSamplerTest, GrammarTheLibraryRejectsIsLeftOut) {
    LlamaSampler sampler(v.handle(), std::string("root ::= [a-"), 0.0f, 42);
    EXPECT_FALSE(sampler.hasGrammar());
    EXPECT_EQ(sampler.next(logitsFor({{sure, 0.9}, {yes, 0.1}}, 0.0f).data()), sure);
}

}  // namespace
}  // namespace vt
