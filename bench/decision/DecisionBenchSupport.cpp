/*
 * Supplies what the decision benchmark measures with: the messages, the model files, one timed
 * decision, a way to run an outside program and the statistics. A message becomes a prompt through
 * promptOf; decide times a decision on it and copies the context's counters into a Run, whose
 * fields the caller then reduces with mean, stddev and median. The model functions build a file on
 * first use and return the kept one afterwards, under a name that depends on dimensions(). decide
 * leaves the context's cache as it finds it, so the caller must clear or fill the cache first to
 * get an uncached or a cached run.
 */
#include "DecisionBenchSupport.h"

#include "decision/LlamaDecisionMaker.h"
#include "decision/LlamaError.h"
#include "decision/LlamaPromptTexts.h"
#include "records/PromptStorageManager.h"

#include "llama.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; output() copies the list for the child it starts.
extern char** environ;

namespace vt::bench {

namespace {

// Cycles through the paragraphs until the text has at least `characters` bytes. A paragraph is
// never cut, so the result can run over: paragraphs of 100 and 50 bytes become 102 and 52 with
// their blank lines, and a request for 200 grows through 102 and 154 to 256. The list must not be
// empty, because the index is taken modulo its size.
std::string repeatParagraphs(const std::vector<std::string>& paragraphs, std::size_t characters) {
    std::string out;
    for (std::size_t i = 0; out.size() < characters; ++i) out += paragraphs[i % paragraphs.size()] + "\n\n";
    return out;
}

}  // namespace

// Bodies as the triage engine passes them: the signals line, a blank line, the extracted text.
std::vector<Message> corpus() {
    // The order matters to the benchmark: the random model runs the first two messages, and the
    // cached runs of a message follow the evaluation of the next one in this list, the last
    // wrapping round to the first.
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

// Both the script written into the format model and the yardstick of answersAsScripted. The model
// file is kept between runs, so a change here also needs a new version in prepareModel's file
// name; otherwise the old model goes on writing the old answer and the comparison is made with the
// new one.
const char* const kFormatAnswer =
    R"({"emailDescription": "a weekly newsletter with links to articles", "isPersonal": false, )"
    R"("isTimeSensitive": false, "matchedKeepRule": "", "matchedArchiveRule": "Newsletters and promotional content", )"
    R"("shouldArchive": true, "reasoning": "It is a newsletter, which the user archives."})";

// The environment is read at the first call and the result kept, so every model and label in a run
// agrees. Unset or empty means 0.5b; any other unknown value throws rather than measuring a size
// nobody asked for.
const Dimensions& dimensions() {
    static const Dimensions d = [] {
        const char* chosen = std::getenv("VT_BENCH_MODEL");
        if (chosen && std::string(chosen) == "3b") return Dimensions{"qwen2.5-3b", vt::test::gguf::kQwen25ThreeBShape};
        if (chosen && *chosen && std::string(chosen) != "0.5b")
            throw std::runtime_error("VT_BENCH_MODEL is 0.5b or 3b, not " + std::string(chosen));
        return Dimensions{"qwen2.5-0.5b", vt::test::gguf::kQwen25HalfBShape};
    }();
    return d;
}

namespace {

// Returns the quantised model called `name`, building it if it is absent. `write` receives the
// path at which it must leave the half-precision file that is then quantised.
template <class Write>
std::filesystem::path prepareModel(const std::string& name, Write write) {
    namespace gguf = vt::test::gguf;
    const std::filesystem::path dir = VELLUMTIDE_BENCH_MODEL_CACHE;
    // Bump the version when the generator's output for these models changes.
    const auto quantised = dir / (name + "-" + dimensions().label + "-q4_k_m-v1.gguf");
    // Existence is the whole test; the content isn't compared. The name carries the model,
    // dimensions and version, so a 3b run doesn't pick up a 0.5b file.
    if (std::filesystem::exists(quantised)) return quantised;
    std::filesystem::create_directories(dir);
    const auto f16 = dir / (name + "-" + dimensions().label + "-f16.gguf");
    const auto t0 = Clock::now();
    write(f16);
    const auto t1 = Clock::now();
    gguf::quantizeModel(f16, quantised, LLAMA_FTYPE_MOSTLY_Q4_K_M, vt::LlamaThreads::forThisProcess().batch);
    const auto t2 = Clock::now();
    // The half-precision file is just an intermediate and much larger than the quantised one, so
    // it isn't kept.
    std::filesystem::remove(f16);
    std::printf("model set-up (%s, %s): generated in %.1f s, quantised to Q4_K_M in %.1f s (%.0f MB)\n", name.c_str(),
                dimensions().label.c_str(), seconds(t0, t1), seconds(t1, t2),
                static_cast<double>(std::filesystem::file_size(quantised)) / 1e6);
    return quantised;
}

}  // namespace

std::filesystem::path randomModel() {
    return prepareModel("random", [](const std::filesystem::path& path) {
        vt::test::gguf::RandomModelOptions options;
        options.shape = dimensions().shape;
        options.seed = 2024;
        options.halfPrecisionMatrices = true;
        vt::test::gguf::writeRandomModel(path, options);
    });
}

std::filesystem::path formatModel() {
    return prepareModel("format", [](const std::filesystem::path& path) {
        vt::test::gguf::ScriptedModelOptions options;
        options.shape = dimensions().shape;
        options.seed = 2024;
        options.halfPrecisionMatrices = true;
        vt::test::gguf::writeScriptedModel(path, vt::test::gguf::answerScript(kFormatAnswer), options);
    });
}

// The token counts given to the reference and the floor and the decision itself all start from
// this prompt, which keeps the sides comparable.
vt::LlamaPrompt promptOf(const Message& m) {
    return vt::LlamaDecisionMaker::prompt(vt::LlamaPromptMode::pipeline, m.subject, m.sender, m.recipients, m.body,
                                          vt::PromptStorageManager::defaultPreferences);
}

// The total covers building the prompt, generating and parsing the answer, so it is more than the
// prompt and generation times added together.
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
    // The counters belong to the latest generation, so they are copied before the context is used
    // again.
    const auto& s = ours.lastStats();
    r.nPrompt = s.promptTokens;
    r.nCached = s.reusedPromptTokens;
    r.nGen = s.generatedTokens;
    r.decodes = s.generationDecodes;
    r.batched = s.batchedTokens;
    r.prompt = s.promptSeconds;
    r.gen = s.generationSeconds;
    r.grammar = s.grammarSeconds;
    r.fullPasses = s.grammarFullPasses;
    return r;
}

// Compares the parsed decisions rather than the texts, so a different layout of the same answer
// still counts. An answer that can't be parsed, such as one cut off, counts as a mismatch.
bool answersAsScripted(const std::string& answer) {
    using vt::LlamaDecisionMaker;
    try {
        return LlamaDecisionMaker::decisionFromAnswer(answer, vt::LlamaPromptMode::pipeline) ==
               LlamaDecisionMaker::decisionFromAnswer(kFormatAnswer, vt::LlamaPromptMode::pipeline);
    } catch (const vt::LlamaError&) {
        return false;
    }
}

// Runs argv[0] with the given arguments and returns its standard output, or nothing if it can't be
// started, is killed by a signal or exits with a non-zero status. argv must hold at least the
// program, as a path: posix_spawn doesn't search PATH.
std::optional<std::string> output(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The extra settings go first because getenv ordinarily returns the first match: an
    // OMP_WAIT_POLICY passed in then wins over an inherited one.
    std::vector<std::string> envStrings(extraEnv);
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> env, args;
    // Pointers are taken once the strings are all in place; adding a string later could move them
    // and leave the pointers dangling.
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argStrings(argv);
    for (auto& a : argStrings) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    // Read to the end before waiting for the child, which would block on a full pipe if nobody
    // emptied it. The end arrives because the parent has already closed its own write end; while
    // that stayed open, read would never return 0.
    for (ssize_t n; rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    // Collects the child so that no zombie remains, trying again when a signal interrupts the
    // wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}
// The sample deviation, dividing by n - 1: for 2, 4, 6 the mean is 4, the squares sum to 8, and
// the root of 8 / 2 is 2. Fewer than two values have no spread and give 0.
double stddev(const std::vector<double>& v) {
    if (v.size() < 2) return 0;
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}
// Takes a copy because it sorts. An even count averages the middle two, so 4, 1, 3, 2 gives 2.5.
// An empty list gives 0, which lets the tables print a column for runs that weren't measured.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Finds the first line that starts with `key` and returns what follows the colon and the one space
// after it, or the whole line if it has no colon. A file that can't be opened yields no lines and
// so gives "?".
std::string firstLine(const char* path, const char* key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) {
            auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    return "?";
}

// Keeps the first three fields, the averages over 1, 5 and 15 minutes: "0.52 0.58 0.59 1/467
// 12345" gives "0.52 0.58 0.59".
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace vt::bench
