// The speed of one decision, the figure a user feels most: the llama decision path (prompt, chat
// format, prompt evaluation, grammar-constrained generation, reading the answer) next to plain
// llama.cpp on the same prompt tokens, and next to a floor: llama.cpp's own benchmark tool,
// llama-bench, built natively from the same source (scripts/setup.sh --llama-bench), evaluating
// a prompt of as many tokens from an empty cache and generating as many tokens after it. Our
// figures are read against the machine's limit, not only against our own build.
//
// Models, with the dimensions of Qwen2.5 0.5B Instruct (24 layers, 896 wide, 14 heads, 2 KV
// heads, 4864 feed-forward) or, with VT_BENCH_MODEL=3b, of Qwen2.5 3B Instruct, the model the
// application downloads (36 layers, 2048 wide, 16 heads, 2 KV heads, 11008 feed-forward), both
// with the real Qwen2 vocabulary of 151,936 tokens, written by the test model generator and
// quantised to Q4_K_M by llama.cpp's own quantiser at the first run, then kept in the build tree
// (bench-models/):
//   format   random weights in every layer but the first, which, with the embeddings, makes the
//            model write a scripted pipeline answer: it costs what a real model of that size costs
//            and follows the answer format as a trained model does, so the grammar accepts its
//            draws as they come
//   random   random weights throughout: the grammar refuses nearly every draw and the strings
//            never close, so a decision runs to the 512-token budget (the worst case)
//
// Per message of the corpus and iteration, in turn (the order rotates, so that a busy moment of
// a shared machine falls on each alike):
//   reference   plain llama.cpp through our libraries: the prompt from an empty cache, then as
//               many greedy tokens as our decision generated, no grammar
//   decision    our decision from an empty cache
//   cached      our decision right after another message's: the system turn every prompt shares
//               (the system prompt with the rules) stays cached; the context decodes each turn
//               in micro-batches of its own, so the answer is the one a full decode gives
//   unbatched   cached, with every answer token decoded alone instead of the runs the grammar
//               forces in one batch: what the batching saves
//   floor       llama-bench: the prompt (pp) and the generation after it (tg at that depth)
// and once: grammar-first, the grammar applied to the whole vocabulary before every draw (the
// simple chain), for what rejection sampling saves.
//
// Figures use llama-bench's field names (n_prompt, n_gen, avg_ns, stddev_ns); med_ns is the
// median of the iterations and min_ns..max_ns their spread; ratios are medians of the ratios of
// runs taken side by side in one iteration. Targets: prompt evaluation within 1.10x of the
// floor's; a decision within 1.10x of the reference; a cached decision at most 0.30x of the
// floor's uncached decision for a typical message (the corpus's median prompt) and at most 0.50x
// for the two longest.
//
// Environment: VT_BENCH_ITERATIONS (default 3), VT_BENCH_RANDOM=0 skips the random model,
// VT_BENCH_MODEL=0.5b|3b, VT_BENCH_THREADS=N runs ours, the reference and the floor on N threads
// (default: the context's own rule), VT_LLAMA_BENCH the llama-bench program (default: the one
// scripts/setup.sh --llama-bench builds).
#include "DecisionBenchSupport.h"

#include "decision/LlamaContext.h"
#include "decision/LlamaPromptTexts.h"

#include "llama.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vt::bench;

// The threads every side runs with.
vt::LlamaThreads benchThreads() {
    static const vt::LlamaThreads threads = [] {
        const char* text = std::getenv("VT_BENCH_THREADS");
        if (!text || !*text) return vt::LlamaThreads::forThisProcess();
        const int n = std::max(1, std::atoi(text));
        return vt::LlamaThreads{n, n};
    }();
    return threads;
}

// The OpenMP wait policy this process runs with: the context's choice (threads that wait sleep)
// unless the environment named one. The floor is run with the same.
std::string waitPolicy() {
    static const std::string policy = [] {
        const char* p = std::getenv("OMP_WAIT_POLICY");
        return std::string(p && *p ? p : "PASSIVE");
    }();
    return policy;
}

// Plain llama.cpp with the context parameters LlamaContext uses.
class Reference {
public:
    explicit Reference(const std::string& path) {
        auto mp = llama_model_default_params();
        mp.n_gpu_layers = 99;
        model_ = llama_model_load_from_file(path.c_str(), mp);
        if (!model_) throw std::runtime_error("cannot load " + path);
        auto cp = llama_context_default_params();
        cp.n_ctx = cp.n_batch = kContextSize;
        cp.n_ubatch = 512;
        cp.n_threads = benchThreads().generation;
        cp.n_threads_batch = benchThreads().batch;
        ctx_ = llama_init_from_model(model_, cp);
        if (!ctx_) throw std::runtime_error("cannot create a context for " + path);
        vocab_ = llama_model_get_vocab(model_);
    }
    ~Reference() {
        llama_free(ctx_);
        llama_model_free(model_);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    // The prompt from an empty cache, then `nGen` greedy tokens and the draw that would end them.
    Run plain(std::vector<llama_token> tokens, int nGen) {
        llama_memory_clear(llama_get_memory(ctx_), true);
        auto* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        Run r;
        r.nPrompt = static_cast<int>(tokens.size());
        r.nGen = nGen;
        r.decodes = nGen;
        const auto t0 = Clock::now();
        if (llama_decode(ctx_, llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size()))) != 0)
            throw std::runtime_error("reference decode failed");
        const auto t1 = Clock::now();
        for (int i = 0; i < nGen; ++i) {
            llama_token t = llama_sampler_sample(chain, ctx_, -1);
            llama_decode(ctx_, llama_batch_get_one(&t, 1));
        }
        llama_sampler_sample(chain, ctx_, -1);
        const auto t2 = Clock::now();
        llama_sampler_free(chain);
        r.prompt = seconds(t0, t1);
        r.gen = seconds(t1, t2);
        r.total = seconds(t0, t2);
        return r;
    }

    // The simple chain: grammar first, then temperature and distribution, at most `maxTokens`.
    Run grammarFirst(std::vector<llama_token> tokens, const std::string& grammar, float temperature, int maxTokens) {
        llama_memory_clear(llama_get_memory(ctx_), true);
        auto* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
        llama_sampler_chain_add(chain, llama_sampler_init_grammar(vocab_, grammar.c_str(), "root"));
        llama_sampler_chain_add(chain, llama_sampler_init_temp(temperature));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(42));
        Run r;
        r.nPrompt = static_cast<int>(tokens.size());
        llama_decode(ctx_, llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size())));
        const auto t0 = Clock::now();
        for (; r.nGen < maxTokens; ++r.nGen) {
            llama_token t = llama_sampler_sample(chain, ctx_, -1);
            if (llama_vocab_is_eog(vocab_, t)) break;
            llama_decode(ctx_, llama_batch_get_one(&t, 1));
        }
        r.gen = seconds(t0, Clock::now());
        llama_sampler_free(chain);
        return r;
    }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
};

// llama-bench on the same model file, with the context parameters LlamaContext uses: the prompt
// from an empty cache at the batch threads, then the generation at the depth the prompt leaves,
// at the generation threads.
class Floor {
public:
    explicit Floor(std::string model) : model_(std::move(model)) {
        const char* tool = std::getenv("VT_LLAMA_BENCH");
        tool_ = tool && *tool ? tool : VELLUMTIDE_LLAMA_BENCH_TOOL;
        available_ = ::access(tool_.c_str(), X_OK) == 0;
    }
    bool available() const { return available_; }
    const std::string& tool() const { return tool_; }

    // An uncached decision of `nPrompt` prompt tokens and `nGen` generated ones: prompt holds
    // the prompt's time, gen the generation's, total both.
    std::optional<Run> measure(int nPrompt, int nGen) {
        if (!available_) return std::nullopt;
        const auto pp = nanoseconds({"-p", std::to_string(nPrompt), "-n", "0", "-t", std::to_string(benchThreads().batch)});
        const auto tg = nanoseconds({"-p", "0", "-n", std::to_string(nGen), "-d", std::to_string(nPrompt), "-t",
                                     std::to_string(benchThreads().generation)});
        if (!pp || !tg) return std::nullopt;
        Run r;
        r.nPrompt = nPrompt;
        r.nGen = nGen;
        r.decodes = nGen;
        r.prompt = *pp * 1e-9;
        r.gen = *tg * 1e-9;
        r.total = r.prompt + r.gen;
        return r;
    }

private:
    std::optional<double> nanoseconds(const std::vector<std::string>& test) {
        std::vector<std::string> argv = {tool_, "-m", model_, "-b", std::to_string(kContextSize), "-ub", "512", "-r", "1",
                                         "-o", "jsonl"};
        argv.insert(argv.end(), test.begin(), test.end());
        const auto out = output(argv, {"OMP_WAIT_POLICY=" + waitPolicy()});
        if (!out) return std::nullopt;
        std::istringstream lines(*out);
        for (std::string line; std::getline(lines, line);) {
            auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_object() && json.contains("avg_ns")) return json["avg_ns"].get<double>();
        }
        return std::nullopt;
    }

    std::string model_;
    std::string tool_;
    bool available_ = false;
};

struct Family {
    std::string name;
    std::string path;
    std::unique_ptr<vt::LlamaContext> ours;
    std::unique_ptr<Reference> reference;
    std::unique_ptr<Floor> floor;
    std::size_t messages = 0;
    int grammarFirstCap = 512;
};

struct Case {
    Family* family;
    const Message* message;
    const Message* previous;  // decided just before, for the cached runs
    std::vector<Run> reference, decision, cached, unbatched, floor;
    Run grammarFirst;
    bool answeredAsScripted = true;
};

// Our decision right after the previous message's (untimed), with the cache it leaves.
Run decideCached(vt::LlamaContext& ours, const Case& c, bool batched) {
    ours.clearCache();
    ours.evaluate(promptOf(*c.previous));
    ours.setBatchesForcedRuns(batched);
    Run r = decide(ours, *c.message);
    ours.setBatchesForcedRuns(true);
    return r;
}

std::vector<llama_token> promptTokens(vt::LlamaContext& ours, const Message& m) { return ours.tokenize(promptOf(m)); }

void runCase(benchmark::State& state, Case& c) {
    auto& ours = *c.family->ours;
    const auto tokens = promptTokens(ours, *c.message);
    int nGen = -1;
    int turn = 0;
    constexpr int kTests = 5;
    for (auto _ : state) {
        for (int k = 0; k < kTests; ++k) {
            switch ((turn + k) % kTests) {
            case 0: {
                ours.clearCache();
                Run r = decide(ours, *c.message);
                nGen = r.nGen;
                if (c.family->name == "format") c.answeredAsScripted = c.answeredAsScripted && answersAsScripted(r.answer);
                c.decision.push_back(std::move(r));
                break;
            }
            case 1:
                c.cached.push_back(decideCached(ours, c, true));
                break;
            case 2: {
                Run r = decideCached(ours, c, false);
                if (c.family->name == "format") c.answeredAsScripted = c.answeredAsScripted && answersAsScripted(r.answer);
                c.unbatched.push_back(std::move(r));
                break;
            }
            case 3:
            case 4: {
                if (nGen < 0) {  // the reference and the floor generate as many tokens as our decision did
                    ours.clearCache();
                    nGen = decide(ours, *c.message).nGen;
                }
                if ((turn + k) % kTests == 3) {
                    c.reference.push_back(c.family->reference->plain(tokens, nGen));
                } else if (auto floor = c.family->floor->measure(static_cast<int>(tokens.size()), nGen)) {
                    c.floor.push_back(*floor);
                }
                break;
            }
            }
        }
        ++turn;
        state.SetIterationTime(c.decision.back().total);
    }
    c.grammarFirst = c.family->reference->grammarFirst(
        tokens, std::string(vt::LlamaPromptTexts::forMode(vt::LlamaPromptMode::pipeline).grammar), 0.1f,
        std::min(c.family->grammarFirstCap, std::max(nGen, 1)));
    state.counters["n_prompt"] = static_cast<double>(tokens.size());
    state.counters["n_gen"] = nGen;
}

template <class F>
std::vector<double> field(const std::vector<Run>& runs, F f) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(f(r));
    return out;
}
double total(const Run& r) { return r.total; }

// The ratios of runs taken in the same iteration, a[i] / b[i], with their median and spread.
struct Ratio {
    double med = 0, min = 0, max = 0;
    bool known = false;
};
template <class F>
Ratio paired(const std::vector<Run>& a, const std::vector<Run>& b, F f) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (f(b[i]) > 0) r.push_back(f(a[i]) / f(b[i]));
    if (r.empty()) return {};
    return Ratio{median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), true};
}
std::string show(const Ratio& r) {
    if (!r.known) return "     -";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5.2f (%4.2f-%4.2f)", r.med, r.min, r.max);
    return buf;
}

void printRow(const char* model, const char* message, const char* test, const std::vector<Run>& runs) {
    if (runs.empty()) return;
    const auto totals = field(runs, total);
    const auto med = [&](auto f) { return median(field(runs, f)) * 1e9; };
    std::printf("%-7s %-11s %-10s %8d %8d %5d %7d %7d %13.0f %13.0f %13.0f %13.0f %12.0f %13.0f %13.0f %13.0f\n", model,
                message, test, runs[0].nPrompt, runs[0].nCached, runs[0].nGen, runs[0].decodes, runs[0].batched,
                median(totals) * 1e9, *std::min_element(totals.begin(), totals.end()) * 1e9,
                *std::max_element(totals.begin(), totals.end()) * 1e9, mean(totals) * 1e9, stddev(totals) * 1e9,
                med([](const Run& r) { return r.prompt; }), med([](const Run& r) { return r.gen; }),
                med([](const Run& r) { return r.grammar; }));
}

void summarise(const std::vector<Case>& cases, const std::string& loadAtStart) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::string kernels = llama_print_system_info();
    while (!kernels.empty() && (kernels.back() == ' ' || kernels.back() == '|')) kernels.pop_back();
    std::printf("\nConditions: %s, %d of %u processors allowed; %d threads for prompts, %d for generation; OpenMP wait "
                "policy %s; load average %s at the start, %s at the end.\nllama.cpp %s\nModels at the dimensions of "
                "%s, Q4_K_M. Floor: %s\n",
                firstLine("/proc/cpuinfo", "model name").c_str(), CPU_COUNT(&set), std::thread::hardware_concurrency(),
                benchThreads().batch, benchThreads().generation, waitPolicy().c_str(), loadAtStart.c_str(),
                loadAverage().c_str(), kernels.c_str(), dimensions().label.c_str(),
                cases.empty() || !cases[0].family->floor->available()
                    ? "not measured (build llama-bench with scripts/setup.sh --llama-bench)"
                    : cases[0].family->floor->tool().c_str());

    std::printf("\nDecision speed. Times in ns: median of the iterations, their spread, mean and standard deviation; "
                "prompt, generation and grammar as medians.\n");
    std::printf("%-7s %-11s %-10s %8s %8s %5s %7s %7s %13s %13s %13s %13s %12s %13s %13s %13s\n", "model", "message", "test",
                "n_prompt", "n_cached", "n_gen", "decodes", "batched", "med_ns", "min_ns", "max_ns", "avg_ns", "stddev_ns",
                "prompt_ns", "gen_ns", "grammar_ns");
    for (const auto& c : cases) {
        const char* model = c.family->name.c_str();
        printRow(model, c.message->name, "floor", c.floor);
        printRow(model, c.message->name, "reference", c.reference);
        printRow(model, c.message->name, "decision", c.decision);
        printRow(model, c.message->name, "cached", c.cached);
        printRow(model, c.message->name, "unbatched", c.unbatched);
    }

    std::printf("\nRatios, median (spread) of runs side by side. prompt/floor: our prompt evaluation from an empty cache "
                "against llama-bench's; dec/ref: our decision against plain llama.cpp; dec, cached: against the floor's "
                "uncached decision; batched/unbatched: cached decision's generation with and without the batched runs.\n");
    std::printf("%-7s %-11s %-17s %-17s %-17s %-17s %-17s\n", "model", "message", "prompt/floor", "dec/ref", "dec/floor",
                "cached/floor", "gen batched/unb.");
    const auto prompt = [](const Run& r) { return r.prompt; };
    const auto gen = [](const Run& r) { return r.gen; };
    for (const auto& c : cases) {
        std::printf("%-7s %-11s %-17s %-17s %-17s %-17s %-17s\n", c.family->name.c_str(), c.message->name,
                    show(paired(c.decision, c.floor, prompt)).c_str(), show(paired(c.decision, c.reference, total)).c_str(),
                    show(paired(c.decision, c.floor, total)).c_str(), show(paired(c.cached, c.floor, total)).c_str(),
                    show(paired(c.cached, c.unbatched, gen)).c_str());
    }

    // Verdicts per family: the typical message is the corpus's median prompt, the longest the two
    // longest prompts.
    for (const std::string family : {"format", "random"}) {
        std::vector<const Case*> of;
        for (const auto& c : cases)
            if (c.family->name == family && !c.decision.empty()) of.push_back(&c);
        if (of.empty()) continue;
        std::sort(of.begin(), of.end(),
                  [](const Case* a, const Case* b) { return a->decision[0].nPrompt < b->decision[0].nPrompt; });
        const auto verdict = [](const Ratio& r, double target) {
            return !r.known ? std::string("not measured") : r.med <= target ? std::string("met") : std::string("NOT met");
        };
        double worstPrompt = 0, worstDecision = 0;
        bool promptKnown = true;
        for (const Case* c : of) {
            const auto p = paired(c->decision, c->floor, prompt);
            promptKnown = promptKnown && p.known;
            worstPrompt = std::max(worstPrompt, p.med);
            worstDecision = std::max(worstDecision, paired(c->decision, c->reference, total).med);
        }
        std::printf("%-7s prompt evaluation within 1.10x of the floor for every message: %s (worst median %.2f)\n",
                    family.c_str(), promptKnown ? (worstPrompt <= 1.10 ? "met" : "NOT met") : "not measured", worstPrompt);
        std::printf("%-7s decision within 1.10x of the reference for every message: %s (worst median %.2f)\n",
                    family.c_str(), worstDecision <= 1.10 ? "met" : "NOT met", worstDecision);
        const Case& typical = *of[(of.size() - 1) / 2];
        const auto t = paired(typical.cached, typical.floor, total);
        std::printf("%-7s cached at most 0.30x of the floor's uncached decision for the typical message (%s, %d prompt "
                    "tokens, %d cached): %s (%s)\n",
                    family.c_str(), typical.message->name, typical.decision[0].nPrompt, typical.cached[0].nCached,
                    verdict(t, 0.30).c_str(), show(t).c_str());
        for (std::size_t i = of.size() >= 2 ? of.size() - 2 : 0; i < of.size(); ++i) {
            const auto l = paired(of[i]->cached, of[i]->floor, total);
            std::printf("%-7s cached at most 0.50x of the floor's uncached decision for a longest message (%s, %d prompt "
                        "tokens, %d cached): %s (%s)\n",
                        family.c_str(), of[i]->message->name, of[i]->decision[0].nPrompt, of[i]->cached[0].nCached,
                        verdict(l, 0.50).c_str(), show(l).c_str());
        }
    }

    std::printf("\nGeneration per token (ms, medians): the floor; the reference, greedy without grammar; our decision "
                "(rejection sampling, forced runs batched), its grammar share and decodes per token; unbatched; the "
                "grammar-first chain.\n");
    std::printf("%-7s %-11s %7s %7s %7s %9s %8s %9s %9s %9s %s\n", "model", "message", "floor", "ref", "ours", "grammar%",
                "dec/tok", "unbatched", "passes", "g-first", "answer");
    const auto perToken = [](const std::vector<Run>& runs) {
        return median(field(runs, [](const Run& r) { return r.nGen > 0 ? r.gen * 1e3 / r.nGen : 0.0; }));
    };
    for (const auto& c : cases) {
        if (c.decision.empty()) continue;
        const double grammarShare = median(field(c.decision, [](const Run& r) { return r.gen > 0 ? 100 * r.grammar / r.gen : 0.0; }));
        const double decodesPerToken =
            median(field(c.decision, [](const Run& r) { return r.nGen > 0 ? static_cast<double>(r.decodes) / r.nGen : 0.0; }));
        const double gFirst = c.grammarFirst.nGen > 0 ? c.grammarFirst.gen * 1e3 / c.grammarFirst.nGen : 0.0;
        std::printf("%-7s %-11s %7.1f %7.1f %7.1f %9.1f %8.2f %9.1f %9d %9.1f %s\n", c.family->name.c_str(), c.message->name,
                    perToken(c.floor), perToken(c.reference), perToken(c.decision), grammarShare, decodesPerToken,
                    perToken(c.unbatched), c.decision[0].fullPasses, gFirst,
                    c.family->name == "format" ? (c.answeredAsScripted ? "as scripted" : "NOT as scripted") : "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const char* iterationsText = std::getenv("VT_BENCH_ITERATIONS");
    const int iterations = iterationsText ? std::max(1, std::atoi(iterationsText)) : 3;
    const char* randomText = std::getenv("VT_BENCH_RANDOM");
    const bool withRandom = !randomText || std::string(randomText) != "0";
    const std::string loadAtStart = loadAverage();

    static const auto messages = corpus();
    std::vector<std::unique_ptr<Family>> families;
    auto add = [&](std::string name, std::filesystem::path (*model)(), std::size_t count, int cap) {
        const auto path = model();
        auto f = std::make_unique<Family>();
        f->name = std::move(name);
        f->path = path.string();
        f->ours = std::make_unique<vt::LlamaContext>(path.string(), kContextSize, 99, benchThreads());
        f->reference = std::make_unique<Reference>(path.string());
        f->floor = std::make_unique<Floor>(path.string());
        f->messages = count;
        f->grammarFirstCap = cap;
        families.push_back(std::move(f));
    };
    add("format", formatModel, messages.size(), 512);
    // Every random decision runs to the budget: two messages; the grammar-first chain, which
    // pays the full pass on every token, for its first 64.
    if (withRandom) add("random", randomModel, 2, 64);

    std::vector<Case> cases;
    for (auto& f : families)
        for (std::size_t i = 0; i < f->messages; ++i)
            cases.push_back(Case{f.get(), &messages[i], &messages[(i + 1) % messages.size()], {}, {}, {}, {}, {}, {}, true});
    for (auto& f : families) {
        // The first decode of a context is slower: one throw-away prompt each.
        f->ours->evaluate(promptOf(messages[0]));
        f->reference->plain(promptTokens(*f->ours, messages[0]), 1);
    }
    for (auto& c : cases) {
        benchmark::RegisterBenchmark(("decision/" + c.family->name + "/" + c.message->name).c_str(),
                                     [&c](benchmark::State& s) { runCase(s, c); })
            ->UseManualTime()
            ->Iterations(c.family->name == "random" ? 1 : iterations)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    summarise(cases, loadAtStart);
    families.clear();
    benchmark::Shutdown();
    return 0;
}
