#include "ModelFiles.h"

#include "llama.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace vt::test {

namespace {

// Bump when the generator's output changes, so that cached files are written again.
constexpr int kGeneratorVersion = 4;

std::mutex mutex;
std::map<std::string, std::filesystem::path> files;

// Every test runs in a process of its own: the files are cached in the build tree, by content,
// and written under a temporary name first, so that parallel tests never see half a file.
template <class Write>
const std::filesystem::path& cached(const std::string& name, Write write) {
    std::lock_guard lock(mutex);
    auto it = files.find(name);
    if (it != files.end()) return it->second;
    auto path = std::filesystem::path(VELLUMTIDE_TEST_MODEL_CACHE) /
                (name + "-v" + std::to_string(kGeneratorVersion) + ".gguf");
    if (!std::filesystem::exists(path)) write(path);
    return files.emplace(name, path).first->second;
}

std::string hashOf(const gguf::Script& script) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const auto& step : script.steps)
        for (std::int32_t v : {step.previous, step.current, step.next})
            for (int b = 0; b < 4; ++b) h = (h ^ ((static_cast<std::uint32_t>(v) >> (8 * b)) & 0xFF)) * 1099511628211ull;
    std::ostringstream out;
    out << std::hex << h;
    return out.str();
}

}  // namespace

const std::filesystem::path& randomModelFile() {
    return cached("random-42", [](const auto& path) { gguf::writeRandomModel(path); });
}

const std::filesystem::path& scriptedModelFile(const std::string& answer, bool neverEnds) {
    return scriptedModelFile("answer", gguf::answerScript(answer, neverEnds));
}

const std::filesystem::path& repackedScriptedModelFile(const std::string& answer) {
    const auto script = gguf::answerScript(answer);
    return cached("scripted-q4_0-" + hashOf(script), [&](const auto& path) {
        const auto full = path.string() + ".f32-" + std::to_string(::getpid());
        gguf::writeScriptedModel(full, script);
        gguf::quantizeModel(full, path, LLAMA_FTYPE_MOSTLY_Q4_0);
        std::filesystem::remove(full);
    });
}

const std::filesystem::path& wideScriptedModelFile(const std::string& answer) {
    const auto script = gguf::answerScript(answer);
    return cached("scripted-wide-" + hashOf(script), [&](const auto& path) {
        gguf::ScriptedModelOptions options;
        options.shape.feedForward = 98304;
        gguf::writeScriptedModel(path, script, options);
    });
}

const std::filesystem::path& scriptedModelFile(const std::string& name, const gguf::Script& script) {
    return cached("scripted-" + name + "-" + hashOf(script),
                  [&](const auto& path) { gguf::writeScriptedModel(path, script); });
}

bool isMappedHere(const std::filesystem::path& file) {
    const std::string path = std::filesystem::canonical(file).string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.ends_with(" " + path)) return true;
    return false;
}

namespace {

// Keeps the buffer type of each "load_tensors: <type> model buffer size = <n> MiB" line.
void collectWeightBufferType(ggml_log_level, const char* text, void* types) {
    const std::string_view line = text ? text : "";
    const std::size_t end = line.find(" model buffer size = ");
    if (end == std::string_view::npos) return;
    const std::string_view head = line.substr(0, end);
    const std::size_t start = head.find_last_of(" :");
    static_cast<std::set<std::string>*>(types)->emplace(head.substr(start == std::string_view::npos ? 0 : start + 1));
}

}  // namespace

std::set<std::string> weightBufferTypes(const std::filesystem::path& file) {
    llama_backend_init();
    ggml_log_callback previous = nullptr;
    void* previousData = nullptr;
    llama_log_get(&previous, &previousData);
    std::set<std::string> types;
    llama_log_set(collectWeightBufferType, &types);
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 99;  // as the application loads it
    // Allocating nothing, the loader maps nothing either (it would abort); the buffer types it
    // chooses are those of a mapped load.
    params.no_alloc = true;
    params.load_mode = LLAMA_LOAD_MODE_NONE;
    params.progress_callback = [](float, void*) { return true; };
    llama_model* model = llama_model_load_from_file(file.c_str(), params);
    llama_log_set(previous, previousData);
    if (!model) throw std::runtime_error("llama.cpp cannot load " + file.string());
    llama_model_free(model);
    if (types.empty()) throw std::runtime_error("llama.cpp reported no weight buffers of " + file.string());
    return types;
}

bool weightsRepackedHere(const std::filesystem::path& file) {
    const auto types = weightBufferTypes(file);
    return std::any_of(types.begin(), types.end(), [](const std::string& type) { return type != "CPU"; });
}

}  // namespace vt::test
