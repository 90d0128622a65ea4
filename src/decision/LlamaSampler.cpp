/*
 * Draws an answer's tokens one at a time under an optional grammar, and predicts text that the
 * grammar leaves no choice about. Each step draws from the logits, checks the result against the
 * grammar, then accepts it, which moves the grammar on for the next step. The prediction walks a
 * cloned grammar character by character, taking optional white space from the habits recorded in
 * the spacing object. The candidate buffers are members that each call overwrites.
 */
#include "decision/LlamaSampler.h"

#include "decision/LlamaError.h"

#include "llama.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

// The grammar leaves a refused candidate in the array and sets its logit to minus infinity.
bool refused(const llama_token_data& d) { return std::isinf(d.logit) && d.logit < 0; }

}  // namespace

// State carries over between calls, so the text may arrive cut at any point, even inside white
// space.
void LlamaSpacing::append(std::string_view text) {
    for (char c : text) {
        if (isSpace(c)) {
            trailing_ += c;
            continue;
        }
        if (last_) {
            Seen& seen = seen_[{last_, c}];
            // A new entry counts 1 whatever its gap. In {"a": "x", "b": "y"} the pair of colon and
            // quote meets twice with one space, giving 2; a different gap would set it back to 1.
            seen.times = seen.space == trailing_ ? seen.times + 1 : 1;
            seen.space = trailing_;
        }
        last_ = c;
        trailing_.clear();
    }
}

std::optional<std::string> LlamaSpacing::between(char before, char next) const {
    auto it = seen_.find({before, next});
    if (it == seen_.end() || it->second.times < 2) return std::nullopt;
    // An empty string is a real answer here: the two characters met with nothing between them.
    return it->second.space;
}

void LlamaSampler::Free::operator()(llama_sampler* s) const { llama_sampler_free(s); }

LlamaSampler::LlamaSampler(const llama_vocab* vocab, const std::optional<std::string>& grammar, float temperature,
                           std::uint32_t seed)
    : vocab_(vocab) {
    chain_.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!chain_) throw LlamaError::samplerCreationFailed();
    if (grammar) grammar_.reset(llama_sampler_init_grammar(vocab, grammar->c_str(), "root"));
    if (temperature < 0.01f) {
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_greedy());
    } else {
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_temp(temperature));
        // The distribution sampler comes last because it makes the selection; temperature only
        // rescales logits.
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_dist(seed));
    }
    candidates_.resize(static_cast<std::size_t>(llama_vocab_n_tokens(vocab)));
}

LlamaSampler::~LlamaSampler() = default;

// The index serves as token id, so logits must hold an entry for the whole vocabulary.
void LlamaSampler::fill(const float* logits) {
    for (std::size_t i = 0; i < candidates_.size(); ++i)
        candidates_[i] = llama_token_data{static_cast<llama_token>(i), logits[i], 0.0f};
}

std::optional<std::int32_t> LlamaSampler::draw(const float* logits) {
    fill(logits);
    llama_token_data_array all{candidates_.data(), candidates_.size(), -1, false};
    llama_sampler_apply(chain_.get(), &all);
    // The selection is an index into the array, which samplers may reorder, so the id is read from
    // the entry.
    llama_token token = all.data[all.selected].id;
    if (!grammar_) return token;

    // The grammar's own time; the second draw after a refusal is the chain's.
    const auto start = Clock::now();
    auto stopTimer = [&] { grammarSeconds_ += std::chrono::duration<double>(Clock::now() - start).count(); };
    // Any finite logit would do, since only a change to minus infinity is looked for.
    llama_token_data one{token, 1.0f, 0.0f};
    llama_token_data_array single{&one, 1, -1, false};
    llama_sampler_apply(grammar_.get(), &single);
    if (!refused(one)) {
        stopTimer();
        return token;
    }

    ++grammarFullPasses_;
    // The chain has already rescaled these logits. Without a refill, temperature 0.5 would
    // multiply them by four instead of two.
    fill(logits);
    all = llama_token_data_array{candidates_.data(), candidates_.size(), -1, false};
    llama_sampler_apply(grammar_.get(), &all);
    stopTimer();
    // Tested before the chain runs, because the chain would select a token even among refused
    // ones.
    if (std::all_of(all.data, all.data + all.size, refused)) return std::nullopt;
    llama_sampler_apply(chain_.get(), &all);
    return all.data[all.selected].id;
}

void LlamaSampler::accept(std::int32_t token) {
    // An end token is allowed only once the grammar is complete, and generation stops there:
    // handing it to the grammar could only abort the process.
    if (grammar_ && !llama_vocab_is_eog(vocab_, token)) {
        const auto start = Clock::now();
        llama_sampler_accept(grammar_.get(), token);
        grammarSeconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Not reached when the grammar throws, so the chain then stays as it was.
    llama_sampler_accept(chain_.get(), token);
}

std::array<bool, 128> LlamaSampler::allowedCharacters(llama_sampler* grammar, const LlamaCharacterTokens& characters) {
    probe_.clear();
    for (std::int32_t token : characters)
        if (token >= 0) probe_.push_back(llama_token_data{token, 0.0f, 0.0f});
    llama_token_data_array array{probe_.data(), probe_.size(), -1, false};
    llama_sampler_apply(grammar, &array);
    std::array<bool, 128> allowed{};
    for (const auto& d : probe_) {
        if (refused(d)) continue;
        // Matched by id, since skipped characters shift the positions in the probe.
        for (std::size_t c = 0; c < characters.size(); ++c)
            if (characters[c] == d.id) allowed[c] = true;
    }
    return allowed;
}

LlamaForcedRun LlamaSampler::forcedRun(const LlamaCharacterTokens& characters, const LlamaSpacing& spacing,
                                       std::size_t maxBytes) {
    if (!grammar_) return {};
    const auto start = Clock::now();
    std::unique_ptr<llama_sampler, Free> walker;  // a copy of the grammar that the text advances
    LlamaForcedRun run;
    std::string plan;  // characters chosen but not yet walked
    char before = spacing.lastCharacter();
    std::string trailing = spacing.trailingSpace();
    std::array<bool, 128> allowed{};
    for (;;) {
        // Asked before any exit from the loop, so that the result describes the position right
        // after the text gathered so far.
        allowed = allowedCharacters(walker ? walker.get() : grammar_.get(), characters);
        if (run.text.size() >= maxBytes) break;
        if (plan.empty()) {
            int count = 0, spaces = 0;
            char only = 0, other = 0;
            for (std::size_t i = 0; i < allowed.size(); ++i) {
                if (!allowed[i]) continue;
                const char c = static_cast<char>(i);
                ++count;
                only = c;
                if (LlamaSpacing::isSpace(c)) ++spaces;
                else other = c;
            }
            if (count == 1) {
                plan = only;
            } else if (spaces > 0 && count == spaces + 1) {
                auto space = spacing.between(before, other);
                if (!space || !space->starts_with(trailing)) break;
                // Only the rest of the gap is planned: with two spaces expected and one already
                // written, one space and the character remain.
                plan = space->substr(trailing.size()) + other;
            } else {
                break;
            }
        }
        const char c = plan.front();
        // A planned character was chosen some steps earlier, and the grammar may refuse it by now.
        if (!allowed[static_cast<unsigned char>(c)]) break;
        // Cloned at the first forced character, so a call that finds none copies nothing.
        if (!walker) walker.reset(llama_sampler_clone(grammar_.get()));
        if (!walker) break;
        try {
            llama_sampler_accept(walker.get(), characters[static_cast<unsigned char>(c)]);
        } catch (const std::exception&) {
            break;
        }
        run.text += c;
        plan.erase(0, 1);
        if (LlamaSpacing::isSpace(c)) {
            trailing += c;
        } else {
            before = c;
            trailing.clear();
        }
    }
    for (std::size_t i = 0; i < allowed.size(); ++i)
        if (allowed[i]) run.next += static_cast<char>(i);
    grammarSeconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

std::optional<std::int32_t> LlamaSampler::next(const float* logits) {
    const auto token = draw(logits);
    if (!token) return std::nullopt;
    try {
        accept(*token);
    } catch (const std::exception&) {
        // Cannot happen for a token the grammar allowed; should it, the answer ends here rather
        // than go on from a broken grammar state.
        return std::nullopt;
    }
    return token;
}

}  // namespace vt
