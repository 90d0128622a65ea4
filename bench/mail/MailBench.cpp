// The triage road's IMAP sequence against the loopback Dovecot, for 500 messages of realistic
// size: summaries in batches of 10, then each message's raw fetch and its move to Archive. The
// same sequence through Python's imaplib, in the same run on the same server, is the reference.
// Round trips are counted from Dovecot's raw log of what each client sent.
#include "mail/MailServerSession.h"

#include "fixtures/DovecotServer.h"
#include "fixtures/TestSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

using vt::test::DovecotServer;
constexpr std::uint32_t kMessages = 500;

// Messages of the sizes a newsletter-heavy inbox holds: plain text of 2-8 KB, and about every
// third one an HTML alternative of 10-40 KB.
std::string realisticMessage(std::mt19937& rng, std::uint32_t n) {
    static const char* words[] = {"update", "weekly", "offer", "account", "meeting", "invoice", "the", "and",
                                  "project", "news", "delivery", "your", "order", "review", "team", "report"};
    auto text = [&](std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) {
            out += words[rng() % 16];
            out += (rng() % 12 == 0) ? "\r\n" : " ";
        }
        return out;
    };
    std::string body;
    std::string type;
    if (n % 3 == 0) {
        type = "multipart/alternative; boundary=\"b" + std::to_string(n) + "\"";
        body = "--b" + std::to_string(n) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text(2000 + rng() % 6000) +
               "\r\n--b" + std::to_string(n) + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" +
               text(10000 + rng() % 30000) + "</p></body></html>\r\n--b" + std::to_string(n) + "--";
    } else {
        type = "text/plain; charset=utf-8";
        body = text(2000 + rng() % 6000);
    }
    std::string m = DovecotServer::makeMessage("Message " + std::to_string(n) + " " + text(40), "", "News <news@example.com>");
    auto cut = m.find("Content-Type:");
    m = m.substr(0, cut) + "Content-Type: " + type + "\r\n\r\n" + body + "\r\n";
    return m;
}

std::size_t commandsSent(const DovecotServer& server, const std::string& user) {
    std::size_t n = 0;
    for (const auto& line : server.clientLines(user))
        if (!line.empty() && line != "DONE") ++n;  // every tagged command waits for its reply
    return n;
}

void ImapTriageSequence(benchmark::State& state) {
    DovecotServer::Options options;
    options.rawlog = true;
    options.extraUsers = {{"cpp", "cpppw"}, {"python", "pythonpw"}};
    DovecotServer server(options);
    std::mt19937 rng(42);
    for (std::uint32_t i = 1; i <= kMessages; ++i) {
        std::string m = realisticMessage(rng, i);
        server.deliver("cpp", "INBOX", m);
        server.deliver("python", "INBOX", m);
    }
    vt::test::ScopedEnv trust("SSL_CERT_FILE", server.caCert().string());

    double cppSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        vt::MailServerSession session("127.0.0.1", server.port());
        session.connect();
        session.login("cpp", "cpppw");
        session.select("INBOX");
        std::size_t bytes = 0;
        for (std::uint32_t a = 1; a <= kMessages; a += 10) {
            std::uint32_t b = std::min(a + 9, kMessages);
            auto summaries = session.fetchMessageSummaries({a, b});
            for (const auto& s : summaries) {
                bytes += session.fetchRawMessage(*s.uid).size();
                session.move(*s.uid, "Archive");
            }
        }
        session.logout();
        cppSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(cppSeconds);
        benchmark::DoNotOptimize(bytes);
    }
    auto python = vt::test::runCommand({"/usr/bin/python3", std::string(VT_MAIL_BENCH_DIR) + "/imaplib_reference.py",
                                        std::to_string(server.port()), server.caCert().string(), "python", "pythonpw",
                                        "1", std::to_string(kMessages)},
                                       {}, std::chrono::minutes(5));
    if (python.exitCode != 0) {
        state.SkipWithError("the imaplib reference failed");
        return;
    }
    double pySeconds = std::stod(python.output);
    state.counters["messages"] = kMessages;
    state.counters["msgs_per_s"] = kMessages / cppSeconds;
    state.counters["round_trips_per_msg"] = static_cast<double>(commandsSent(server, "cpp")) / kMessages;
    state.counters["ref_imaplib_msgs_per_s"] = kMessages / pySeconds;
    state.counters["ref_imaplib_round_trips_per_msg"] = static_cast<double>(commandsSent(server, "python")) / kMessages;
}
BENCHMARK(ImapTriageSequence)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The fixtures keep their folders below a root of the run's own, reachable by Dovecot's users.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 2;
    ::chmod(pattern.c_str(), 0755);
    ::setenv("VELLUMTIDE_TEST_ROOT", pattern.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return 0;
}
