#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vt {

// What keeps a file from being taken for a whole model file.
struct ModelFileProblem {
    enum class Kind {
        missing,            // no regular file there
        unreadable,         // it cannot be opened or read
        stillBeingWritten,  // written in the last seconds (a copy under way)
        notGguf,            // it does not start with the GGUF magic
        damagedHeader,      // its header or tensor table cannot be read (cut short there, or not GGUF after the magic)
        noTensors,          // a GGUF file without weights (a vocabulary, say)
        cutShort,           // shorter than its tensor table says its weights need
    };
    Kind kind;
    // Why, as a clause that follows "…: " in a sentence ("it is cut short (…)").
    std::string reason;
};

// Whether the file at a path is a whole GGUF model: llama.cpp reads its header and its tensor
// table without the weights, and the file holds every tensor's data (the data section's start
// plus each tensor's offset and size). It reads the header only, a few megabytes for a real
// model, never the weights. Any thread.
class ModelFileCheck {
public:
    // A file put in place by hand may still be growing: one written less than this long ago is
    // taken for a copy under way. One dated ahead of the clock by more (restored with its
    // times) is not.
    static constexpr std::chrono::seconds kSettledAfter{5};

    // Nullopt for a whole model. With `settledAfter` zero (a file this process has finished
    // writing) the time the file was written is not looked at.
    static std::optional<ModelFileProblem> problem(const std::filesystem::path& file,
                                                   std::chrono::seconds settledAfter = std::chrono::seconds(0));
};

// What tells one file at a path from a later one: a re-downloaded model, or a copy that went on,
// is a new file.
struct ModelFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const ModelFileIdentity&) const = default;

    // Nullopt, with errno set by stat(2), when there is nothing at the path to look at.
    static std::optional<ModelFileIdentity> of(const std::filesystem::path& file);

    // How long from now until a file last written at this identity's time is settled by the
    // rule of ModelFileCheck::problem (a copy under way until `settledAfter` has passed); zero
    // when it is settled already.
    std::chrono::nanoseconds settlesIn(std::chrono::seconds settledAfter = ModelFileCheck::kSettledAfter) const;
};

}  // namespace vt
