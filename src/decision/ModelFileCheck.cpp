/*
 * Decides whether a path holds a complete GGUF model, running its tests from cheap to costly:
 * stat, the time of the last write, the first four bytes, then the library's header parse and a
 * comparison of the file's size with what the tensor table needs. The first test that fails ends
 * the check and gives its kind of problem. File identities use the same time conversion and the
 * same settling rule, so a wait taken from settlesIn() ends when the check stops calling that file
 * unfinished.
 */
#include "decision/ModelFileCheck.h"

#include "decision/LlamaContext.h"

#include "gguf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

namespace vt {

namespace {

ModelFileProblem problemOf(ModelFileProblem::Kind kind, std::string reason) { return {kind, std::move(reason)}; }

// A file written less than `settledAfter` ago is a copy under way; one dated ahead of the clock
// by more than that (restored with its times) is not.
std::chrono::nanoseconds settlingLeft(std::int64_t modifiedNanoseconds, std::chrono::seconds settledAfter) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto age = now - std::chrono::nanoseconds(modifiedNanoseconds);
    // With five seconds to settle, a file written 2 s ago has 3 s left, one dated 2 s ahead of the
    // clock has 7 s left, and one dated 6 s ahead counts as settled.
    if (age >= settledAfter || age <= -settledAfter) return std::chrono::nanoseconds(0);
    return settledAfter - age;
}

// The seconds are widened to 64 bits before the multiplication, so the product does not overflow
// where time_t is narrower.
std::int64_t modifiedNanosecondsOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<ModelFileIdentity> ModelFileIdentity::of(const std::filesystem::path& file) {
    struct stat st {};
    // stat follows symbolic links, so the identity is that of the file a link points to.
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return ModelFileIdentity{st.st_dev, st.st_ino, st.st_size, modifiedNanosecondsOf(st)};
}

std::chrono::nanoseconds ModelFileIdentity::settlesIn(std::chrono::seconds settledAfter) const {
    return settlingLeft(modifiedNanoseconds, settledAfter);
}

std::optional<ModelFileProblem> ModelFileCheck::problem(const std::filesystem::path& file, std::chrono::seconds settledAfter) {
    using Kind = ModelFileProblem::Kind;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return problemOf(Kind::missing, "there is no file");
        return problemOf(Kind::unreadable, std::string("it cannot be read: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return problemOf(Kind::missing, "it is not a regular file");
    if (settledAfter.count() > 0 && settlingLeft(modifiedNanosecondsOf(st), settledAfter).count() > 0)
        return problemOf(Kind::stillBeingWritten, "it is still being written");

    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return problemOf(Kind::unreadable, std::string("it cannot be read: ") + std::strerror(errno));
        char magic[4] = {};
        // A file shorter than four bytes fails the read and is reported as not GGUF too.
        if (!in.read(magic, 4) || std::string_view(magic, 4) != "GGUF") return problemOf(Kind::notGguf, "it is not a GGUF model");
    }

    // The header and the tensor table only: without a context to fill, nothing of the weights
    // is read or allocated.
    LlamaContext::routeLibraryLog();
    std::unique_ptr<gguf_context, decltype(&gguf_free)> header(
        gguf_init_from_file(file.c_str(), gguf_init_params{/*no_alloc=*/true, /*ctx=*/nullptr}), gguf_free);
    if (!header) return problemOf(Kind::damagedHeader, "its header cannot be read (the file is cut short or damaged)");
    const std::int64_t tensors = gguf_get_n_tensors(header.get());
    if (tensors <= 0) return problemOf(Kind::noTensors, "it holds no weights");

    // The reader has checked that the sizes add up without overflow; the sum is taken again
    // here with the same care, on 64 bits.
    const std::uint64_t dataStart = gguf_get_data_offset(header.get());
    // Tensors are not assumed to be in order, so the furthest end counts. With data starting at
    // 1000 and tensors at offset 0 (400 bytes) and 416 (100 bytes), 1516 bytes are required.
    std::uint64_t required = dataStart;
    for (std::int64_t i = 0; i < tensors; ++i) {
        const std::uint64_t offset = gguf_get_tensor_offset(header.get(), i);
        const std::uint64_t size = gguf_get_tensor_size(header.get(), i);
        // The first test must come first: it proves that offset + size cannot wrap, and the second
        // test relies on that sum.
        if (offset > UINT64_MAX - size || dataStart > UINT64_MAX - (offset + size))
            return problemOf(Kind::damagedHeader, "its header cannot be read (the file is cut short or damaged)");
        required = std::max(required, dataStart + offset + size);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < required) {
        char text[160];
        std::snprintf(text, sizeof text, "it is cut short (it holds %llu bytes of the %llu its weights need)",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(required));
        return problemOf(Kind::cutShort, text);
    }
    return std::nullopt;
}

}  // namespace vt
