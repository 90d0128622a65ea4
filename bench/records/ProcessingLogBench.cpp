// The cost of one addition to a full processing log (500 entries with 6000-character bodies),
// which prunes, encodes and atomically rewrites the whole file (the manager reads it only when
// someone else changed it), next to the reference: atomically writing and syncing the same
// bytes. The known-Message-ID look-up the engine makes for every new message is measured on a
// file the manager wrote itself and on one another manager has just replaced. The parts (decode,
// encode) are measured on their own so that the share of the JSON coding can be read off.
#include "platform/FileIO.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "records/ProcessingLog.h"
#include "records/ProcessingLogManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace vt;

constexpr int kEntries = 500;
constexpr std::size_t kBodyCharacters = 6000;

std::string body(int n) {
    // Mail-like text: mostly ASCII, line breaks, quotes and some non-ASCII letters to escape.
    static const std::string pattern =
        "Dear customer,\n\"Spring sale\" \xE2\x80\x94 20% off everything at caf\xC3\xA9 Str\xC3\xB6m. "
        "Visit https://shop.example/u?id=1&x=2\tand reply.\r\n";
    std::string out = std::to_string(n) + " ";
    while (out.size() < kBodyCharacters) out += pattern;
    out.resize(kBodyCharacters);
    return out;
}

ProcessingLogEntry entry(int n, Date timestamp) {
    return ProcessingLogEntry::make(UUID::random(), timestamp, timestamp.addingTimeInterval(-300),
                                    "Shop <news" + std::to_string(n) + "@shop.example>",
                                    EmailRecipients{{"alice@example.org"}, {"team@example.org"}, {}},
                                    "Weekly digest #" + std::to_string(n), body(n), n % 3 != 0,
                                    "Promotional newsletter; archived per the user's rules.", false, std::nullopt,
                                    "<digest-" + std::to_string(n) + "@shop.example>", "llama_pipeline", 80,
                                    std::nullopt);
}

ProcessingLog fullLog() {
    ProcessingLog log;
    Date now = Date::now();
    for (int i = 0; i < kEntries; ++i) log.entries.push_back(entry(i, now.addingTimeInterval(-60.0 * i)));
    return log;
}

std::filesystem::path logFile() { return *sharedContainerDirectory() / "processing-log.json"; }

void setFigures(benchmark::State& state, std::size_t bytes) {
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_AddEntryToFullLog(benchmark::State& state) {
    writeFileAtomically(logFile(), fullLog().encoded());
    ProcessingLogManager manager;
    int n = kEntries;
    for (auto _ : state) manager.addEntry(entry(n++, Date::now()));
    setFigures(state, std::filesystem::file_size(logFile()));
}

void BM_LookUpInFullLogItWrote(benchmark::State& state) {
    writeFileAtomically(logFile(), fullLog().encoded());
    ProcessingLogManager manager;
    manager.addEntry(entry(kEntries, Date::now()));
    for (auto _ : state) benchmark::DoNotOptimize(manager.containsEntry("<absent@shop.example>"));
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(logFile()));
}

void BM_LookUpInFullLogAnotherReplaced(benchmark::State& state) {
    const std::string bytes = fullLog().encoded();
    ProcessingLogManager manager;
    for (auto _ : state) {
        state.PauseTiming();
        writeFileAtomically(logFile(), bytes);
        state.ResumeTiming();
        benchmark::DoNotOptimize(manager.containsEntry("<absent@shop.example>"));
    }
    setFigures(state, bytes.size());
}

void BM_Reference_WriteAndSyncSameBytes(benchmark::State& state) {
    std::string bytes = fullLog().encoded();
    auto path = logFile().parent_path() / "reference.json";
    for (auto _ : state) writeFileAtomically(path, bytes);
    setFigures(state, bytes.size());
}

void BM_DecodeFullLog(benchmark::State& state) {
    std::string bytes = fullLog().encoded();
    for (auto _ : state) benchmark::DoNotOptimize(ProcessingLog::decode(bytes));
    setFigures(state, bytes.size());
}

void BM_EncodeFullLog(benchmark::State& state) {
    ProcessingLog log = fullLog();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string bytes = log.encoded();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    setFigures(state, size);
}

BENCHMARK(BM_AddEntryToFullLog)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LookUpInFullLogItWrote)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookUpInFullLogAnotherReplaced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_WriteAndSyncSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeFullLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFullLog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A data folder of the benchmark's own; the log lines of each addition are not the subject.
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-records-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 2;
    ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    vt::setLogSink([](const std::string&) {});

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return 0;
}
