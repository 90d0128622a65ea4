#include "decision/LlamaContext.h"

#include "decision/LlamaError.h"
#include "decision/LlamaSampler.h"
#include "platform/CancellationError.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace vt {

namespace {

constexpr std::uint32_t kMicroBatch = 512;
constexpr int kGenerationThreads = 4;
constexpr std::uint32_t kSeed = 42;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// llama.cpp's own chatter (loading progress, tensor lists) is not ours to print; its errors are.
void forwardLibraryLog(ggml_log_level level, const char* text, void*) {
    if (level != GGML_LOG_LEVEL_ERROR || !text) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) logLine("Vellumtide Llama", "llama.cpp: %@", line);
}

// llama.cpp's threads meet at a barrier after every step of a decode, hundreds of times per
// token. By default the OpenMP runtime lets a thread that arrives early spin there; on a machine
// that runs other work, the spinning holds the processor a late thread needs, and decodes took
// ten to thirty times as long (generation at four threads beside parallel builds: 7 s per token
// instead of 0.2 s), while burning processor time the user's own work wants. Waiting threads
// sleep instead. The runtime reads the setting once, when it is loaded, before any code of ours
// runs; so a program that starts without it starts itself again with it, before main, with the
// same arguments. The setting is taken out of the environment again once the runtime has read it,
// so that child processes get the environment they would have had. A setting of the user's own is
// kept.
constexpr const char* kWaitPolicy = "OMP_WAIT_POLICY";
constexpr const char* kRestarted = "VELLUMTIDE_OMP_WAIT_POLICY_SET";

[[gnu::constructor]] void preferSleepingThreads(int, char** argv, char** envp) {
    if (std::getenv(kRestarted)) {
        ::unsetenv(kRestarted);
        ::unsetenv(kWaitPolicy);
        return;
    }
    if (std::getenv(kWaitPolicy) || std::getenv("GOMP_SPINCOUNT") || !argv || !envp) return;
    std::vector<char*> env;
    for (char** e = envp; *e; ++e) env.push_back(*e);
    std::string policy = std::string(kWaitPolicy) + "=PASSIVE";
    std::string restarted = std::string(kRestarted) + "=1";
    env.push_back(policy.data());
    env.push_back(restarted.data());
    env.push_back(nullptr);
    // The program's own file by its path: the kernel names a process after the file it runs, and
    // through the link that would be "exe" in every process list. The link itself is the way left
    // when the file has gone from its path since the start.
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        ::execve(path, argv, env.data());
    }
    ::execve("/proc/self/exe", argv, env.data());
    // Could not start again (no /proc): go on with the runtime's default.
}

// Whether the CPU backend keeps any of the model's matrices on this processor in a buffer type
// of its own, in a layout repacked for its kernels. The loader gives each weight the first
// buffer type whose device takes the weight's operation with the weight in that type: the CPU's
// extra buffer types come before its plain one and take a matrix by its type, its shape and the
// processor's instruction sets (Q4_0, Q4_K or IQ4_NL with AVX2, for instance; F32 and F16
// never). Asked the same question with the types and shapes the file gives, they answer as they
// will for the loader. The matrices are the weights of the model's matrix products: every weight
// of two dimensions (three for a mixture of experts), except the token embeddings, which are
// looked up by row, unless the model has no output matrix of its own and multiplies by them.
bool weightsRepackedHere(const std::string& modelPath) {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) return false;
    auto extraBuffers = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts"));
    ggml_backend_buffer_type_t* types = extraBuffers ? extraBuffers(cpu) : nullptr;
    if (!types || !*types) return false;

    ggml_context* weights = nullptr;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> file(
        gguf_init_from_file(modelPath.c_str(), gguf_init_params{/*no_alloc=*/true, &weights}), gguf_free);
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ownWeights(weights, ggml_free);
    if (!file || !weights) return false;  // the load says what is wrong with the file
    const bool tiedOutput = gguf_find_tensor(file.get(), "output.weight") < 0;

    // The weights' buffer types are what the extra types look at: an empty buffer of each.
    std::vector<std::unique_ptr<ggml_backend_buffer, decltype(&ggml_backend_buffer_free)>> buffers;
    for (ggml_backend_buffer_type_t* type = types; *type; ++type)
        if (ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(*type, 0))
            buffers.emplace_back(buffer, ggml_backend_buffer_free);
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ops(
        ggml_init(ggml_init_params{ggml_tensor_overhead() * 8, nullptr, /*no_alloc=*/true}), ggml_free);
    if (!ops) return false;

    constexpr std::int64_t kRows = 512;  // a micro-batch of input
    for (ggml_tensor* w = ggml_get_first_tensor(weights); w; w = ggml_get_next_tensor(weights, w)) {
        const int dims = ggml_n_dims(w);
        if (dims < 2 || dims > 3 || w->ne[3] != 1) continue;
        if (!tiedOutput && std::string_view(ggml_get_name(w)) == "token_embd.weight") continue;
        ggml_reset(ops.get());
        ggml_tensor* product = nullptr;
        if (dims == 2) {
            product = ggml_mul_mat(ops.get(), w, ggml_new_tensor_2d(ops.get(), GGML_TYPE_F32, w->ne[0], kRows));
        } else {  // one matrix per expert, one expert per row here
            product = ggml_mul_mat_id(ops.get(), w, ggml_new_tensor_3d(ops.get(), GGML_TYPE_F32, w->ne[0], 1, kRows),
                                      ggml_new_tensor_2d(ops.get(), GGML_TYPE_I32, 1, kRows));
        }
        for (const auto& buffer : buffers) {
            w->buffer = buffer.get();
            const bool taken = ggml_backend_dev_supports_op(cpu, product);
            w->buffer = nullptr;
            if (taken) return true;
        }
    }
    return false;
}

// Read where the CPU backend repacks the model's weights for its kernels, mapped elsewhere.
// From a mapped file, repacked weights are copied out and the pages they came from stay mapped
// and resident: a Q4_K_M model is held nearly twice. Read, every weight comes in once. Weights
// used where they lie are held once by a mapping too, which loads faster and leaves clean pages
// of the file that the kernel may drop under memory pressure instead of swapping them.
LlamaWeightLoading preferredWeightLoading(const std::string& modelPath) {
    return weightsRepackedHere(modelPath) ? LlamaWeightLoading::read : LlamaWeightLoading::mapped;
}

}  // namespace

LlamaContext::LlamaContext(const std::string& modelPath, std::uint32_t contextSize, std::int32_t gpuLayerCount,
                           std::optional<LlamaThreads> threads, LlamaWeightLoading loading)
    : modelPath_(modelPath), nCtx_(contextSize), threads_(threads.value_or(LlamaThreads::forThisProcess())),
      loading_(loading) {
    routeLibraryLog();
    {
        // Two decision makers of different files may load at once; the backend's set-up is global.
        static std::mutex backendMutex;
        std::lock_guard lock(backendMutex);
        llama_backend_init();
    }

    if (loading_ == LlamaWeightLoading::preferred) loading_ = preferredWeightLoading(modelPath_);
    llama_model_params modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = gpuLayerCount;
    // The default reports loading progress as dots on standard error.
    modelParams.progress_callback = [](float, void*) { return true; };
    if (loading_ == LlamaWeightLoading::read) {
        // Mapped is the library's own choice (it reads when a device cannot map).
        llama_model_params readParams = modelParams;
        readParams.load_mode = LLAMA_LOAD_MODE_NONE;
        model_ = llama_model_load_from_file(modelPath_.c_str(), readParams);
        // Reading takes memory for every weight, which a mapping leaves to the file: a read that
        // cannot get it is done mapped. A file that fails for any other reason fails mapped too.
        if (!model_) {
            logLine("Vellumtide Llama", "Reading the weights of %@ failed; mapping them instead", modelPath_);
            loading_ = LlamaWeightLoading::mapped;
        }
    }
    if (!model_) model_ = llama_model_load_from_file(modelPath_.c_str(), modelParams);
    if (!model_) throw LlamaError::modelLoadFailed(modelPath_);

    vocab_ = llama_model_get_vocab(model_);
    if (!vocab_) {
        llama_model_free(model_);
        model_ = nullptr;
        throw LlamaError::modelLoadFailed("Failed to get vocab from " + modelPath_);
    }

    llama_context_params params = llama_context_default_params();
    params.n_ctx = nCtx_;
    params.n_batch = nCtx_;
    params.n_ubatch = kMicroBatch;
    params.n_threads = threads_.generation;
    params.n_threads_batch = threads_.batch;
    params.abort_callback = &LlamaContext::abortRequested;
    params.abort_callback_data = this;
    context_ = llama_init_from_model(model_, params);
    if (!context_) {
        llama_model_free(model_);
        model_ = nullptr;
        throw LlamaError::contextCreationFailed();
    }

    // The markers that tokenising with special parsing would turn into control tokens.
    for (llama_token id = 0; id < llama_vocab_n_tokens(vocab_); ++id) {
        const auto attr = llama_vocab_get_attr(vocab_, id);
        if (!(attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN))) continue;
        const char* text = llama_vocab_get_text(vocab_, id);
        if (!text || !*text) continue;
        controlTokens_.push_back(ControlToken{text, id, (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0,
                                              (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0});
    }
    std::stable_sort(controlTokens_.begin(), controlTokens_.end(),
                     [](const ControlToken& a, const ControlToken& b) { return a.text.size() > b.text.size(); });

    characterTokens_.fill(-1);
    for (std::size_t i = 1; i < characterTokens_.size(); ++i) {
        const char c = static_cast<char>(i);
        llama_token token = -1;
        if (llama_tokenize(vocab_, &c, 1, &token, 1, false, false) == 1 && pieceOf(token) == std::string(1, c))
            characterTokens_[i] = token;
    }
    canBatchForcedRuns_ = !llama_model_is_recurrent(model_) && !llama_model_is_hybrid(model_);

    // Which kernels run: the instruction sets the CPU backend was built with.
    std::string kernels = llama_print_system_info();
    while (!kernels.empty() && (kernels.back() == ' ' || kernels.back() == '|')) kernels.pop_back();
    logLine("Vellumtide Llama", "llama.cpp %@; %d threads for prompts, %d for generation; weights %@", kernels,
            threads_.batch, threads_.generation, loading_ == LlamaWeightLoading::read ? "read" : "mapped");
}

void LlamaContext::routeLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { llama_log_set(forwardLibraryLog, nullptr); });
}

LlamaThreads LlamaThreads::forProcessors(int processors, int cores) {
    processors = std::max(processors, 1);
    cores = std::clamp(cores, 1, processors);
    return LlamaThreads{cores, std::min(cores, kGenerationThreads)};
}

LlamaThreads LlamaThreads::forThisProcess() {
    // An affinity mask or a container can leave fewer processors than the machine has:
    // llama.cpp's threads wait for each other at every step, and one that cannot run stalls the
    // rest. Processors that share a core count once.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const int n = static_cast<int>(std::thread::hardware_concurrency());
        return forProcessors(n, n);
    }
    int processors = 0;
    std::set<std::string> cores;
    bool topologyKnown = true;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        ++processors;
        std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
        std::string list;
        if (siblings && std::getline(siblings, list) && !list.empty()) {
            cores.insert(list);
        } else {
            topologyKnown = false;
        }
    }
    // A container's processor quota (cgroup v2, every level up to the root) limits what the
    // process may keep busy as much as the mask does: threads beyond it are throttled in turn.
    int quota = INT_MAX;
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        if (!line.starts_with("0::")) continue;
        for (std::filesystem::path dir = "/sys/fs/cgroup" + line.substr(3);; dir = dir.parent_path()) {
            std::ifstream max(dir / "cpu.max");
            std::string text;
            if (max && std::getline(max, text))
                if (auto n = processorsOfQuota(text)) quota = std::min(quota, *n);
            if (dir == dir.parent_path() || dir == "/sys/fs/cgroup") break;
        }
    }
    const int coreCount = topologyKnown ? static_cast<int>(cores.size()) : processors;
    return forProcessors(std::min(processors, quota), coreCount);
}

std::optional<int> LlamaThreads::processorsOfQuota(std::string_view cpuMax) {
    long long quota = 0, period = 0;
    std::string text(cpuMax);
    if (std::sscanf(text.c_str(), "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, INT_MAX));
}

LlamaContext::~LlamaContext() {
    if (context_) llama_free(context_);
    if (model_) llama_model_free(model_);
}

bool LlamaContext::abortRequested(void* self) {
    auto* me = static_cast<LlamaContext*>(self);
    return me->currentStop_ && me->currentStop_->stop_requested();
}

std::vector<std::int32_t> LlamaContext::tokenizeText(const std::string& raw) const {
    if (raw.empty()) return {};
    // The tokenizer throws on bytes that are not UTF-8; a message may carry some.
    const std::string text = text::isValidUTF8(raw) ? raw : text::sanitizeUTF8(raw);
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw LlamaError::tokenizationFailed();
    const auto length = static_cast<std::int32_t>(text.size());
    const std::int32_t needed = -llama_tokenize(vocab_, text.c_str(), length, nullptr, 0, false, false);
    if (needed < 1) return {};
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(needed), 0);
    const std::int32_t n = llama_tokenize(vocab_, text.c_str(), length, tokens.data(), needed, false, false);
    if (n < 1) return {};
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

std::vector<std::int32_t> LlamaContext::tokenize(const LlamaPrompt& prompt) const {
    // Text runs reach from one control marker to the next across segments, as tokenising the
    // whole string with special parsing would cut them, so ordinary text gives the same tokens.
    std::vector<std::int32_t> out;
    std::string run;
    bool stripLeading = false;
    auto appendToRun = [&](std::string_view s) {
        if (stripLeading) {
            std::size_t i = 0;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            s.remove_prefix(i);
            if (!s.empty()) stripLeading = false;
        }
        run.append(s);
    };
    auto flush = [&] {
        auto tokens = tokenizeText(run);
        out.insert(out.end(), tokens.begin(), tokens.end());
        run.clear();
    };
    for (const auto& segment : prompt.segments()) {
        std::string_view s = segment.content;
        if (!segment.isMarkup) {
            appendToRun(s);
            continue;
        }
        std::size_t pos = 0;
        while (pos < s.size()) {
            std::size_t best = std::string_view::npos;
            const ControlToken* marker = nullptr;
            for (const auto& c : controlTokens_) {  // longest first: ties go to the longer marker
                std::size_t at = s.find(c.text, pos);
                if (at < best) {
                    best = at;
                    marker = &c;
                }
            }
            if (!marker) {
                appendToRun(s.substr(pos));
                break;
            }
            appendToRun(s.substr(pos, best - pos));
            if (marker->lstrip)
                while (!run.empty() && std::isspace(static_cast<unsigned char>(run.back()))) run.pop_back();
            flush();
            out.push_back(marker->id);
            stripLeading = marker->rstrip;
            pos = best + marker->text.size();
        }
    }
    flush();
    return out;
}

std::vector<std::int32_t> LlamaContext::runTokens(const LlamaForcedRun& run) const {
    // Only the tokens the tokenizer cuts the run into whatever allowed character follows it: the
    // last characters of a run often merge with the next one (a key's closing quote with the
    // colon after it).
    if (run.text.empty()) return {};
    std::optional<std::vector<std::int32_t>> common;
    const std::string endings = run.next.empty() ? std::string(1, '\0') : run.next;
    for (char ending : endings) {
        auto tokens = tokenizeText(ending ? run.text + ending : run.text);
        std::size_t bytes = 0, within = 0;
        while (within < tokens.size() && (bytes += pieceOf(tokens[within]).size()) <= run.text.size()) ++within;
        tokens.resize(within);
        if (!common) {
            common = std::move(tokens);
        } else {
            std::size_t same = 0;
            while (same < common->size() && same < tokens.size() && (*common)[same] == tokens[same]) ++same;
            common->resize(same);
        }
        if (common->empty()) break;
    }
    return *common;
}

std::string LlamaContext::pieceOf(std::int32_t token) const {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    const std::int32_t n = llama_token_to_piece(vocab_, token, buffer, sizeof buffer, 0, true);
    if (n < 1) return {};
    return std::string(buffer, static_cast<std::size_t>(std::min<std::int32_t>(n, sizeof buffer)));
}

std::string LlamaContext::detokenize(const std::vector<std::int32_t>& tokens) const {
    std::string bytes;
    for (std::int32_t token : tokens) bytes += pieceOf(token);
    return text::sanitizeUTF8(bytes);
}

int LlamaContext::decode(std::int32_t* tokens, int count, std::stop_token stop) {
    currentStop_ = &stop;
    const int rc = llama_decode(context_, llama_batch_get_one(tokens, count));
    currentStop_ = nullptr;
    if (rc != 0 && stop.stop_requested()) throw CancellationError();
    return rc;
}

std::vector<std::size_t> LlamaContext::turnStarts(const std::vector<std::int32_t>& tokens) const {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const llama_token t = tokens[i];
        if (llama_vocab_is_eog(vocab_, t) && (llama_vocab_get_attr(vocab_, t) & LLAMA_TOKEN_ATTR_CONTROL))
            starts.push_back(i + 1);
    }
    return starts;
}

void LlamaContext::evaluatePrompt(const std::vector<std::int32_t>& tokens, std::stop_token stop) {
    // Each turn of the chat is decoded on its own, in micro-batches counted from the turn's
    // start: a cache cell then depends only on the tokens before it, computed in the same
    // micro-batches as a decode of the whole prompt from an empty cache would compute them. The
    // reused prefix ends on such a micro-batch start, which leaves the result bit-identical to
    // that decode, and the system turn that every decision prompt shares is reused whole. Only
    // the code's own markup ends a turn: a message's text never becomes a control token.
    const std::size_t micro = std::max<std::uint32_t>(llama_n_ubatch(context_), 1);
    // Never more than the batch in one decode (more aborts the process), and whole
    // micro-batches per decode, so that each one starts on a micro-batch start.
    const std::size_t nBatch = llama_n_batch(context_);
    const std::size_t batch = nBatch >= micro ? nBatch / micro * micro : micro;
    const auto turns = turnStarts(tokens);

    std::size_t common = 0;
    while (common < cachedPrompt_.size() && common < tokens.size() && cachedPrompt_[common] == tokens[common]) ++common;
    // At least one token left to decode, for the logits.
    const std::size_t limit = std::min(common, tokens.size() - 1);
    const std::size_t turn = *std::prev(std::upper_bound(turns.begin(), turns.end(), limit));
    std::size_t reuse = turn + (limit - turn) / micro * micro;

    llama_memory_t memory = llama_get_memory(context_);
    if (reuse > 0 && !llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(reuse), -1)) reuse = 0;
    if (reuse == 0) llama_memory_clear(memory, true);
    cachedPrompt_.clear();

    stats_.promptTokens = static_cast<int>(tokens.size());
    stats_.reusedPromptTokens = static_cast<int>(reuse);
    const auto start = Clock::now();
    std::vector<std::int32_t> buffer(tokens);
    for (std::size_t t = 0; t < turns.size(); ++t) {
        const std::size_t end = t + 1 < turns.size() ? turns[t + 1] : tokens.size();
        if (end <= reuse) continue;
        for (std::size_t i = std::max(turns[t], reuse); i < end; i += batch) {
            const int n = static_cast<int>(std::min(batch, end - i));
            const int rc = decode(buffer.data() + i, n, stop);
            if (rc != 0) {
                llama_memory_clear(memory, true);
                throw LlamaError::decodeFailed(rc);
            }
        }
    }
    stats_.promptSeconds = secondsSince(start);
    cachedPrompt_ = tokens;
}

std::vector<float> LlamaContext::evaluate(const LlamaPrompt& prompt, std::stop_token stop) {
    if (!context_) throw LlamaError::contextCreationFailed();
    stats_ = {};
    const auto tokens = tokenize(prompt);
    if (tokens.empty()) throw LlamaError::tokenizationFailed();
    if (tokens.size() > nCtx_) throw LlamaError::promptTooLong(static_cast<int>(tokens.size()), static_cast<int>(nCtx_));
    evaluatePrompt(tokens, stop);
    const float* logits = llama_get_logits_ith(context_, -1);
    return std::vector<float>(logits, logits + llama_vocab_n_tokens(vocab_));
}

void LlamaContext::clearCache() {
    cachedPrompt_.clear();
    if (context_) llama_memory_clear(llama_get_memory(context_), true);
}

std::string LlamaContext::generate(const LlamaPrompt& prompt, int maxTokens, const std::optional<std::string>& grammar,
                                   float temperature, std::stop_token stop) {
    if (!context_) throw LlamaError::contextCreationFailed();
    stats_ = {};
    maxTokens = std::max(maxTokens, 0);
    auto tokens = tokenize(prompt);
    if (tokens.empty()) throw LlamaError::tokenizationFailed();
    const auto count = static_cast<int>(tokens.size());
    if (tokens.size() > nCtx_) throw LlamaError::promptTooLong(count, static_cast<int>(nCtx_));
    // The answer's budget is no part of the prompt's limit: the answer gets the room the prompt
    // leaves. Its first token is drawn from the prompt's last logits and its last token is never
    // decoded, so nCtx - count + 1 tokens fit; an answer that reaches the end of the context ends
    // there, as one that reaches its budget does.
    const int room = static_cast<int>(nCtx_) - count + 1;
    std::string answer = generateTokens(tokens, std::min(maxTokens, room), grammar, temperature,
                                        batchesForcedRuns_ && canBatchForcedRuns_, stop);
    stats_.reachedContextEnd = room < maxTokens && stats_.generatedTokens == room;
    return answer;
}

int LlamaContext::decodeAt(const std::vector<std::int32_t>& tokens, int position, std::stop_token stop) {
    struct Batch {
        llama_batch b;
        ~Batch() { llama_batch_free(b); }
    } batch{llama_batch_init(static_cast<std::int32_t>(tokens.size()), 0, 1)};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        batch.b.token[i] = tokens[i];
        batch.b.pos[i] = static_cast<llama_pos>(position + static_cast<int>(i));
        batch.b.n_seq_id[i] = 1;
        batch.b.seq_id[i][0] = 0;
        batch.b.logits[i] = 1;
    }
    batch.b.n_tokens = static_cast<std::int32_t>(tokens.size());
    currentStop_ = &stop;
    const int rc = llama_decode(context_, batch.b);
    currentStop_ = nullptr;
    if (rc != 0 && stop.stop_requested()) throw CancellationError();
    return rc;
}

std::string LlamaContext::generateTokens(const std::vector<std::int32_t>& tokens, int maxTokens,
                                         const std::optional<std::string>& grammar, float temperature,
                                         bool batchForcedRuns, std::stop_token stop) {
    // At most this much of a run is decoded ahead: each of its tokens costs arithmetic in the
    // batch, wasted where a draw leaves the run. A run never reaches past the token budget, so
    // the cache never holds more than the prompt and the answer.
    constexpr std::size_t kMaxRunBytes = 64;
    constexpr std::size_t kMaxRunTokens = 8;
    LlamaSampler sampler(vocab_, grammar, temperature, kSeed);
    evaluatePrompt(tokens, stop);

    const auto start = Clock::now();
    const int count = static_cast<int>(tokens.size());
    std::vector<std::int32_t> output;
    LlamaSpacing spacing;
    // The tokens of the last decode: the last drawn token, then the run expected after it; the
    // draw reads the logits of row `row` of it.
    std::vector<std::int32_t> batch;
    std::size_t row = 0;
    int batchPosition = count;
    bool afterPrompt = true;
    while (static_cast<int>(output.size()) < maxTokens) {
        if (stop.stop_requested()) throw CancellationError();
        const float* logits = llama_get_logits_ith(context_, afterPrompt ? -1 : static_cast<std::int32_t>(row));
        if (!logits) break;
        const auto token = sampler.next(logits);
        if (!token || llama_vocab_is_eog(vocab_, *token)) break;
        output.push_back(*token);
        if (static_cast<int>(output.size()) == maxTokens) break;  // nothing would read its logits
        if (batchForcedRuns) spacing.append(pieceOf(*token));

        if (!afterPrompt && row + 1 < batch.size()) {
            if (batch[row + 1] == *token) {
                ++row;
                ++stats_.batchedTokens;
                continue;
            }
            // The draw left the run: its cells from here on are not the answer's.
            const int from = batchPosition + static_cast<int>(row) + 1;
            if (!llama_memory_seq_rm(llama_get_memory(context_), 0, from, -1)) {
                // Cannot happen with the caches of the models this runs; should it, the answer
                // is made again token by token.
                clearCache();
                stats_ = {};
                return generateTokens(tokens, maxTokens, grammar, temperature, false, stop);
            }
        }

        batch.assign(1, *token);
        if (batchForcedRuns) {
            const auto room = static_cast<std::size_t>(maxTokens) - output.size() - 1;
            if (room > 0) {
                auto run = runTokens(sampler.forcedRun(characterTokens_, spacing, kMaxRunBytes));
                if (run.size() > std::min(room, kMaxRunTokens)) run.resize(std::min(room, kMaxRunTokens));
                batch.insert(batch.end(), run.begin(), run.end());
                stats_.draftedTokens += static_cast<int>(run.size());
            }
        }
        batchPosition = count + static_cast<int>(output.size()) - 1;
        const int rc = decodeAt(batch, batchPosition, stop);
        ++stats_.generationDecodes;
        if (rc != 0) throw LlamaError::decodeFailed(rc);
        row = 0;
        afterPrompt = false;
    }
    stats_.generatedTokens = static_cast<int>(output.size());
    stats_.generationSeconds = secondsSince(start);
    stats_.grammarSeconds = sampler.grammarSeconds();
    stats_.grammarFullPasses = sampler.grammarFullPasses();
    logLine("Vellumtide Llama",
            "Prompt %d tokens (%d cached) in %.0f ms; %d tokens generated in %.0f ms (grammar %.0f ms, %d decodes)",
            stats_.promptTokens, stats_.reusedPromptTokens, stats_.promptSeconds * 1000, stats_.generatedTokens,
            stats_.generationSeconds * 1000, stats_.grammarSeconds * 1000, stats_.generationDecodes);
    return detokenize(output);
}

LlamaPrompt LlamaContext::applyChatTemplate(const std::vector<LlamaChatMessage>& messages) {
    auto render = [](const std::vector<LlamaChatMessage>& msgs) {
        std::vector<llama_chat_message> chat;
        chat.reserve(msgs.size());
        for (const auto& m : msgs) chat.push_back(llama_chat_message{m.role.c_str(), m.content.c_str()});
        const std::int32_t n = llama_chat_apply_template(nullptr, chat.data(), chat.size(), true, nullptr, 0);
        if (n < 1) throw LlamaError::chatTemplateFailed();
        std::vector<char> buffer(static_cast<std::size_t>(n) + 1, 0);
        const std::int32_t m = llama_chat_apply_template(nullptr, chat.data(), chat.size(), true, buffer.data(), n + 1);
        if (m < 1) throw LlamaError::chatTemplateFailed();
        return text::sanitizeUTF8(std::string_view(buffer.data(), static_cast<std::size_t>(std::min(m, n))));
    };

    // Render once with placeholders to learn which parts are the format's own, then check that
    // the real rendering is exactly those parts around the contents.
    std::vector<LlamaChatMessage> placeholders = messages;
    for (std::size_t i = 0; i < placeholders.size(); ++i)
        placeholders[i].content = "\x1fvt-content-" + std::to_string(i) + "\x1f";
    const std::string skeleton = render(placeholders);

    LlamaPrompt prompt;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t at = skeleton.find(placeholders[i].content, pos);
        if (at == std::string::npos) throw LlamaError::chatTemplateFailed();
        prompt.appendMarkup(std::string_view(skeleton).substr(pos, at - pos));
        prompt.appendText(messages[i].content);
        pos = at + placeholders[i].content.size();
    }
    prompt.appendMarkup(std::string_view(skeleton).substr(pos));
    if (prompt.string() != render(messages)) throw LlamaError::chatTemplateFailed();
    return prompt;
}

}  // namespace vt
