#pragma once

#include "fixtures/gguf/TinyModels.h"

#include <filesystem>
#include <set>
#include <string>

namespace vt::test {

// Model files shared by the tests of one process, written below the test root on first use.
// The tiny random model (seed 42).
const std::filesystem::path& randomModelFile();
// A scripted model that writes `answer` after any ChatML prompt (see gguf::answerScript).
const std::filesystem::path& scriptedModelFile(const std::string& answer, bool neverEnds = false);
// The scripted model of `answer` with its matrices in Q4_0: weights the CPU backend repacks for
// its kernels, as it does those of a downloaded Q4_K_M model.
const std::filesystem::path& repackedScriptedModelFile(const std::string& answer);
// The scripted model of `answer` with a feed-forward layer as wide as a large model's: 230 MB
// of F32 weights (its own adds nothing to the answer).
const std::filesystem::path& wideScriptedModelFile(const std::string& answer);
// A scripted model from an explicit script, cached under `name`.
const std::filesystem::path& scriptedModelFile(const std::string& name, const gguf::Script& script);

// Whether any page of `file` is mapped into this process.
bool isMappedHere(const std::filesystem::path& file);

// The names of the buffer types llama.cpp's loader lays the weights of `file` into on this
// processor, as its load reports them: "CPU" for the CPU's plain buffers, "CPU_REPACK" (and the
// like) for those of the CPU backend's own kernels. From a load that allocates nothing.
std::set<std::string> weightBufferTypes(const std::filesystem::path& file);
// Whether the CPU backend keeps some weights of `file` in a buffer type of its own on this
// processor, repacked for its kernels: the loader's answer, which depends on the processor's
// instruction sets (Q4_0 is repacked with AVX2, for one).
bool weightsRepackedHere(const std::filesystem::path& file);

}  // namespace vt::test
