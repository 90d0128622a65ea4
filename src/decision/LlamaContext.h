#pragma once

#include "decision/LlamaPrompt.h"
#include "decision/LlamaSampler.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct llama_model;
struct llama_context;
struct llama_vocab;

namespace vt {

struct LlamaChatMessage {
    std::string role;     // "system", "user"
    std::string content;
};

// What the last generate() (or evaluate()) cost: the benchmark and the log line read it.
struct LlamaGenerationStats {
    int promptTokens = 0;
    int reusedPromptTokens = 0;   // taken from the cache of the previous prompt, not evaluated
    int generatedTokens = 0;
    double promptSeconds = 0;
    double generationSeconds = 0;  // sampling and decoding of the answer
    double grammarSeconds = 0;     // of which spent in the grammar
    int grammarFullPasses = 0;     // draws the grammar refused, redrawn over the whole vocabulary
    int generationDecodes = 0;     // decodes of the answer's tokens
    int draftedTokens = 0;         // tokens decoded after the one before them as the run the grammar forces
    int batchedTokens = 0;         // of which the answer took (the draws agreed)
    // The answer ended because the context was full, short of its budget and of its end.
    bool reachedContextEnd = false;
};

// The threads a context computes with.
struct LlamaThreads {
    std::int32_t batch = 1;       // prompt evaluation, and batches of several tokens
    std::int32_t generation = 1;  // one token at a time
    bool operator==(const LlamaThreads&) const = default;

    // The rule for this process: prompt evaluation on every physical core the process may run
    // on (it is bound by arithmetic, and a core's second hardware thread adds little to it),
    // generation on at most four (it is bound by memory bandwidth, which a few cores fill).
    // Never more threads than the processors the process may run on (its affinity mask, and
    // its container's processor quota).
    static LlamaThreads forThisProcess();
    // The same rule for `processors` logical processors on `cores` physical cores.
    static LlamaThreads forProcessors(int processors, int cores);
    // The processors a cgroup's "cpu.max" line ("<quota> <period>" or "max <period>") lets a
    // process keep busy, rounded up; nullopt for no limit or a line it cannot read.
    static std::optional<int> processorsOfQuota(std::string_view cpuMax);
};

// How the weights of a model file come into memory.
enum class LlamaWeightLoading {
    // Read where the CPU backend repacks this model's weights for its kernels on this
    // processor, mapped elsewhere: either way the weights are resident once.
    preferred,
    // The file is mapped and the weights are used where they lie, except those the CPU backend
    // repacks for its kernels: those are copied out, and their pages of the mapping stay
    // resident beside the copies.
    mapped,
    // Read into the backend's buffers (repacked on the way); nothing of the file stays mapped.
    // Mapped after all when the memory for reading cannot be had.
    read,
};

// One loaded GGUF model and one inference context of llama.cpp. Not thread-safe: one call at a
// time per instance (the llama decision maker serialises its callers). Construction may run on
// any thread. Every failure is a LlamaError (or CancellationError when stop is requested).
//
// Guards: llama.cpp aborts the process instead of returning an error when a decode holds more
// tokens than the batch, when an end-of-generation token is accepted before the grammar is
// complete, and when the grammar is made to accept a token it refuses. Prompts are decoded in
// pieces of at most the batch size, and every token is checked against the grammar before it is
// accepted, so none of these can happen.
class LlamaContext {
public:
    // Loads the model with `gpuLayerCount` layers offloaded and creates a context of
    // `contextSize` tokens (also the prompt length limit).
    // Threads: the rule's choice unless given.
    LlamaContext(const std::string& modelPath, std::uint32_t contextSize, std::int32_t gpuLayerCount,
                 std::optional<LlamaThreads> threads = std::nullopt,
                 LlamaWeightLoading loading = LlamaWeightLoading::preferred);
    ~LlamaContext();
    LlamaContext(const LlamaContext&) = delete;
    LlamaContext& operator=(const LlamaContext&) = delete;

    // Generates at most `maxTokens` tokens after `prompt` under the GBNF `grammar` (start rule
    // "root"; a grammar the library rejects is ignored) and returns the raw text, untrimmed.
    // Temperature below 0.01 is greedy; otherwise temperature and a distribution seeded with 42
    // on every call, so the same prompt gives the same answer.
    // A prompt of up to the context size is accepted whatever the budget: the answer ends where
    // the context is full (one token after a prompt of the whole context size), and
    // lastStats().reachedContextEnd tells so.
    // Fails: tokenizationFailed (empty prompt), promptTooLong (more tokens than the context),
    // decodeFailed (a decode fails), samplerCreationFailed.
    //
    // The prompt tokens that the previous call decoded stay in the cache; of the longest common
    // prefix, as much is reused as ends on a micro-batch start, counted from the start of the
    // chat turn it lies in (every turn is decoded in micro-batches of its own). That leaves the
    // result bit-identical to decoding the whole prompt from an empty cache, and reuses the
    // whole of a shared first turn.
    //
    // Where the grammar leaves a single way on (the keys, quotes, colons and commas of a JSON
    // answer), the tokens of that run are decoded in one batch with the token before them,
    // instead of one decode each. Every token is still drawn by the sampler, from the logits
    // its position has in the batch: the answer, the grammar's state and the random state are
    // those of drawing and decoding token by token. Where a draw leaves the run, the rest of
    // the run is dropped from the cache and generation goes on from the drawn token.
    std::string generate(const LlamaPrompt& prompt, int maxTokens, const std::optional<std::string>& grammar,
                         float temperature, std::stop_token stop = {});

    // Evaluates `prompt` as generate() does (cache included) and returns the logits of its last
    // position: the check that a cached prefix changes nothing.
    std::vector<float> evaluate(const LlamaPrompt& prompt, std::stop_token stop = {});

    // Forgets the cached prompt: the next call decodes from an empty cache.
    void clearCache();

    // Whether generate() decodes the runs the grammar forces in one batch (the default); off,
    // every answer token is decoded alone. The answer is the same either way.
    void setBatchesForcedRuns(bool on) { batchesForcedRuns_ = on; }

    // The chat formatted with the library's default chat format (ChatML), the assistant's turn
    // opened at the end. Message contents are text segments, the format's own parts markup.
    // Fails with chatTemplateFailed. Needs no model.
    static LlamaPrompt applyChatTemplate(const std::vector<LlamaChatMessage>& messages);

    // Sends the library's errors to our log, tagged, and drops its chatter; from then on, for
    // the whole process. Every use of the library calls it first.
    static void routeLibraryLog();

    // Markup: its control markers become control tokens; text: never. No BOS is added.
    std::vector<std::int32_t> tokenize(const LlamaPrompt& prompt) const;
    // Pieces joined as bytes, then read as UTF-8 (invalid sequences become U+FFFD).
    std::string detokenize(const std::vector<std::int32_t>& tokens) const;

    const std::string& modelPath() const { return modelPath_; }
    std::uint32_t contextSize() const { return nCtx_; }
    const LlamaGenerationStats& lastStats() const { return stats_; }

    const LlamaThreads& threads() const { return threads_; }
    // How the weights were loaded: mapped or read, never preferred.
    LlamaWeightLoading weightLoading() const { return loading_; }

private:
    struct ControlToken {
        std::string text;
        std::int32_t id;
        bool lstrip;
        bool rstrip;
    };

    std::vector<std::int32_t> tokenizeText(const std::string& raw) const;
    // The tokens to decode ahead for a forced run.
    std::vector<std::int32_t> runTokens(const LlamaForcedRun& run) const;
    // The token's bytes (special tokens rendered); empty when it has none or more than 256.
    std::string pieceOf(std::int32_t token) const;
    std::string generateTokens(const std::vector<std::int32_t>& tokens, int maxTokens,
                               const std::optional<std::string>& grammar, float temperature, bool batchForcedRuns,
                               std::stop_token stop);
    // Decodes `tokens` at positions from `position` on, with logits at every one of them.
    int decodeAt(const std::vector<std::int32_t>& tokens, int position, std::stop_token stop);
    // 0 and the position after every end-of-turn control token: where the decode plan restarts
    // its micro-batches.
    std::vector<std::size_t> turnStarts(const std::vector<std::int32_t>& tokens) const;
    void evaluatePrompt(const std::vector<std::int32_t>& tokens, std::stop_token stop);
    int decode(std::int32_t* tokens, int count, std::stop_token stop);
    static bool abortRequested(void* self);

    llama_model* model_ = nullptr;
    llama_context* context_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
    std::string modelPath_;
    std::uint32_t nCtx_;
    LlamaThreads threads_;
    LlamaWeightLoading loading_;

    std::vector<ControlToken> controlTokens_;  // longest first
    LlamaCharacterTokens characterTokens_{};
    // The cache can drop the cells of a run the draws left (not so for recurrent models).
    bool canBatchForcedRuns_ = false;
    bool batchesForcedRuns_ = true;
    std::vector<std::int32_t> cachedPrompt_;   // prompt tokens whose cache cells are valid
    LlamaGenerationStats stats_;
    const std::stop_token* currentStop_ = nullptr;
};

}  // namespace vt
