// The speed of one decision, the figure a user feels most: the llama decision path (prompt, chat
// format, prompt evaluation, grammar-constrained generation, reading the answer) next to plain
// llama.cpp evaluating the same prompt tokens from an empty cache and generating the same number
// of tokens with a greedy sampler and no grammar.
//
// Models, both with the dimensions of Qwen2.5 0.5B Instruct (24 layers, 896 wide, 14 heads, 2 KV
// heads, 4864 feed-forward, the real Qwen2 vocabulary of 151,936 tokens), written by the test
// model generator and quantised to Q4_K_M by llama.cpp's own quantiser at the first run, then
// kept in the build tree (bench-models/):
//   format   random weights in every layer but the first, which, with the embeddings, makes the
//            model write a scripted pipeline answer: it costs what a real model of that size costs
//            and follows the answer format as a trained model does, so the grammar accepts its
//            draws as they come
//   random   random weights throughout: the grammar refuses nearly every draw and the strings
//            never close, so a decision runs to the 512-token budget (the worst case)
//
// Per message of the corpus and iteration, in turn (the order rotates, so that a busy moment of
// a shared machine falls on each alike):
//   reference   plain llama.cpp as above
//   decision    our decision from an empty cache
//   cached      our decision right after another message's: the system turn every prompt shares
//               (the system prompt with the rules) stays cached; the context decodes each turn
//               in micro-batches of its own, so the answer is the one a full decode gives
// and once: grammar-first, the grammar applied to the whole vocabulary before every draw (the
// simple chain), for what rejection sampling saves.
//
// Figures use llama-bench's field names (n_prompt, n_gen, avg_ns, stddev_ns); best_ns is the
// fastest iteration, the figure least disturbed by other load. Targets: decision within 1.10x
// of the reference; cached within 0.70x for a typical message (the corpus's median prompt).
// VT_BENCH_ITERATIONS (default 3) sets the iterations; VT_BENCH_RANDOM=0 skips the random model.
#include "decision/LlamaContext.h"
#include "decision/LlamaDecisionMaker.h"
#include "decision/LlamaError.h"
#include "decision/LlamaPromptTexts.h"
#include "records/PromptStorageManager.h"

#include "fixtures/gguf/TinyModels.h"

#include "llama.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Message {
    const char* name;
    const char* subject;
    const char* sender;
    const char* recipients;
    std::string body;
};

std::string repeatParagraphs(const std::vector<std::string>& paragraphs, std::size_t characters) {
    std::string out;
    for (std::size_t i = 0; out.size() < characters; ++i) out += paragraphs[i % paragraphs.size()] + "\n\n";
    return out;
}

// Bodies as the triage engine passes them: the signals line, a blank line, the extracted text.
std::vector<Message> corpus() {
    return {
        {"newsletter", "This week in open source: 12 projects to watch", "The Weekly Stack <digest@weeklystack.example>",
         "me@example.org",
         repeatParagraphs({"Hello reader, welcome to issue 214 of The Weekly Stack. This week we look at a new build "
                           "system written in Zig, a terminal emulator that renders on the GPU, and the state of "
                           "package signing across Linux distributions.",
                           "Sponsored: Ship faster with managed databases. Start free today, no credit card required.",
                           "Reading list: Why we moved our CI to bare metal; A gentle introduction to io_uring; The "
                           "hidden cost of microservices; Interview with the maintainer of a popular compression library.",
                           "You are receiving this email because you subscribed on weeklystack.example. Unsubscribe or "
                           "manage your preferences at any time."},
                          2400)},
        {"receipt", "Your receipt from City Rides", "City Rides <noreply@cityrides.example>", "me@example.org",
         "Signals: transactional email (order/booking/receipt)\n\nThanks for riding with City Rides.\n\nTrip on 14 March, "
         "18:42\nFrom: Central Station\nTo: 221 Harbour Road\nDistance: 6.4 km, 17 min\n\nFare: 14.20\nBooking fee: 1.50\n"
         "Total charged to Visa ending 4242: 15.70\n\nRate your driver, or get help with this trip in the app. Questions "
         "about a charge? Visit our help centre."},
        {"personal", "weekend hike?", "Anna Berger <anna.berger@mail.example>", "me@example.org",
         "Signals: appears to be personal correspondence (greeting + sign-off)\n\nHi Sam,\n\nthanks for the photos from "
         "last time, they came out great! Are you still up for the ridge trail on Saturday? The forecast looks dry until "
         "the afternoon, so I'd suggest we meet at the car park at 8. I can bring the stove and coffee if you bring "
         "lunch. Also, did you ever find out whether the hut is open this early in the season?\n\nLet me know by "
         "Thursday so I can book the train.\n\nCheers,\nAnna"},
        {"otp", "Your verification code", "Bank Security <security@bank.example>", "me@example.org",
         "Signals: VERIFICATION CODE / OTP \u2014 time-sensitive, keep\n\nYour one-time code is 483920. It expires in 10 "
         "minutes. If you did not try to sign in, change your password and contact us right away. Never share this "
         "code with anyone, including our staff."},
        {"promotion", "48 hours only: 40% off everything", "Northwind Outfitters <marketing@northwind.example>",
         "me@example.org",
         repeatParagraphs({"Our biggest sale of the season is here. Jackets, boots, tents and more: 40% off everything "
                           "with code SPRING40 until midnight on Sunday.",
                           "Bestsellers: Ridgeline waterproof jacket, Trailhead boots, Summit 2-person tent, Merino base "
                           "layers in six colours.",
                           "Free shipping on orders over 50. Returns within 60 days. Members earn double points this "
                           "weekend.",
                           "You received this because you are a Northwind member. Update your preferences or "
                           "unsubscribe."},
                          3000)},
        {"meetup", "Reminder: Rust meetup tomorrow at 19:00", "Meetup <info@meetup.example>", "me@example.org",
         "Signals: event platform notification, NOT a calendar invite\n\nHi Sam, this is a reminder that Rust Berlin "
         "meets tomorrow at 19:00 at the Factory, Lohm\u00fchlenstra\u00dfe 65. Talks: async traits in practice; writing a "
         "database in a weekend. 84 members are going. Can't make it? Update your RSVP so someone on the waitlist can "
         "join."},
    };
}

const char* const kFormatAnswer =
    R"({"emailDescription": "a weekly newsletter with links to articles", "isPersonal": false, )"
    R"("isTimeSensitive": false, "matchedKeepRule": "", "matchedArchiveRule": "Newsletters and promotional content", )"
    R"("shouldArchive": true, "reasoning": "It is a newsletter, which the user archives."})";

constexpr std::uint32_t kContextSize = 4096;

template <class Write>
std::filesystem::path prepareModel(const std::string& name, Write write) {
    namespace gguf = vt::test::gguf;
    const std::filesystem::path dir = VELLUMTIDE_BENCH_MODEL_CACHE;
    // Bump the version when the generator's output for these models changes.
    const auto quantised = dir / (name + "-qwen2.5-0.5b-q4_k_m-v1.gguf");
    if (std::filesystem::exists(quantised)) return quantised;
    std::filesystem::create_directories(dir);
    const auto f16 = dir / (name + "-qwen2.5-0.5b-f16.gguf");
    const auto t0 = Clock::now();
    write(f16);
    const auto t1 = Clock::now();
    gguf::quantizeModel(f16, quantised, LLAMA_FTYPE_MOSTLY_Q4_K_M, vt::LlamaContext::threadCount());
    const auto t2 = Clock::now();
    std::filesystem::remove(f16);
    std::printf("model set-up (%s): generated in %.1f s, quantised to Q4_K_M in %.1f s (%.0f MB)\n", name.c_str(),
                seconds(t0, t1), seconds(t1, t2), static_cast<double>(std::filesystem::file_size(quantised)) / 1e6);
    return quantised;
}

std::filesystem::path randomModel() {
    return prepareModel("random", [](const std::filesystem::path& path) {
        vt::test::gguf::RandomModelOptions options;
        options.shape = vt::test::gguf::kQwen25HalfBShape;
        options.seed = 2024;
        options.halfPrecisionMatrices = true;
        vt::test::gguf::writeRandomModel(path, options);
    });
}

std::filesystem::path formatModel() {
    return prepareModel("format", [](const std::filesystem::path& path) {
        vt::test::gguf::ScriptedModelOptions options;
        options.shape = vt::test::gguf::kQwen25HalfBShape;
        options.seed = 2024;
        options.halfPrecisionMatrices = true;
        vt::test::gguf::writeScriptedModel(path, vt::test::gguf::answerScript(kFormatAnswer), options);
    });
}

// What one run cost.
struct Run {
    int nPrompt = 0;
    int nCached = 0;
    int nGen = 0;
    int fullPasses = 0;
    double total = 0;
    double prompt = 0;
    double gen = 0;
    double grammar = 0;
    std::string answer;
};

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
        cp.n_threads = cp.n_threads_batch = threads();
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

    // The threads our context runs with.
    static int threads() { return vt::LlamaContext::threadCount(); }

    // The prompt from an empty cache, then `nGen` greedy tokens and the draw that would end them.
    Run plain(std::vector<llama_token> tokens, int nGen) {
        llama_memory_clear(llama_get_memory(ctx_), true);
        auto* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        Run r;
        r.nPrompt = static_cast<int>(tokens.size());
        r.nGen = nGen;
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

struct Family {
    std::string name;
    std::string description;
    std::unique_ptr<vt::LlamaContext> ours;
    std::unique_ptr<Reference> reference;
    std::size_t messages = 0;
    int grammarFirstCap = 512;
};

struct Case {
    Family* family;
    const Message* message;
    const Message* previous;  // decided just before, for the cached runs
    std::vector<Run> reference, decision, cached;
    Run grammarFirst;
    bool answeredAsScripted = true;
};

// The pipeline prompt of a message with the default rules.
vt::LlamaPrompt promptOf(const Message& m) {
    return vt::LlamaDecisionMaker::prompt(vt::LlamaPromptMode::pipeline, m.subject, m.sender, m.recipients, m.body,
                                          vt::PromptStorageManager::defaultPreferences);
}

// Our decision, as LlamaDecisionMaker makes one attempt of it: the prompt, generation, the answer.
Run decide(vt::LlamaContext& ours, const Message& m) {
    const auto& texts = vt::LlamaPromptTexts::forMode(vt::LlamaPromptMode::pipeline);
    const auto t0 = Clock::now();
    const auto prompt = promptOf(m);
    Run r;
    r.answer = ours.generate(prompt, texts.maxTokens, std::string(texts.grammar), texts.temperature);
    try {
        vt::LlamaDecisionMaker::decisionFromAnswer(r.answer, vt::LlamaPromptMode::pipeline);
    } catch (const vt::LlamaError&) {
        // The random model's answer is cut off at the budget: the attempt costs the same.
    }
    r.total = seconds(t0, Clock::now());
    const auto& s = ours.lastStats();
    r.nPrompt = s.promptTokens;
    r.nCached = s.reusedPromptTokens;
    r.nGen = s.generatedTokens;
    r.prompt = s.promptSeconds;
    r.gen = s.generationSeconds;
    r.grammar = s.grammarSeconds;
    r.fullPasses = s.grammarFullPasses;
    return r;
}

std::vector<llama_token> promptTokens(vt::LlamaContext& ours, const Message& m) { return ours.tokenize(promptOf(m)); }

bool answersAsScripted(const std::string& answer) {
    using vt::LlamaDecisionMaker;
    try {
        return LlamaDecisionMaker::decisionFromAnswer(answer, vt::LlamaPromptMode::pipeline) ==
               LlamaDecisionMaker::decisionFromAnswer(kFormatAnswer, vt::LlamaPromptMode::pipeline);
    } catch (const vt::LlamaError&) {
        return false;
    }
}

void runCase(benchmark::State& state, Case& c) {
    auto& ours = *c.family->ours;
    const auto tokens = promptTokens(ours, *c.message);
    int nGen = -1;
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            switch ((turn + k) % 3) {
            case 0: {
                ours.clearCache();
                Run r = decide(ours, *c.message);
                nGen = r.nGen;
                if (c.family->name == "format") c.answeredAsScripted = c.answeredAsScripted && answersAsScripted(r.answer);
                c.decision.push_back(std::move(r));
                break;
            }
            case 1: {
                // Untimed: the prompt of the decision before this one, as it leaves the cache.
                ours.clearCache();
                ours.evaluate(promptOf(*c.previous));
                c.cached.push_back(decide(ours, *c.message));
                break;
            }
            case 2: {
                if (nGen < 0) {  // the reference generates as many tokens as our decision did
                    ours.clearCache();
                    nGen = decide(ours, *c.message).nGen;
                }
                c.reference.push_back(c.family->reference->plain(tokens, nGen));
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

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}
double stddev(const std::vector<double>& v) {
    if (v.size() < 2) return 0;
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}
template <class F>
std::vector<double> field(const std::vector<Run>& runs, F f) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(f(r));
    return out;
}
const Run& fastest(const std::vector<Run>& runs) {
    return *std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total < b.total; });
}

void printRow(const char* model, const char* message, const char* test, const std::vector<Run>& runs) {
    const Run& best = fastest(runs);
    const auto totals = field(runs, [](const Run& r) { return r.total; });
    std::printf("%-7s %-11s %-10s %8d %8d %5d %13.0f %12.0f %13.0f %13.0f %13.0f %13.0f %6d\n", model, message, test,
                best.nPrompt, best.nCached, best.nGen, mean(totals) * 1e9, stddev(totals) * 1e9, best.total * 1e9,
                best.prompt * 1e9, best.gen * 1e9, best.grammar * 1e9, best.fullPasses);
}

void summarise(const std::vector<Case>& cases) {
    double load[3] = {};
    if (std::ifstream in("/proc/loadavg"); in) in >> load[0] >> load[1] >> load[2];
    std::printf("\nDecision speed, %d threads, load average %.2f %.2f %.2f of %u processors. Times in ns; best = fastest "
                "iteration (its prompt, generation and grammar split shown).\n",
                Reference::threads(), load[0], load[1], load[2], std::thread::hardware_concurrency());
    std::printf("%-7s %-11s %-10s %8s %8s %5s %13s %12s %13s %13s %13s %13s %6s\n", "model", "message", "test", "n_prompt",
                "n_cached", "n_gen", "avg_ns", "stddev_ns", "best_ns", "prompt_ns", "gen_ns", "grammar_ns", "passes");
    for (const auto& c : cases) {
        if (c.decision.empty()) continue;
        const char* model = c.family->name.c_str();
        printRow(model, c.message->name, "reference", c.reference);
        printRow(model, c.message->name, "decision", c.decision);
        printRow(model, c.message->name, "cached", c.cached);
    }

    std::printf("\nRatios to the reference (best iteration, then mean). Targets: decision <= 1.10; cached <= 0.70 for "
                "a typical message.\n");
    std::printf("%-7s %-11s %9s %9s %9s %9s   %s\n", "model", "message", "dec/ref", "(mean)", "cache/ref", "(mean)", "");
    std::string family;
    std::vector<const Case*> ofFamily;
    auto verdicts = [&] {
        if (ofFamily.empty()) return;
        // The typical message: the median prompt length of the family's corpus.
        auto sorted = ofFamily;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Case* a, const Case* b) { return a->decision[0].nPrompt < b->decision[0].nPrompt; });
        const Case& typical = *sorted[(sorted.size() - 1) / 2];
        double worstDecision = 0;
        for (const Case* c : ofFamily)
            worstDecision = std::max(worstDecision, fastest(c->decision).total / fastest(c->reference).total);
        const double cachedTypical = fastest(typical.cached).total / fastest(typical.reference).total;
        std::printf("%-7s decision within 1.10x of the reference for every message: %s (worst %.2f)\n", family.c_str(),
                    worstDecision <= 1.10 ? "met" : "NOT met", worstDecision);
        std::printf("%-7s cached within 0.70x for the typical message (%s, %d prompt tokens, %d cached): %s (%.2f)\n",
                    family.c_str(), typical.message->name, typical.decision[0].nPrompt, fastest(typical.cached).nCached,
                    cachedTypical <= 0.70 ? "met" : "NOT met", cachedTypical);
    };
    for (const auto& c : cases) {
        if (c.decision.empty()) continue;
        if (c.family->name != family) {
            verdicts();
            family = c.family->name;
            ofFamily.clear();
        }
        ofFamily.push_back(&c);
        const double ref = fastest(c.reference).total;
        const double refMean = mean(field(c.reference, [](const Run& r) { return r.total; }));
        std::printf("%-7s %-11s %9.2f %9.2f %9.2f %9.2f\n", family.c_str(), c.message->name, fastest(c.decision).total / ref,
                    mean(field(c.decision, [](const Run& r) { return r.total; })) / refMean, fastest(c.cached).total / ref,
                    mean(field(c.cached, [](const Run& r) { return r.total; })) / refMean);
    }
    verdicts();

    std::printf("\nGeneration per token (ms): reference greedy without grammar; our decision (rejection sampling) "
                "and its grammar share; the grammar-first chain.\n");
    std::printf("%-7s %-11s %9s %9s %9s %9s %9s %s\n", "model", "message", "ref", "ours", "grammar%", "passes", "g-first",
                "answer");
    for (const auto& c : cases) {
        if (c.decision.empty()) continue;
        const Run& ref = fastest(c.reference);
        const Run& ours = fastest(c.decision);
        const auto perToken = [](const Run& r) { return r.nGen > 0 ? r.gen * 1e3 / r.nGen : 0.0; };
        std::printf("%-7s %-11s %9.1f %9.1f %9.1f %9d %9.1f %s\n", c.family->name.c_str(), c.message->name,
                    perToken(ref), perToken(ours), ours.gen > 0 ? 100 * ours.grammar / ours.gen : 0.0, ours.fullPasses,
                    perToken(c.grammarFirst),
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

    static const auto messages = corpus();
    std::vector<std::unique_ptr<Family>> families;
    auto add = [&](std::string name, std::filesystem::path (*model)(), std::size_t count, int cap) {
        const auto path = model();
        auto f = std::make_unique<Family>();
        f->name = std::move(name);
        f->ours = std::make_unique<vt::LlamaContext>(path.string(), kContextSize, 99);
        f->reference = std::make_unique<Reference>(path.string());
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
            cases.push_back(Case{f.get(), &messages[i], &messages[(i + 1) % messages.size()], {}, {}, {}, {}, true});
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
    summarise(cases);
    families.clear();
    benchmark::Shutdown();
    return 0;
}
