#pragma once

#include "platform/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

class FileError : public Error {
public:
    FileError(const std::filesystem::path& path, std::string operation, int errnoValue);
    int errnoValue() const noexcept { return errno_; }

private:
    int errno_;
};

// Replaces `path` with `bytes` atomically: a temporary file in the same folder, written, fsynced
// and given `mode` before it is renamed over the target, then the folder is fsynced. A reader
// sees either the old file or the new one, never a part. Throws FileError; on failure the old
// file is untouched and the temporary file removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// The whole file, or nullopt when it does not exist. Throws FileError for other failures.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Renames `path` aside to "<name>.corrupt-<UTC time as yyyyMMdd'T'HHmmss'Z'>" (with a counter
// when that name is taken) so that a damaged file is kept, not overwritten. Returns the new path.
std::filesystem::path moveAsideCorrupt(const std::filesystem::path& path);

}  // namespace vt
