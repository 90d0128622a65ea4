#pragma once

// What the decision benchmarks share: a corpus of messages as the triage engine passes them,
// random models at real dimensions, one decision as LlamaDecisionMaker makes an attempt of it,
// and the figures' helpers.

#include "decision/LlamaContext.h"

#include "fixtures/gguf/TinyModels.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::bench {

using Clock = std::chrono::steady_clock;
inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Message {
    const char* name;
    const char* subject;
    const char* sender;
    const char* recipients;
    std::string body;
};

std::vector<Message> corpus();

// The pipeline answer the format model writes.
extern const char* const kFormatAnswer;

// The context size LlamaDecisionMaker creates its context with.
inline constexpr std::uint32_t kContextSize = 4096;

// The dimensions the models are written at: Qwen2.5 0.5B Instruct's by default, the 3B model's
// (the one the application downloads) with VT_BENCH_MODEL=3b.
struct Dimensions {
    std::string label;
    vt::test::gguf::ModelShape shape;
};

const Dimensions& dimensions();

// The models at those dimensions, in Q4_K_M, written at the first run and kept in the build tree:
//   format   random weights in every layer but the first, which, with the embeddings, makes the
//            model write kFormatAnswer: it costs what a real model of that size costs and follows
//            the answer format as a trained model does
//   random   random weights throughout: a decision runs to the token budget
std::filesystem::path formatModel();
std::filesystem::path randomModel();

// What one run cost.
struct Run {
    int nPrompt = 0;
    int nCached = 0;
    int nGen = 0;
    int decodes = 0;
    int batched = 0;
    int fullPasses = 0;
    double total = 0;
    double prompt = 0;
    double gen = 0;
    double grammar = 0;
    std::string answer;
};

// The pipeline prompt of a message with the default rules.
vt::LlamaPrompt promptOf(const Message& m);
// Our decision, as LlamaDecisionMaker makes one attempt of it: the prompt, generation, the answer.
Run decide(vt::LlamaContext& ours, const Message& m);
// Whether the answer is the decision of kFormatAnswer.
bool answersAsScripted(const std::string& answer);

// Runs a program (no shell) with `extraEnv` added to this process's environment and returns what
// it printed on standard output; nullopt when it could not start or failed.
std::optional<std::string> output(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);

double mean(const std::vector<double>& v);
double stddev(const std::vector<double>& v);
double median(std::vector<double> v);

// The text after "key: " on the first line of the file that starts with `key`; "?" for none.
std::string firstLine(const char* path, const char* key);
std::string loadAverage();

}  // namespace vt::bench
