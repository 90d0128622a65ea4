#pragma once

#include "platform/Error.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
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

// What tells one version of a file from another without reading it: its identity (device and
// inode; an atomic replacement always brings a new inode) and its size, modification and change
// times (a change in place moves at least one of them). A reader that keeps what it decoded under
// the signature it read it at can skip the next read while the signature stays the same.
struct FileSignature {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileSignature& other) const;
};

// The signature of the file at `path` now, or nullopt when nothing is there. Throws FileError
// when it cannot be looked at.
std::optional<FileSignature> fileSignature(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically: a temporary file in the same folder, written, fsynced
// and given `mode` before it is renamed over the target, then the folder is fsynced. A reader
// sees either the old file or the new one, never a part. Throws FileError; on failure the old
// file is untouched and the temporary file removed. Returns the signature of the file it put in
// place; when another writer replaced the path in the meantime, that signature matches no later
// look at the path, so a reader keyed by it reads the file again.
// The temporary file ("." + file name + ".tmp-" + the writer's process id + "-" + six characters)
// stays locked (flock, on a descriptor open for writing) from just after its creation to the
// rename. On a file system that gives no locks (flock fails other than "would block", as on NFS
// while its lock daemon is down) the write goes ahead unlocked, logged once per process; a
// failure names the step that failed and its own errno.
FileSignature writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Removes the temporary files of writeFileAtomically for `path` that a killed write left behind:
// those that no write holds locked. A write creates its file an instant before it locks it, so an
// empty one goes only when no process of its writer's id runs, or once it is a minute old. On a
// file system that gives no locks only files unchanged for a minute go. The temporary file of a
// write under way, in this process or another, is never touched. Returns how many were removed;
// never throws.
std::size_t removeAbandonedTemporaryFiles(const std::filesystem::path& path) noexcept;

// The whole file, or nullopt when it does not exist. Throws FileError for other failures.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Renames `path` aside to "<name>.corrupt-<UTC time as yyyyMMdd'T'HHmmss'Z'>" (with a counter
// when that name is taken) so that a damaged file is kept, not overwritten. Returns the new path.
std::filesystem::path moveAsideCorrupt(const std::filesystem::path& path);

}  // namespace vt
