// Extraction throughput over a corpus of realistic messages, next to GMime's bare parse of the same
// bytes (the reference). Prints one summary line per corpus: extraction time / parse time.
#include "triage/text/EmailText.h"
#include "triage/text/HeaderSignals.h"
#include "triage/text/HtmlText.h"
#include "SampleMessages.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vt::samples;

// The golden fixture messages by name, each on its own as well as all together.
const std::map<std::string, std::string>& fixtureFiles() {
    // The map is built on the first call and never freed, so references into it stay valid until
    // the process ends, even during static destruction.
    static const auto* files = [] {
        auto* out = new std::map<std::string, std::string>;
        // Directory order is unspecified, but the map sorts by file stem, so fixtures come out in
        // the same order on each run. A missing directory makes the iterator throw.
        for (const auto& entry : fs::directory_iterator(VT_TRIAGE_MESSAGES_DIR)) {
            if (entry.path().extension() != ".eml") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            (*out)[entry.path().stem().string()] = s.str();
        }
        return out;
    }();
    return *files;
}

// Copies the messages in name order and drops the names; with no fixtures the corpus is simply
// empty.
std::vector<std::string> fixtureMessages() {
    std::vector<std::string> out;
    for (const auto& [name, message] : fixtureFiles()) out.push_back(message);
    return out;
}

// The keys do double duty: main appends them to the benchmark names, and the benchmarks look their
// messages up by them with at(), which throws on an unknown key.
const std::map<std::string, std::vector<std::string>>& corpora() {
    static const auto* c = new std::map<std::string, std::vector<std::string>>{
        {"newsletter_alternative_75k", {alternativeNewsletter(75 * 1024)}},
        {"newsletter_html_only_75k", {htmlOnlyNewsletter(75 * 1024)}},
        {"builder_html_only_75k", {builderHtmlOnlyNewsletter(75 * 1024)}},
        {"receipt_with_attachment", {receiptWithAttachment()}},
        {"personal", {personalMessage()}},
        {"fixtures", fixtureMessages()},
    };
    return *c;
}

// Size of one pass over a corpus, which is what a single benchmark iteration processes.
std::size_t totalBytes(const std::vector<std::string>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.size();
    return n;
}

void BM_GMimeParse(benchmark::State& state, const std::string& corpus) {
    // Runs before the timed loop, so GMime's setup stays out of the reference time.
    g_mime_init();
    const auto& messages = corpora().at(corpus);
    for (auto _ : state) {
        for (const auto& m : messages) {
            // The memory stream takes its own copy of the bytes, so that copy counts towards the
            // parse time.
            GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
            benchmark::DoNotOptimize(message);
            // The parser may return null for input it can't make a message of, and g_object_unref
            // must not be given null.
            if (message) g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    // Read after the loop, when iterations() is final. Messages of 1000 and 500 bytes over 10
    // iterations give 15000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(messages)));
}

// What the triage does with one message before it asks the decision maker.
void extractAll(const std::string& m) {
    auto subject = vt::headerValue("Subject", m);
    auto from = vt::headerValue("From", m);
    // A message without a Subject is normalized as an empty string, so this step runs either way.
    benchmark::DoNotOptimize(vt::normalizedSubject(subject.value_or("")));
    benchmark::DoNotOptimize(from);
    benchmark::DoNotOptimize(vt::signalsLine(vt::detectHeaderSignals(m)));
    benchmark::DoNotOptimize(vt::plainBodyText(m));
}

template <class F>
void runOver(benchmark::State& state, const std::string& corpus, F f) {
    // The lookup stays outside the timed loop, so only the calls to f and the walk over the
    // messages are measured.
    const auto& messages = corpora().at(corpus);
    for (auto _ : state)
        for (const auto& m : messages) f(m);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(messages)));
}

void BM_Extraction(benchmark::State& state, const std::string& corpus) { runOver(state, corpus, extractAll); }
// Six lookups per message, where extractAll makes two, so this figure is not the header share of
// BM_Extraction.
void BM_HeaderValues(benchmark::State& state, const std::string& corpus) {
    runOver(state, corpus, [](const std::string& m) {
        for (const char* name : {"Subject", "From", "Date", "Message-ID", "To", "Cc"})
            benchmark::DoNotOptimize(vt::headerValue(name, m));
    });
}
void BM_Signals(benchmark::State& state, const std::string& corpus) {
    runOver(state, corpus, [](const std::string& m) { benchmark::DoNotOptimize(vt::signalsLine(vt::detectHeaderSignals(m))); });
}
void BM_BodyText(benchmark::State& state, const std::string& corpus) {
    runOver(state, corpus, [](const std::string& m) { benchmark::DoNotOptimize(vt::extractBodyText(m)); });
}

// HTML to text on a newsletter's HTML, as an HTML-only message's body reaches it; next to it, the
// visible text of gumbo's parse of the whole document, which htmlToText avoids.
const std::string& html(int kind) {
    // The first call builds both documents, whichever kind it asks for; kind 0 is the plain one
    // and any other value the builder one.
    static const std::string plain = newsletterHtml(75 * 1024);
    static const std::string builder = builderNewsletterHtml(75 * 1024);
    return kind == 0 ? plain : builder;
}
// Call it after the timed loop, since the byte count depends on the final number of iterations.
void setHtmlLabel(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "newsletter" : "builder");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html(static_cast<int>(state.range(0))).size()));
}
void BM_HtmlToText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vt::htmlToText(html(static_cast<int>(state.range(0)))));
    setHtmlLabel(state);
}
void BM_WholeDocumentVisibleText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vt::wholeDocumentVisibleText(html(static_cast<int>(state.range(0)))));
    setHtmlLabel(state);
}
// Arguments 0 and 1 are the two kinds html() knows, so each function runs once per document.
BENCHMARK(BM_HtmlToText)->DenseRange(0, 1);
BENCHMARK(BM_WholeDocumentVisibleText)->DenseRange(0, 1);

// Collects the mean time per iteration of every run, to print each corpus's ratio at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // The base call keeps the usual console table. Accumulated time covers all iterations, so 2 s
    // over 400 iterations is stored as 0.005 s. Runs with no iterations are left out, which also
    // avoids dividing by zero, and a later run of the same name replaces the earlier figure.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.iterations > 0) seconds[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    }
    // Keyed by full benchmark name, which must match the strings main builds for its lookups.
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, messages] : corpora()) {
        (void)messages;
        benchmark::RegisterBenchmark(("BM_GMimeParse/" + name).c_str(), BM_GMimeParse, name);
        benchmark::RegisterBenchmark(("BM_Extraction/" + name).c_str(), BM_Extraction, name);
        benchmark::RegisterBenchmark(("BM_HeaderValues/" + name).c_str(), BM_HeaderValues, name);
        benchmark::RegisterBenchmark(("BM_Signals/" + name).c_str(), BM_Signals, name);
        benchmark::RegisterBenchmark(("BM_BodyText/" + name).c_str(), BM_BodyText, name);
    }
    // Each lambda owns a copy of its message. These runs appear in the console table but get no
    // ratio, because the summary goes through corpora() only.
    for (const auto& [name, message] : fixtureFiles()) {
        benchmark::RegisterBenchmark(("BM_Extraction/fixture/" + name).c_str(), [m = message](benchmark::State& state) {
            for (auto _ : state) extractAll(m);
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
        });
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, messages] : corpora()) {
        const auto parse = reporter.seconds.find("BM_GMimeParse/" + name);
        const auto all = reporter.seconds.find("BM_Extraction/" + name);
        // A benchmark filter can leave either half of the pair unrun; that corpus then gets no
        // line.
        if (parse == reporter.seconds.end() || all == reporter.seconds.end() || parse->second <= 0) continue;
        // With a parse of 2 ms and an extraction of 5 ms the ratio is 2.50. The target is only
        // printed: a higher ratio does not change the exit code.
        std::printf("extraction_vs_parse corpus=%s bytes=%zu ratio=%.2f (target <= 3.00)\n", name.c_str(),
                    totalBytes(messages), all->second / parse->second);
    }
    benchmark::Shutdown();
    return 0;
}
