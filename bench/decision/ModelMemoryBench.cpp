// The resident memory of the loaded model, the figure a tray application that keeps its model
// for the whole desktop session is judged by, next to what loading and deciding cost. Every
// process below loads the model as LlamaDecisionMaker does (context size 4096, 99 layers
// offloaded, the threads' rule) and decides a row of messages of the corpus, keeping the cache
// between them as the application does. The ways of loading:
//   application  LlamaWeightLoading::preferred, what the application loads with (the way it
//                stands for in this process is shown)
//   mapped       the file mapped, the weights the CPU backend repacks copied out of the mapping:
//                the way the application loaded before
//   released     mapped, then every page of the file's mapping released (madvise MADV_DONTNEED):
//                the pages of the weights used where they lie come back when they are read,
//                those of the repacked ones do not
// Per iteration:
//   memory        each way in a process of its own: resident memory after the load and after
//                 the decisions, the load and decision time
//   side by side  the application's way and the mapped way loaded in one process, one after
//                 the other, then deciding in turn, message by message (the order rotates): the
//                 times of a shared machine's busy moments fall on both alike
// The file is read once first, so that every load finds it in the page cache, as a returning
// user's finished download usually is.
//
// Figures, in bytes from /proc/self/status: rss_anon (RssAnon), rss_file (RssFile), rss (VmRSS)
// and peak (VmHWM), after the load (_load) and after the decisions (_dec); model: the resident
// pages of the model file's own mappings (/proc/self/smaps). Times use llama-bench's field names
// where they apply: load_ns, decision_ns (a decision), median of the runs with min..max their
// spread, and decision_cpu_ns the processor time of all threads; ratios are medians of the ratios
// of runs side by side. Targets for the application's way at the 3B dimensions: at most 2.3 GiB
// resident after the decisions, a decision at most 1.05x and the load at most 2x the mapped way's.
//
// Environment: VT_BENCH_ITERATIONS (default 3), VT_BENCH_DECISIONS decisions per load (default
// 5), VT_BENCH_MODEL=3b|0.5b (default 3b: the model the application downloads).
#include "DecisionBenchSupport.h"

#include "decision/LlamaContext.h"

#include "llama.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vt::bench;

constexpr const char* kRunFlag = "--model-memory-run";
constexpr const char* kSideBySide = "side-by-side";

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
const Way& way(const std::string& name) {
    for (const auto& w : kWays)
        if (name == w.name) return w;
    throw std::runtime_error("no way " + name);
}

// Resident memory at one moment, in bytes.
struct Memory {
    double anon = 0, file = 0, rss = 0, peak = 0, model = 0;
};

// The bytes of a /proc line "Key:   N kB".
double bytesOf(const std::string& line) {
    std::istringstream in(line.substr(line.find(':') + 1));
    double kb = 0;
    in >> kb;
    return kb * 1024;
}

bool endsWith(const std::string& line, const std::string& path) {
    return line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
           line[line.size() - path.size() - 1] == ' ';
}

Memory memoryNow(const std::filesystem::path& model) {
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) m.anon = bytesOf(line);
        if (line.starts_with("RssFile:")) m.file = bytesOf(line);
        if (line.starts_with("VmRSS:")) m.rss = bytesOf(line);
        if (line.starts_with("VmHWM:")) m.peak = bytesOf(line);
    }
    // A mapping's line in smaps starts with its address range and ends with its path; its
    // "Rss:" line follows.
    std::ifstream smaps("/proc/self/smaps");
    bool ofModel = false;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
            ofModel = endsWith(line, model.string());
        else if (ofModel && line.starts_with("Rss:"))
            m.model += bytesOf(line);
    }
    return m;
}

// Releases every page of the model file's mappings.
void releaseMappings(const std::filesystem::path& model) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        if (endsWith(line, model.string()) && std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2)
            ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
}

nlohmann::json toJson(const Memory& m) {
    return {{"anon", m.anon}, {"file", m.file}, {"rss", m.rss}, {"peak", m.peak}, {"model", m.model}};
}
Memory memoryOf(const nlohmann::json& j) {
    return Memory{j["anon"].get<double>(), j["file"].get<double>(), j["rss"].get<double>(), j["peak"].get<double>(),
                  j["model"].get<double>()};
}

// The processor time of all threads of the process: what a shared machine's other work does
// not add to, as it stalls the threads without counting against them.
double processorSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A loaded model and what its loading and decisions cost.
struct Loaded {
    std::unique_ptr<vt::LlamaContext> context;
    double load = 0;
    std::vector<double> decisions, decisionsCpu;
    bool asScripted = true;
};

Loaded load(const Way& w, const std::filesystem::path& model) {
    Loaded l;
    const auto t0 = Clock::now();
    l.context = std::make_unique<vt::LlamaContext>(model.string(), kContextSize, 99, std::nullopt, w.loading);
    if (w.release) releaseMappings(model);
    l.load = seconds(t0, Clock::now());
    return l;
}

void decideNext(Loaded& l, const Message& m) {
    const double cpu0 = processorSeconds();
    Run r = decide(*l.context, m);
    l.decisionsCpu.push_back(processorSeconds() - cpu0);
    l.decisions.push_back(r.total);
    l.asScripted = l.asScripted && answersAsScripted(r.answer);
}

nlohmann::json toJson(const Loaded& l) {
    return {{"loading", l.context->weightLoading() == vt::LlamaWeightLoading::read ? "read" : "mapped"},
            {"load_s", l.load},
            {"decision_s", l.decisions},
            {"decision_cpu_s", l.decisionsCpu},
            {"as_scripted", l.asScripted}};
}

// One way in this process: prints its figures as one JSON line.
int runOneWay(const Way& w, const std::filesystem::path& model, int decisions) {
    const auto messages = corpus();
    Loaded l = load(w, model);
    const Memory loaded = memoryNow(model);
    for (int i = 0; i < decisions; ++i) decideNext(l, messages[static_cast<std::size_t>(i) % messages.size()]);
    auto out = toJson(l);
    out["loaded"] = toJson(loaded);
    out["decided"] = toJson(memoryNow(model));
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// The application's way and the mapped way side by side in this process, `first` loading first
// and deciding first on even messages.
int runSideBySide(const std::string& first, const std::filesystem::path& model, int decisions) {
    const auto messages = corpus();
    const std::string second = first == "application" ? "mapped" : "application";
    std::map<std::string, Loaded> loaded;
    loaded[first] = load(way(first), model);
    loaded[second] = load(way(second), model);
    for (int i = 0; i < decisions; ++i) {
        const auto& m = messages[static_cast<std::size_t>(i) % messages.size()];
        decideNext(loaded[i % 2 == 0 ? first : second], m);
        decideNext(loaded[i % 2 == 0 ? second : first], m);
    }
    nlohmann::json out;
    for (const auto& [name, l] : loaded) out[name] = toJson(l);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

struct Sample {
    std::string loading;
    double load = 0;
    std::vector<double> decisions, decisionsCpu;
    bool asScripted = false;
    Memory loaded, decided;
};

Sample sampleOf(const nlohmann::json& j) {
    Sample s;
    s.loading = j["loading"].get<std::string>();
    s.load = j["load_s"].get<double>();
    s.decisions = j["decision_s"].get<std::vector<double>>();
    s.decisionsCpu = j["decision_cpu_s"].get<std::vector<double>>();
    s.asScripted = j["as_scripted"].get<bool>();
    if (j.contains("loaded")) s.loaded = memoryOf(j["loaded"]);
    if (j.contains("decided")) s.decided = memoryOf(j["decided"]);
    return s;
}

// Runs this program in a process of its own with `args` and returns the JSON object it printed.
nlohmann::json runProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/proc/self/exe", kRunFlag};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = output(argv, {});
    if (out) {
        std::istringstream lines(*out);
        for (std::string line; std::getline(lines, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object()) return j;
        }
    }
    throw std::runtime_error("the run of " + args[0] + " printed no figures");
}

// Reads the file once, so that every load finds it in the page cache.
void warmPageCache(const std::filesystem::path& model) {
    std::ifstream in(model, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

struct Results {
    std::map<std::string, std::vector<Sample>> memory;            // by way
    std::vector<std::map<std::string, Sample>> sideBySide;        // per iteration, by way
};

// Every way's own process, then the side-by-side one; the order rotates per iteration.
void runIterations(benchmark::State& state, Results& results, const std::filesystem::path& model, int decisions) {
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < std::size(kWays); ++k) {
            const Way& w = kWays[(turn + k) % std::size(kWays)];
            results.memory[w.name].push_back(sampleOf(runProcess({w.name, model.string(), std::to_string(decisions)})));
        }
        const auto j = runProcess(
            {kSideBySide, turn % 2 == 0 ? "application" : "mapped", model.string(), std::to_string(decisions)});
        results.sideBySide.push_back({{"application", sampleOf(j["application"])}, {"mapped", sampleOf(j["mapped"])}});
        ++turn;
        state.SetIterationTime(results.sideBySide.back().at("application").load);
    }
}

struct Ratio {
    double med = 0, min = 0, max = 0;
};
Ratio ratioOf(const std::vector<double>& r) {
    if (r.empty()) return {};
    return Ratio{median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}
std::string show(const Ratio& r) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", r.med, r.min, r.max);
    return buf;
}

template <class F>
std::vector<double> field(const std::vector<Sample>& samples, F f) {
    std::vector<double> out;
    for (const auto& s : samples) out.push_back(f(s));
    return out;
}
std::vector<double> allOf(const std::vector<Sample>& samples, std::vector<double> Sample::*times) {
    std::vector<double> out;
    for (const auto& s : samples) out.insert(out.end(), (s.*times).begin(), (s.*times).end());
    return out;
}

void printTimes(const char* name, const std::vector<Sample>& s) {
    const auto loads = field(s, [](const Sample& x) { return x.load * 1e9; });
    auto decisions = allOf(s, &Sample::decisions);
    for (double& d : decisions) d *= 1e9;
    auto cpu = allOf(s, &Sample::decisionsCpu);
    bool asScripted = true;
    for (const auto& x : s) asScripted = asScripted && x.asScripted;
    std::printf("%-11s %-7s %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %15.0f %s\n", name, s[0].loading.c_str(),
                median(loads), *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()), median(decisions),
                *std::min_element(decisions.begin(), decisions.end()),
                *std::max_element(decisions.begin(), decisions.end()), median(cpu) * 1e9,
                asScripted ? "as scripted" : "NOT as scripted");
}

void printTimesHeader() {
    std::printf("%-11s %-7s %13s %13s %13s %13s %13s %13s %15s %s\n", "way", "loading", "load_ns", "load_min_ns",
                "load_max_ns", "decision_ns", "dec_min_ns", "dec_max_ns", "decision_cpu_ns", "answer");
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

void summarise(const Results& results, const std::filesystem::path& model, int decisions, const std::string& loadAtStart) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const auto threads = vt::LlamaThreads::forThisProcess();
    std::printf("\nConditions: %s, %d of %u processors allowed; %d threads for prompts, %d for generation; load "
                "average %s at the start, %s at the end.\nModel at the dimensions of %s, Q4_K_M, %.0f bytes, in the "
                "page cache; decisions per load: %d.\n",
                firstLine("/proc/cpuinfo", "model name").c_str(), CPU_COUNT(&set), std::thread::hardware_concurrency(),
                threads.batch, threads.generation, loadAtStart.c_str(), loadAverage().c_str(),
                dimensions().label.c_str(), static_cast<double>(std::filesystem::file_size(model)), decisions);

    std::printf("\nResident memory in bytes, each way in a process of its own (medians of the iterations).\n");
    std::printf("%-11s %-7s %13s %13s %13s %13s %13s %13s %13s %13s %13s\n", "way", "loading", "rss_anon_load",
                "rss_file_load", "model_load", "rss_load", "rss_anon_dec", "rss_file_dec", "model_dec", "rss_dec", "peak");
    for (const auto& w : kWays) {
        const auto& s = results.memory.at(w.name);
        const auto med = [&](auto f) { return median(field(s, f)); };
        std::printf("%-11s %-7s %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f %13.0f\n", w.name,
                    s[0].loading.c_str(), med([](const Sample& x) { return x.loaded.anon; }),
                    med([](const Sample& x) { return x.loaded.file; }), med([](const Sample& x) { return x.loaded.model; }),
                    med([](const Sample& x) { return x.loaded.rss; }), med([](const Sample& x) { return x.decided.anon; }),
                    med([](const Sample& x) { return x.decided.file; }), med([](const Sample& x) { return x.decided.model; }),
                    med([](const Sample& x) { return x.decided.rss; }), med([](const Sample& x) { return x.decided.peak; }));
    }

    std::printf("\nTimes in ns, each way in a process of its own: median of the runs and their spread.\n");
    printTimesHeader();
    for (const auto& w : kWays) printTimes(w.name, results.memory.at(w.name));

    std::map<std::string, std::vector<Sample>> side;
    for (const auto& iteration : results.sideBySide)
        for (const auto& [name, s] : iteration) side[name].push_back(s);
    std::printf("\nTimes in ns side by side: both ways loaded in one process, deciding in turn.\n");
    printTimesHeader();
    for (const char* name : {"application", "mapped"}) printTimes(name, side.at(name));

    // Ratios of the side-by-side runs: the loads of one process, the decisions of one message.
    std::vector<double> loadRatios, decisionRatios, cpuRatios;
    for (const auto& iteration : results.sideBySide) {
        const auto& a = iteration.at("application");
        const auto& b = iteration.at("mapped");
        loadRatios.push_back(a.load / b.load);
        for (std::size_t i = 0; i < std::min(a.decisions.size(), b.decisions.size()); ++i) {
            decisionRatios.push_back(a.decisions[i] / b.decisions[i]);
            cpuRatios.push_back(a.decisionsCpu[i] / b.decisionsCpu[i]);
        }
    }
    const auto loadRatio = ratioOf(loadRatios);
    const auto decisionRatio = ratioOf(decisionRatios);
    const auto cpuRatio = ratioOf(cpuRatios);
    const auto& app = results.memory.at("application");
    const auto& mapped = results.memory.at("mapped");
    const double rss = median(field(app, [](const Sample& x) { return x.decided.rss; }));
    std::printf("\nThe application's way against the mapped way, median (spread) of the ratios side by side: load "
                "%s, decision %s, decision processor time %s.\n",
                show(loadRatio).c_str(), show(decisionRatio).c_str(), show(cpuRatio).c_str());
    std::printf("application resident after the decisions at most 2.30 GiB: %s (%.2f GiB: %.2f anonymous, %.2f "
                "file-backed; mapped %.2f GiB: %.2f anonymous, %.2f file-backed)\n",
                rss <= 2.3 * kGiB ? "met" : "NOT met", rss / kGiB,
                median(field(app, [](const Sample& x) { return x.decided.anon; })) / kGiB,
                median(field(app, [](const Sample& x) { return x.decided.file; })) / kGiB,
                median(field(mapped, [](const Sample& x) { return x.decided.rss; })) / kGiB,
                median(field(mapped, [](const Sample& x) { return x.decided.anon; })) / kGiB,
                median(field(mapped, [](const Sample& x) { return x.decided.file; })) / kGiB);
    std::printf("application decision at most 1.05x of the mapped way's: %s (%s)\n",
                decisionRatio.med <= 1.05 ? "met" : "NOT met", show(decisionRatio).c_str());
    std::printf("application load at most 2x of the mapped way's: %s (%s)\n", loadRatio.med <= 2.0 ? "met" : "NOT met",
                show(loadRatio).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == kRunFlag) {
        // WAY MODEL DECISIONS, or side-by-side FIRST MODEL DECISIONS
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        if (argc == 6 && std::string(argv[2]) == kSideBySide)
            return runSideBySide(argv[3], argv[4], std::max(1, std::atoi(argv[5])));
        if (argc == 5) return runOneWay(way(argv[2]), argv[3], std::max(1, std::atoi(argv[4])));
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
    Results results;
    const std::string name = "model_memory/" + dimensions().label;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&](benchmark::State& state) { runIterations(state, results, model, decisions); })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    summarise(results, model, decisions, loadAtStart);
    benchmark::Shutdown();
    return 0;
}
