// The resident memory of the loaded model, the figure a tray application that keeps its model
// for the whole desktop session is judged by, next to what loading and deciding cost. Each way
// of loading runs in a process of its own, started afresh for every run, which loads the model
// as LlamaDecisionMaker does (the context size 4096, 99 layers offloaded, the threads' rule) and
// then decides a row of messages of the corpus, keeping the cache between them as the
// application does. The ways:
//   application  LlamaWeightLoading::preferred, what the application loads with (the way it
//                stands for in this process is shown)
//   mapped       the file mapped, the weights the CPU backend repacks copied out of the mapping:
//                the way the application loaded before
//   released     mapped, then every page of the file's mapping released (madvise MADV_DONTNEED):
//                the pages of the weights used where they lie come back when they are read,
//                those of the repacked ones do not
// Runs of every way alternate (the order rotates per iteration), so that a busy moment of a
// shared machine falls on each alike; the file is read once before, so that every load finds it
// in the page cache, as a returning user's finished download usually is.
//
// Figures, in bytes from the process's /proc/self/status: rss_anon (RssAnon), rss_file
// (RssFile), rss (VmRSS) and peak (VmHWM), after the load (_load) and after the decisions
// (_dec); model_file: the resident pages of the model file's own mappings (/proc/self/smaps).
// Times use llama-bench's field names: load_ns is the load, decision_ns a decision (the mean of
// the row), both as the median of the iterations with min..max their spread; ratios are medians
// of the ratios of runs taken in the same iteration. Targets for the application's way at the 3B
// dimensions: at most 2.3 GiB resident after the decisions, a decision at most 1.05x and the load
// at most 2x those of the mapped way.
//
// Environment: VT_BENCH_ITERATIONS (default 3), VT_BENCH_DECISIONS decisions per load (default
// 5), VT_BENCH_MODEL=3b|0.5b (default 3b: the model the application downloads).
#include "DecisionBenchSupport.h"

#include "decision/LlamaContext.h"
#include "decision/LlamaDecisionMaker.h"
#include "decision/LlamaError.h"

#include "llama.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vt::bench;

constexpr const char* kChildFlag = "--model-memory-run";

struct Way {
    const char* name;
    vt::LlamaWeightLoading loading;
    bool release;
};
const Way kWays[] = {
    {"application", vt::LlamaWeightLoading::preferred, false},
    {"mapped", vt::LlamaWeightLoading::mapped, false},
    {"released", vt::LlamaWeightLoading::mapped, true},
};

// Resident memory at one moment, in bytes.
struct Memory {
    double anon = 0, file = 0, rss = 0, peak = 0, modelFile = 0;
};

// The bytes of a /proc line "Key:   N kB".
double kilobytesOf(const std::string& line) {
    std::istringstream in(line.substr(line.find(':') + 1));
    double kb = 0;
    in >> kb;
    return kb * 1024;
}

Memory memoryNow(const std::filesystem::path& model) {
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) m.anon = kilobytesOf(line);
        if (line.starts_with("RssFile:")) m.file = kilobytesOf(line);
        if (line.starts_with("VmRSS:")) m.rss = kilobytesOf(line);
        if (line.starts_with("VmHWM:")) m.peak = kilobytesOf(line);
    }
    // smaps: a mapping's header line ends with its path; its "Rss:" line follows.
    std::ifstream smaps("/proc/self/smaps");
    const std::string path = model.string();
    bool inModel = false;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
            inModel = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        else if (inModel && line.starts_with("Rss:"))
            m.modelFile += kilobytesOf(line);
    }
    return m;
}

// Releases every page of the model file's mappings.
void releaseMappings(const std::filesystem::path& model) {
    std::ifstream maps("/proc/self/maps");
    const std::string path = model.string();
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
}

nlohmann::json toJson(const Memory& m) {
    return {{"anon", m.anon}, {"file", m.file}, {"rss", m.rss}, {"peak", m.peak}, {"model_file", m.modelFile}};
}
Memory memoryOf(const nlohmann::json& j) {
    return Memory{j["anon"].get<double>(), j["file"].get<double>(), j["rss"].get<double>(), j["peak"].get<double>(),
                  j["model_file"].get<double>()};
}

bool answersAsScripted(const std::string& answer) {
    using vt::LlamaDecisionMaker;
    try {
        return LlamaDecisionMaker::decisionFromAnswer(answer, vt::LlamaPromptMode::pipeline) ==
               LlamaDecisionMaker::decisionFromAnswer(kFormatAnswer, vt::LlamaPromptMode::pipeline);
    } catch (const vt::LlamaError&) {
        return false;
    }
}

// The processor time of every thread of the process: less shaken than the wall clock by a
// shared machine's other work, which stalls the threads without counting against them.
double processorSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run, in the process started for it: prints its figures as one JSON line.
int runOnce(const Way& way, const std::filesystem::path& model, int decisions) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const auto messages = corpus();
    const auto t0 = Clock::now();
    vt::LlamaContext context(model.string(), kContextSize, 99, std::nullopt, way.loading);
    if (way.release) releaseMappings(model);
    const double load = seconds(t0, Clock::now());
    const Memory loaded = memoryNow(model);
    std::vector<double> times, processorTimes;
    bool asScripted = true;
    for (int i = 0; i < decisions; ++i) {
        const double cpu0 = processorSeconds();
        Run r = decide(context, messages[static_cast<std::size_t>(i) % messages.size()]);
        processorTimes.push_back(processorSeconds() - cpu0);
        asScripted = asScripted && answersAsScripted(r.answer);
        times.push_back(r.total);
    }
    const Memory decided = memoryNow(model);
    nlohmann::json out = {
        {"loading", context.weightLoading() == vt::LlamaWeightLoading::read ? "read" : "mapped"},
        {"load_s", load},
        {"decision_s", times},
        {"decision_cpu_s", processorTimes},
        {"as_scripted", asScripted},
        {"loaded", toJson(loaded)},
        {"decided", toJson(decided)},
    };
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

struct Sample {
    std::string loading;
    double load = 0;
    double decision = 0;  // mean of the row
    double decisionCpu = 0;
    bool asScripted = false;
    Memory loaded, decided;
};

Sample runChild(const Way& way, const std::filesystem::path& model, int decisions) {
    const auto out = output({"/proc/self/exe", kChildFlag, way.name, model.string(), std::to_string(decisions)}, {});
    if (!out) throw std::runtime_error(std::string("the run of the ") + way.name + " way failed");
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("load_s")) continue;
        Sample s;
        s.loading = j["loading"].get<std::string>();
        s.load = j["load_s"].get<double>();
        s.decision = mean(j["decision_s"].get<std::vector<double>>());
        s.decisionCpu = mean(j["decision_cpu_s"].get<std::vector<double>>());
        s.asScripted = j["as_scripted"].get<bool>();
        s.loaded = memoryOf(j["loaded"]);
        s.decided = memoryOf(j["decided"]);
        return s;
    }
    throw std::runtime_error(std::string("the run of the ") + way.name + " way printed no figures");
}

// Reads the file once, so that every load finds it in the page cache.
void warmPageCache(const std::filesystem::path& model) {
    std::ifstream in(model, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

using Samples = std::map<std::string, std::vector<Sample>>;

struct Ratio {
    double med = 0, min = 0, max = 0;
    bool known = false;
};
template <class F>
Ratio paired(const std::vector<Sample>& a, const std::vector<Sample>& b, F f) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (f(b[i]) > 0) r.push_back(f(a[i]) / f(b[i]));
    if (r.empty()) return {};
    return Ratio{median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), true};
}

template <class F>
std::vector<double> field(const std::vector<Sample>& samples, F f) {
    std::vector<double> out;
    for (const auto& s : samples) out.push_back(f(s));
    return out;
}

// Every way once per iteration, the order rotating.
void runWays(benchmark::State& state, Samples& samples, const std::filesystem::path& model, int decisions) {
    const auto rss = [](const Sample& x) { return x.decided.rss; };
    const auto decision = [](const Sample& x) { return x.decision * 1e9; };
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < std::size(kWays); ++k) {
            const Way& way = kWays[(turn + k) % std::size(kWays)];
            samples[way.name].push_back(runChild(way, model, decisions));
        }
        ++turn;
        state.SetIterationTime(samples["application"].back().load);
    }
    state.counters["rss_dec"] = median(field(samples["application"], rss));
    state.counters["decision_ns"] = median(field(samples["application"], decision));
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

void summarise(const Samples& samples, const std::filesystem::path& model, int decisions, const std::string& loadAtStart) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const auto threads = vt::LlamaThreads::forThisProcess();
    std::printf("\nConditions: %s, %d of %u processors allowed; %d threads for prompts, %d for generation; load "
                "average %s at the start, %s at the end.\nModel at the dimensions of %s, Q4_K_M, %.0f bytes; %d "
                "decisions per load, the file in the page cache.\n",
                firstLine("/proc/cpuinfo", "model name").c_str(), CPU_COUNT(&set), std::thread::hardware_concurrency(),
                threads.batch, threads.generation, loadAtStart.c_str(), loadAverage().c_str(),
                dimensions().label.c_str(), static_cast<double>(std::filesystem::file_size(model)), decisions);

    std::printf("\nResident memory in bytes, medians of the iterations: after the load (_load), after the decisions "
                "(_dec), the peak.\n");
    std::printf("%-11s %-7s %13s %13s %13s %13s %13s %13s %13s %13s %13s\n", "way", "loading", "rss_anon_load",
                "rss_file_load", "model_load", "rss_load", "rss_anon_dec", "rss_file_dec", "model_dec", "rss_dec", "peak");
    for (const auto& way : kWays) {
        const auto& s = samples.at(way.name);
        const auto med = [&](auto f) { return median(field(s, f)); };
        std::printf("%-11s %-7s %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f\n", way.name,
                    s[0].loading.c_str(), med([](const Sample& x) { return x.loaded.anon; }),
                    med([](const Sample& x) { return x.loaded.file; }),
                    med([](const Sample& x) { return x.loaded.modelFile; }),
                    med([](const Sample& x) { return x.loaded.rss; }), med([](const Sample& x) { return x.decided.anon; }),
                    med([](const Sample& x) { return x.decided.file; }),
                    med([](const Sample& x) { return x.decided.modelFile; }),
                    med([](const Sample& x) { return x.decided.rss; }), med([](const Sample& x) { return x.decided.peak; }));
    }

    std::printf("\nTimes in ns: median of the iterations and their spread; a decision is the mean of a load's row, its "
                "processor time (all threads) the same.\n");
    std::printf("%-11s %-7s %13s %13s %13s %13s %13s %13s %15s %s\n", "way", "loading", "load_ns", "load_min_ns",
                "load_max_ns", "decision_ns", "dec_min_ns", "dec_max_ns", "decision_cpu_ns", "answer");
    for (const auto& way : kWays) {
        const auto& s = samples.at(way.name);
        const auto loads = field(s, [](const Sample& x) { return x.load * 1e9; });
        const auto decs = field(s, [](const Sample& x) { return x.decision * 1e9; });
        bool asScripted = true;
        for (const auto& x : s) asScripted = asScripted && x.asScripted;
        std::printf("%-11s %-7s %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %15.0f %s\n", way.name, s[0].loading.c_str(),
                    median(loads), *std::min_element(loads.begin(), loads.end()),
                    *std::max_element(loads.begin(), loads.end()), median(decs),
                    *std::min_element(decs.begin(), decs.end()), *std::max_element(decs.begin(), decs.end()),
                    median(field(s, [](const Sample& x) { return x.decisionCpu * 1e9; })),
                    asScripted ? "as scripted" : "NOT as scripted");
    }

    const auto app = samples.find("application");
    const auto mapped = samples.find("mapped");
    const auto show = [](const Ratio& r) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", r.med, r.min, r.max);
        return std::string(buf);
    };
    std::printf("\nAgainst the mapped way, median (spread) of the runs side by side:\n");
    std::printf("%-11s %-19s %-19s %-19s %-19s\n", "way", "load/mapped", "decision/mapped", "dec_cpu/mapped",
                "rss_dec/mapped");
    for (const auto& way : kWays) {
        if (std::string(way.name) == "mapped") continue;
        const auto& s = samples.at(way.name);
        std::printf("%-11s %-19s %-19s %-19s %-19s\n", way.name,
                    show(paired(s, mapped->second, [](const Sample& x) { return x.load; })).c_str(),
                    show(paired(s, mapped->second, [](const Sample& x) { return x.decision; })).c_str(),
                    show(paired(s, mapped->second, [](const Sample& x) { return x.decisionCpu; })).c_str(),
                    show(paired(s, mapped->second, [](const Sample& x) { return x.decided.rss; })).c_str());
    }

    const double rss = median(field(app->second, [](const Sample& x) { return x.decided.rss; }));
    const auto decision = paired(app->second, mapped->second, [](const Sample& x) { return x.decision; });
    const auto decisionCpu = paired(app->second, mapped->second, [](const Sample& x) { return x.decisionCpu; });
    const auto load = paired(app->second, mapped->second, [](const Sample& x) { return x.load; });
    std::printf("\napplication resident after the decisions at most 2.30 GiB: %s (%.2f GiB: %.2f anonymous, %.2f "
                "file-backed; mapped %.2f GiB)\n",
                rss <= 2.3 * kGiB ? "met" : "NOT met", rss / kGiB,
                median(field(app->second, [](const Sample& x) { return x.decided.anon; })) / kGiB,
                median(field(app->second, [](const Sample& x) { return x.decided.file; })) / kGiB,
                median(field(mapped->second, [](const Sample& x) { return x.decided.rss; })) / kGiB);
    std::printf("application decision at most 1.05x of the mapped way's: %s (%s; processor time %s)\n",
                decision.med <= 1.05 ? "met" : "NOT met", show(decision).c_str(), show(decisionCpu).c_str());
    std::printf("application load at most 2x of the mapped way's: %s (%s)\n", load.med <= 2.0 ? "met" : "NOT met",
                show(load).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == kChildFlag) {
        for (const auto& way : kWays)
            if (way.name == std::string(argv[2])) return runOnce(way, argv[3], std::max(1, std::atoi(argv[4])));
        return 2;
    }
    // The model the application downloads, unless another is asked for.
    ::setenv("VT_BENCH_MODEL", "3b", 0);
    benchmark::Initialize(&argc, argv);
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const char* iterationsText = std::getenv("VT_BENCH_ITERATIONS");
    const int iterations = iterationsText ? std::max(1, std::atoi(iterationsText)) : 3;
    const char* decisionsText = std::getenv("VT_BENCH_DECISIONS");
    const int decisions = decisionsText ? std::max(1, std::atoi(decisionsText)) : 5;
    const std::string loadAtStart = loadAverage();

    const auto model = std::filesystem::canonical(formatModel());
    warmPageCache(model);
    Samples samples;
    const std::string name = "model_memory/" + dimensions().label;
    benchmark::RegisterBenchmark(name.c_str(), [&](benchmark::State& state) { runWays(state, samples, model, decisions); })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    summarise(samples, model, decisions, loadAtStart);
    benchmark::Shutdown();
    return 0;
}
