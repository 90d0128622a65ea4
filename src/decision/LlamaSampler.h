#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct llama_sampler;
struct llama_vocab;
struct llama_token_data;

namespace vt {

// The token that stands for each ASCII character alone (-1 where the vocabulary has none): the
// grammar is asked about characters through them.
using LlamaCharacterTokens = std::array<std::int32_t, 128>;

// The white space an answer has put between two characters so far. Where the grammar allows
// optional white space before the one character it allows next, the likely continuation is the
// white space the answer last wrote between the same two characters: a model writes its JSON in
// one style.
class LlamaSpacing {
public:
    void append(std::string_view text);
    // The white space written between `before` and `next` the last two times they met, if it was
    // the same both times.
    std::optional<std::string> between(char before, char next) const;
    // The last character that is not white space ('\0' before any), and the white space after it.
    char lastCharacter() const { return last_; }
    const std::string& trailingSpace() const { return trailing_; }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

private:
    struct Seen {
        std::string space;
        int times = 0;  // in a row
    };
    std::map<std::pair<char, char>, Seen> seen_;
    char last_ = 0;
    std::string trailing_;
};

// Where the grammar makes an answer go on.
struct LlamaForcedRun {
    std::string text;  // the characters it leaves a single way for
    std::string next;  // the ASCII characters it allows after them; empty where the answer may only end
    bool operator==(const LlamaForcedRun&) const = default;
};

// The sampler of one generation: an optional GBNF grammar (start rule "root"), then greedy below
// temperature 0.01, else temperature and a distribution seeded with `seed`.
//
// The grammar is kept out of the chain. A token is drawn from the model's own distribution and
// checked against the grammar alone; only when the grammar refuses it is the grammar applied to
// the whole vocabulary and the token drawn again. For an allowed token a, with p the model's
// distribution and Z the mass of the allowed tokens, P(a) = p(a) + (1 - Z) p(a) / Z = p(a) / Z:
// exactly the distribution of the grammar-first chain, without its full-vocabulary pass at every
// step (the costly part with 151,936 tokens). Greedy picks the same token either way.
//
// Guards: llama.cpp throws when the grammar is made to accept a token it refuses, and aborts the
// process when it accepts an end token before the grammar is complete. Every token is checked
// before it is accepted, and end tokens are never handed to the grammar (generation stops there).
//
// A grammar the library rejects leaves the sampler without one. Not thread-safe.
class LlamaSampler {
public:
    // Fails with LlamaError samplerCreationFailed when the library refuses the chain.
    LlamaSampler(const llama_vocab* vocab, const std::optional<std::string>& grammar, float temperature,
                 std::uint32_t seed);
    ~LlamaSampler();
    LlamaSampler(const LlamaSampler&) = delete;
    LlamaSampler& operator=(const LlamaSampler&) = delete;

    // The next token for these logits (one per vocabulary entry), accepted into the grammar and
    // the chain; nullopt when the grammar allows no token at all.
    std::optional<std::int32_t> next(const float* logits);

    // A draw that changes nothing but the random state: next() without accepting the token.
    std::optional<std::int32_t> draw(const float* logits);
    void accept(std::int32_t token);

    // The text the grammar makes the answer go on with, as far as it leaves a single way: the
    // characters it forces one by one and, where it allows optional white space before a single
    // character, the white space `spacing` expects there and that character. At most `maxBytes`;
    // empty without a grammar or where the grammar allows a choice. ASCII only. A guess that
    // changes nothing: the grammar's state and the random state stay as they are, and every
    // token is still drawn by next().
    LlamaForcedRun forcedRun(const LlamaCharacterTokens& characters, const LlamaSpacing& spacing, std::size_t maxBytes);

    bool hasGrammar() const { return grammar_ != nullptr; }
    double grammarSeconds() const { return grammarSeconds_; }
    int grammarFullPasses() const { return grammarFullPasses_; }

private:
    struct Free {
        void operator()(llama_sampler* s) const;
    };

    void fill(const float* logits);
    // The ASCII characters `grammar` allows next, by their tokens.
    std::array<bool, 128> allowedCharacters(llama_sampler* grammar, const LlamaCharacterTokens& characters);

    const llama_vocab* vocab_;
    std::unique_ptr<llama_sampler, Free> chain_;
    std::unique_ptr<llama_sampler, Free> grammar_;
    std::vector<llama_token_data> candidates_;
    std::vector<llama_token_data> probe_;
    double grammarSeconds_ = 0;
    int grammarFullPasses_ = 0;
};

}  // namespace vt
