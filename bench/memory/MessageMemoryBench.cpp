// What deciding one large message costs in resident memory: the peak above the resting figure,
// per byte of the message, for the shapes a sender can mail through any ordinary server:
//   plain_25MiB        a 25 MiB text/plain message
//   html_25MiB         a 25 MiB text/html message
//   attachment_25MiB   a short text/plain part and a 25 MiB base64 attachment
//   plain_100MiB       a 100 MiB text/plain message
//   latin1_25MiB       a 25 MiB text/plain message in ISO 8859-1, so that its bytes are no UTF-8
//   html_markup_25MiB  a 25 MiB text/html message of short paragraphs, mostly markup: little text
//                      per byte, so that the start of the document shows little of its text
//   rfc822_25MiB       a message whose body is a forwarded 25 MiB message (message/rfc822) in UTF-8
//   rfc822_latin1_25MiB  the same with the forwarded message in ISO 8859-1
// Each message lies in the INBOX of a loopback Dovecot. Each is decided in a process of its own,
// through the whole road of the application: the library's raw fetch, extraction and header
// signals, the llama decision maker over a tiny scripted model (the real tokenizer, the body
// ladder), the archive move and the log entry. The process first decides a small message, so
// that the model, the caches and the allocator's arenas are in place; the resting figure is the
// resident memory (VmRSS) after that, the peak the high-water mark (VmHWM, reset through
// /proc/self/clear_refs) while the large one is decided.
//
// Figures: message_bytes, rest_bytes, peak_above_rest_bytes, peak_per_byte (the target: at most 4)
// and body_bytes (the body its log entry keeps). VT_BENCH_SHAPES (comma-separated names) picks
// shapes; all by default.
#include "BenchEnvironment.h"
#include "MemoryKeychain.h"

#include "accounts/AccountManager.h"
#include "decision/LlamaDecisionMaker.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/TestSupport.h"
#include "fixtures/gguf/TinyModels.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "records/AnalyticsManager.h"
#include "records/EvalDatasetCollector.h"
#include "records/ProcessingLogManager.h"
#include "triage/EmailTriageAgent.h"
#include "triage/IMAPClient.h"

#include "llama.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vt;
namespace fs = std::filesystem;

constexpr const char* kRunFlag = "--message-memory-run";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kAnswer =
    "{\"emailDescription\": \"a bulk report\", \"isPersonal\": false, \"isTimeSensitive\": false, "
    "\"matchedKeepRule\": \"\", \"matchedArchiveRule\": \"newsletters\", \"shouldArchive\": true, "
    "\"reasoning\": \"Bulk mail.\"}";

struct Shape {
    const char* name;
    std::function<std::string()> make;
};

std::string headers(const std::string& subject, const std::string& contentType) {
    return "From: Reports <reports@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subject +
           "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n";
}

std::string plain(std::size_t size) {
    std::string m = headers("Weekly report", "text/plain; charset=utf-8") + "\r\n";
    m.reserve(size + 256);
    for (int line = 1; m.size() < size; ++line)
        m += "Line " + std::to_string(line) + " of the weekly report: figures, notes and a link to https://example.com/item/" +
             std::to_string(line) + "\r\n";
    return m;
}

std::string latin1(std::size_t size) {
    std::string m = headers("Rapport hebdomadaire", "text/plain; charset=iso-8859-1") +
                    "Content-Transfer-Encoding: 8bit\r\n\r\n";
    m.reserve(size + 256);
    for (int line = 1; m.size() < size; ++line)
        m += "Ligne " + std::to_string(line) + " du rapport : chiffres, \xE9t\xE9, caf\xE9s et cr\xE8mes \xE0 " +
             std::to_string(line) + " \x80\r\n";
    return m;
}

std::string html(std::size_t size) {
    std::string m = headers("Spring sale", "text/html; charset=utf-8") + "\r\n<html><body>\r\n";
    m.reserve(size + 256);
    for (int p = 1; m.size() < size; ++p)
        m += "<p>Offer " + std::to_string(p) + ": <b>spring sale</b> on <a href=\"https://shop.example/item/" +
             std::to_string(p) + "\">item " + std::to_string(p) + "</a>, free shipping.</p>\r\n";
    m += "</body></html>\r\n";
    return m;
}

std::string htmlMarkup(std::size_t size) {
    std::string m = headers("Your picks", "text/html; charset=utf-8") + "\r\n<html><body>\r\n";
    m.reserve(size + 256);
    while (m.size() < size) m += "<p>word <b>bold</b> <a href=\"https://x.test/\">link</a></p>\r\n";
    m += "</body></html>\r\n";
    return m;
}

// A message that forwards another as its whole body; the forwarded one is text/plain in `charset`.
std::string forwarded(std::size_t size, bool latin1) {
    std::string m = headers("Fwd: Rapport hebdomadaire", "message/rfc822") +
                    "\r\nFrom: Bob <bob@example.test>\r\nTo: Reports <reports@example.test>\r\nSubject: Rapport hebdomadaire"
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=" +
                    (latin1 ? "iso-8859-1" : "utf-8") + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m.reserve(size + 256);
    const std::string words = latin1 ? "chiffres, \xE9t\xE9, caf\xE9s et cr\xE8mes \xE0 " : "chiffres, \u00e9t\u00e9, caf\u00e9s et cr\u00e8mes \u00e0 ";
    for (int line = 1; m.size() < size; ++line) m += "Ligne " + std::to_string(line) + " du rapport : " + words + std::to_string(line) + "\r\n";
    return m;
}

std::string attachment(std::size_t size) {
    std::string m = headers("The files", "multipart/mixed; boundary=\"b1\"") +
                    "\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello Alice, the files are attached.\r\n"
                    "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
    m.reserve(size + 256);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t x = 12345;
    while (m.size() < size) {
        for (int i = 0; i < 76; ++i) {
            x = x * 1103515245 + 12345;
            m += kAlphabet[(x >> 16) & 63];
        }
        m += "\r\n";
    }
    m += "--b1--\r\n";
    return m;
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"plain_25MiB", [] { return plain(25 * kMiB); }},
        {"html_25MiB", [] { return html(25 * kMiB); }},
        {"attachment_25MiB", [] { return attachment(25 * kMiB); }},
        {"plain_100MiB", [] { return plain(100 * kMiB); }},
        {"latin1_25MiB", [] { return latin1(25 * kMiB); }},
        {"html_markup_25MiB", [] { return htmlMarkup(25 * kMiB); }},
        {"rfc822_25MiB", [] { return forwarded(25 * kMiB, false); }},
        {"rfc822_latin1_25MiB", [] { return forwarded(25 * kMiB, true); }},
    };
    return all;
}

bool wanted(const std::string& name) {
    const char* list = std::getenv("VT_BENCH_SHAPES");
    if (!list || !*list) return true;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (item == name) return true;
    return false;
}

// "VmRSS" or "VmHWM" of this process, in bytes.
double statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(key)) continue;
        std::istringstream in(line.substr(line.find(':') + 1));
        double kb = 0;
        in >> kb;
        return kb * 1024;
    }
    return 0;
}

void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The Message-ID a shape's message is delivered with.
std::string messageIdOf(const std::string& shape) { return "<" + shape + "@memory.example.test>"; }
constexpr const char* kWarmUpId = "<warm-up@memory.example.test>";

// In a process of its own: decides the warm-up message, then the one of `shape`, and prints the
// figures as one JSON line.
int runOne(std::uint16_t port, const std::string& shape, const std::string& model) {
    setLogSink([](const std::string&) {});
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const fs::path root = std::getenv("VELLUMTIDE_TEST_ROOT");
    Defaults& defaults = Defaults::forFile(root / "defaults.json");
    AccountManager accounts(&defaults, std::make_shared<bench::MemoryKeychain>());
    auto log = std::make_shared<ProcessingLogManager>();
    LoopMainThread mainThread;
    AnalyticsManager::Options analyticsOptions;
    analyticsOptions.defaults = &defaults;
    AnalyticsManager analytics(analyticsOptions);
    EvalDatasetCollector collector;
    EmailTriageAgent::Options options;
    options.mainThread = &mainThread;
    options.analytics = &analytics;
    options.evalCollector = &collector;
    options.defaults = &defaults;
    EmailTriageAgent agent(accounts, std::make_shared<LlamaDecisionMaker>(model, LlamaPromptMode::pipeline), log,
                           [] { return PromptInputs{"Archive newsletters, reports and promotions.", "You sort e-mail."}; },
                           [] {}, options);
    const UUID account = UUID::random();

    IMAPClient client("127.0.0.1", port);
    client.connect(IMAPCredentials::password("alice", "alicepw"));
    client.selectMailbox("INBOX");
    std::optional<MessageSummary> warmUp, target;
    for (auto& summary : client.fetchMessageSummaries(1, 100, 10)) {
        if (summary.messageId == kWarmUpId) warmUp = summary;
        if (summary.messageId == messageIdOf(shape)) target = summary;
    }
    if (!warmUp || !target) {
        std::fprintf(stderr, "no message %s in the inbox\n", messageIdOf(shape).c_str());
        return 3;
    }
    agent.processEmail(account, client, *warmUp);

    malloc_trim(0);
    const double rest = statusBytes("VmRSS:");
    resetPeak();
    agent.processEmail(account, client, *target);
    const double peak = statusBytes("VmHWM:");
    client.disconnect();

    nlohmann::json out = {{"rest", rest}, {"peak", peak}};
    for (const auto& entry : log->getAllEntries()) {
        if (entry.messageId != target->messageId) continue;
        out["body_bytes"] = entry.body.size();
        out["failed"] = entry.errorOccurred;
        out["error"] = entry.errorMessage.value_or("");
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

struct World {
    test::DovecotServer server;
    test::ScopedEnv trust{"SSL_CERT_FILE", server.caCert().string()};
    fs::path model = fs::path(std::getenv("VELLUMTIDE_TEST_ROOT")) / "scripted.gguf";
    std::map<std::string, std::size_t> bytes;  // of each shape's message

    World() {
        test::gguf::writeScriptedModel(model, test::gguf::answerScript(kAnswer));
        for (const auto& shape : shapes()) {
            if (!wanted(shape.name)) continue;
            const std::string message = "Message-ID: " + messageIdOf(shape.name) + "\r\n" + shape.make();
            server.deliver("alice", "INBOX", message);
            bytes[shape.name] = message.size();
        }
    }
    // A fresh warm-up message and an empty log for the next run (the last one archived its own).
    void prepareRun() {
        fs::remove(fs::path(std::getenv("XDG_DATA_HOME")) / "vellumtide" / ProcessingLogManager::kFileName);
        server.deliver("alice", "INBOX", "Message-ID: " + std::string(kWarmUpId) + "\r\n" +
                                             headers("Warm-up", "text/plain; charset=utf-8") + "\r\nA short note to start with.\r\n");
    }
};

std::unique_ptr<World> world;

void BM_DecideOneMessage(benchmark::State& state, const std::string& shape) {
    for (auto _ : state) {
        const std::size_t bytes = world->bytes.at(shape);
        world->prepareRun();
        test::Subprocess::Options options;
        options.stderrFile = fs::path(std::getenv("VELLUMTIDE_TEST_ROOT")) / (shape + ".stderr");
        const auto run = test::runCommand({"/proc/self/exe", kRunFlag, std::to_string(world->server.port()), shape,
                                           world->model.string()},
                                          options, std::chrono::minutes(30));
        nlohmann::json figures;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);)
            if (auto j = nlohmann::json::parse(line, nullptr, false); j.is_object()) figures = j;
        if (run.exitCode != 0 || figures.is_null()) {
            std::ifstream err(*options.stderrFile);
            std::string why((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
            state.SkipWithError(("the run exited with " + std::to_string(run.exitCode) + ": " + why).c_str());
            return;
        }
        const double rest = figures["rest"].get<double>();
        const double above = figures["peak"].get<double>() - rest;
        state.counters["message_bytes"] = static_cast<double>(bytes);
        state.counters["rest_bytes"] = rest;
        state.counters["peak_above_rest_bytes"] = above;
        state.counters["peak_per_byte"] = above / static_cast<double>(bytes);
        state.counters["body_bytes"] = figures.value("body_bytes", -1.0);
        state.counters["failed"] = figures.value("failed", true) ? 1 : 0;
        if (figures.value("failed", true)) std::fprintf(stderr, "%s: %s\n", shape.c_str(), figures.value("error", std::string("no entry")).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == kRunFlag)
        return runOne(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
    vt::bench::prepareBenchEnvironment();
    setLogSink([](const std::string&) {});
    benchmark::Initialize(&argc, argv);
    world = std::make_unique<World>();
    for (const auto& shape : shapes())
        if (wanted(shape.name))
            benchmark::RegisterBenchmark(("decide_one_message/" + std::string(shape.name)).c_str(),
                                         [name = std::string(shape.name)](benchmark::State& s) { BM_DecideOneMessage(s, name); })
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world.reset();
    fs::remove_all(std::getenv("VELLUMTIDE_TEST_ROOT"));
    return 0;
}
