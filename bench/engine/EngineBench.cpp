// The triage engine on a loopback Dovecot with an instant decision maker:
//  - catch-up of 500 messages through the agent, in messages per second and the CPU time the
//    engine's threads spent on it, with the time split between fetching (summaries and raw
//    messages), extraction, the log write and the move, each part measured on its own over the
//    same 500 messages; the reference is the bare library fetch of the same messages;
//  - the CPU time the engine spends while two accounts idle (VT_BENCH_IDLE_SECONDS, default 60),
//    next to the reference: the same process sleeping for the same time.
#include "BenchEnvironment.h"
#include "MemoryKeychain.h"

#include "accounts/AccountManager.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/TestSupport.h"
#include "mail/MailServerSession.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "records/AnalyticsManager.h"
#include "records/EvalDatasetCollector.h"
#include "records/ProcessingLogManager.h"
#include "triage/text/EmailText.h"
#include "triage/EmailTriageAgent.h"
#include "triage/text/HeaderSignals.h"
#include "triage/IMAPClient.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace vt;
using Clock = std::chrono::steady_clock;
constexpr int kMessages = 500;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class InstantDecisions final : public TriageDecisionMaker {
public:
    TriageDecision decide(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&, std::stop_token) override {
        TriageDecision d;
        d.emailType = "newsletter";
        d.reasoning = "Promotional newsletter.";
        d.shouldArchive = true;
        d.decisionSource = "llama_pipeline";
        return d;
    }
};

std::string newsletter(int n) {
    std::string body = "<html><body><h1>Offer " + std::to_string(n) + "</h1>";
    for (int i = 0; i < 30; ++i)
        body += "<p>Spring sale: 20% off everything at caf&eacute; Str&ouml;m, visit "
                "https://shop.example/track/u?id=" + std::to_string(n) + "&amp;x=" + std::to_string(i) + "</p>";
    body += "</body></html>";
    std::string m = test::DovecotServer::makeMessage("Weekly digest #" + std::to_string(n), body,
                                                     "Shop <news@shop.example>");
    return "List-Unsubscribe: <https://shop.example/unsubscribe>\r\nPrecedence: bulk\r\n" + m;
}

struct World {
    test::DovecotServer server;
    test::ScopedEnv trust{"SSL_CERT_FILE", server.caCert().string()};
    test::TempDir dir{"bench"};
    Defaults& defaults = Defaults::forFile(dir / "defaults.json");
    AccountManager accounts{&defaults, std::make_shared<bench::MemoryKeychain>()};
    std::shared_ptr<ProcessingLogManager> log = std::make_shared<ProcessingLogManager>();
    LoopMainThread mainThread;
    std::unique_ptr<AnalyticsManager> analytics;
    EvalDatasetCollector collector;

    World() {
        AnalyticsManager::Options options;
        options.defaults = &defaults;
        analytics = std::make_unique<AnalyticsManager>(options);
    }
    void clearLog() {
        if (auto folder = log->logDirectoryURL()) std::filesystem::remove(*folder / ProcessingLogManager::kFileName);
    }
    EmailAccount addAccount(const std::string& user, const std::string& password, std::optional<std::uint32_t> last) {
        EmailAccount a;
        a.id = UUID::random();
        a.email = user + "@example.test";
        a.imapHost = "127.0.0.1";
        a.imapPort = server.port();
        a.lastProcessedUID = last;
        accounts.addAccount(a, IMAPCredentials::password(user, password));
        return a;
    }
    std::unique_ptr<EmailTriageAgent> agent() {
        EmailTriageAgent::Options options;
        options.mainThread = &mainThread;
        options.analytics = analytics.get();
        options.evalCollector = &collector;
        options.defaults = &defaults;
        return std::make_unique<EmailTriageAgent>(
            accounts, std::make_shared<InstantDecisions>(), log, [] { return PromptInputs{"rules", "system"}; },
            [] {}, options);
    }
    void fill(const std::string& user) {
        for (int i = 1; i <= kMessages; ++i) server.deliver(user, "INBOX", newsletter(i));
    }
};

std::unique_ptr<World> world;

// The whole catch-up through the agent: start monitoring with 500 messages behind the mark.
void BM_CatchUp500ThroughAgent(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        world.reset();  // its trust setting is restored before the next one is made
        world = std::make_unique<World>();
        world->clearLog();
        world->fill("alice");
        auto account = world->addAccount("alice", "alicepw", 1);
        auto agent = world->agent();
        state.ResumeTiming();

        auto started = Clock::now();
        const double cpuStarted = processCpuSeconds();
        agent->startMonitoring(account.id);
        int connected = 0;
        while (connected < 2) {
            auto e = agent->events()->pop();
            if (e && e->is<TriageEvent::Connected>()) ++connected;
        }
        double elapsed = seconds(Clock::now() - started);
        const double cpu = processCpuSeconds() - cpuStarted;

        state.PauseTiming();
        state.counters["messages"] = static_cast<double>(world->log->getAllEntries().size());
        state.counters["messages_per_s"] = kMessages / elapsed;
        // Every thread of the engine (the server's processes are not counted): unlike the wall
        // time, hardly moved by other load on the machine.
        state.counters["engine_cpu_s"] = cpu;
        state.counters["archived"] = static_cast<double>(world->server.messages("alice", "Archive").size());
        agent.reset();
        state.ResumeTiming();
    }
}

// The same work split into its parts, each over the same 500 messages, and the reference: the
// bare library fetch of the same 500 summaries and raw messages.
void BM_CatchUp500Parts(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        world.reset();  // its trust setting is restored before the next one is made
        world = std::make_unique<World>();
        world->clearLog();
        world->fill("alice");
        state.ResumeTiming();

        IMAPClient client("127.0.0.1", world->server.port());
        client.connect(IMAPCredentials::password("alice", "alicepw"));
        client.selectMailbox("INBOX");

        auto t0 = Clock::now();
        auto summaries = client.fetchMessageSummaries(1, kMessages, 10);
        std::vector<std::string> raws;
        for (auto& s : summaries) raws.push_back(client.fetchRawMessage(*s.uid));
        auto t1 = Clock::now();
        std::size_t characters = 0;
        for (auto& raw : raws) {
            std::string body = plainBodyText(raw);
            auto signals = signalsLine(detectHeaderSignals(raw));
            characters += body.size() + (signals ? signals->size() : 0);
        }
        auto t2 = Clock::now();
        for (std::size_t i = 0; i < summaries.size(); ++i) {
            world->log->addEntry(ProcessingLogEntry::make(UUID::random(), Date::now(), summaries[i].date,
                                                          *summaries[i].from, {}, *summaries[i].subject,
                                                          plainBodyText(raws[i]), true,
                                                          "Promotional newsletter.", false, std::nullopt,
                                                          summaries[i].messageId, "llama_pipeline", std::nullopt,
                                                          std::nullopt));
        }
        auto t3 = Clock::now();
        for (auto& s : summaries) client.moveToArchive(*s.uid);
        auto t4 = Clock::now();
        client.disconnect();

        MailServerSession session("127.0.0.1", world->server.port());
        session.connect();
        session.login("alice", "alicepw");
        session.select("Archive");
        auto r0 = Clock::now();
        std::size_t bytes = 0;
        for (std::uint32_t a = 1; a <= kMessages; a += 10) {
            auto part = session.fetchMessageSummaries(UidRange{a, a + 9});
            for (auto& s : part) bytes += session.fetchRawMessage(*s.uid).size();
        }
        auto r1 = Clock::now();
        session.logout();

        state.counters["fetch_s"] = seconds(t1 - t0);
        state.counters["extract_s"] = seconds(t2 - t1);
        state.counters["log_write_s"] = seconds(t3 - t2);
        state.counters["move_s"] = seconds(t4 - t3);
        state.counters["sum_s"] = seconds(t4 - t0);
        state.counters["reference_library_fetch_s"] = seconds(r1 - r0);
        state.counters["chars"] = static_cast<double>(characters);
        state.counters["bytes"] = static_cast<double>(bytes);
    }
}

double idleSeconds() {
    if (const char* env = std::getenv("VT_BENCH_IDLE_SECONDS"); env && *env) return std::atof(env);
    return 60;
}

// Two accounts under IDLE for the idle time: the engine should spend next to nothing (no
// polling). The process CPU time also counts the library's IDLE threads and the main loop.
void BM_TwoAccountsIdle(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        world.reset();  // its trust setting is restored before the next one is made
        world = std::make_unique<World>();
        auto alice = world->addAccount("alice", "alicepw", std::nullopt);
        auto bob = world->addAccount("bob", "bobpw", std::nullopt);
        auto agent = world->agent();
        agent->startMonitoring(alice.id);
        agent->startMonitoring(bob.id);
        int connected = 0;
        while (connected < 4) {
            auto e = agent->events()->pop();
            if (e && e->is<TriageEvent::Connected>()) ++connected;
        }
        state.ResumeTiming();

        double cpu0 = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds()));
        double cpu1 = processCpuSeconds();

        state.PauseTiming();
        state.counters["idle_s"] = idleSeconds();
        state.counters["engine_cpu_ms"] = (cpu1 - cpu0) * 1000;
        agent.reset();
        world.reset();
        double ref0 = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds()));
        state.counters["reference_sleep_cpu_ms"] = (processCpuSeconds() - ref0) * 1000;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_CatchUp500ThroughAgent)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CatchUp500Parts)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TwoAccountsIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    vt::bench::prepareBenchEnvironment();
    vt::setLogSink([](const std::string&) {});  // per-message log lines would dominate the figures
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world.reset();
    std::filesystem::remove_all(std::getenv("VELLUMTIDE_TEST_ROOT"));
    return 0;
}
