#include "ModelFiles.h"

#include "fixtures/TestSupport.h"

#include <map>
#include <mutex>

namespace vt::test {

namespace {

std::mutex mutex;
std::map<std::string, std::filesystem::path> files;

template <class Write>
const std::filesystem::path& cached(const std::string& key, Write write) {
    std::lock_guard lock(mutex);
    auto it = files.find(key);
    if (it != files.end()) return it->second;
    auto path = testRoot() / "models" / ("model-" + std::to_string(files.size()) + ".gguf");
    write(path);
    return files.emplace(key, path).first->second;
}

}  // namespace

const std::filesystem::path& randomModelFile() {
    return cached("random", [](const auto& path) { gguf::writeRandomModel(path); });
}

const std::filesystem::path& scriptedModelFile(const std::string& answer, bool neverEnds) {
    return cached((neverEnds ? "loop:" : "answer:") + answer,
                  [&](const auto& path) { gguf::writeScriptedModel(path, gguf::answerScript(answer, neverEnds)); });
}

const std::filesystem::path& scriptedModelFile(const std::string& name, const gguf::Script& script) {
    return cached("script:" + name, [&](const auto& path) { gguf::writeScriptedModel(path, script); });
}

}  // namespace vt::test
