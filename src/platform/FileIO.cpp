#include "platform/FileIO.h"

#include "platform/Log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace vt {

namespace fs = std::filesystem;

namespace {

std::string fileErrorText(const fs::path& path, const std::string& operation, int errnoValue) {
    return "Could not " + operation + " \"" + path.string() + "\": " + std::strerror(errnoValue);
}

// Closes on every path out; close errors matter only where the caller checks them itself.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(path, "write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

FileSignature signatureOf(const struct stat& st) {
    FileSignature signature;
    signature.device = st.st_dev;
    signature.inode = st.st_ino;
    signature.size = st.st_size;
    signature.modified = st.st_mtim;
    signature.changed = st.st_ctim;
    return signature;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string temporaryPrefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// The writer's process id in a temporary file's name (prefix, pid, "-", six characters), when
// the name carries one.
std::optional<pid_t> writerOf(std::string_view name, std::string_view prefix) {
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
    long long pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool isAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A new temporary file next to `path`, named with this process's id, and a lock on it, held by a
// descriptor of its own until the rename is done, so that a sweep (removeAbandonedTemporaryFiles)
// can tell it from the file of a killed write. A sweep leaves an empty file of a live process
// alone, so it never takes one between its creation and its lock; should one have gone all the
// same, a new one is made.
//
// The lock is taken on a descriptor open for writing: an NFS client emulates flock with
// byte-range locks, and an exclusive one needs write access. A file system that gives no lock
// at all (an NFS lock daemon that is down) does not stop the write: it goes ahead unlocked, and
// the sweep, which cannot lock there either, leaves young files alone.
struct LockedTemporaryFile {
    fs::path path;
    Fd fd{-1};
    Fd lock{-1};
};

// Seconds after which an empty temporary file that nobody holds is taken for a killed write's
// even when a process of its writer's id runs (one that took over the id of a killed writer);
// on a file system without locks, any temporary file younger than this is taken for a write
// under way.
constexpr std::time_t kEmptyTemporaryFileAge = 60;

void logNoLocksOnce(const fs::path& dir, int err) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    logLine("Vellumtide", "WARNING: The file system of %@ gives no file locks (%@); files there are written without them",
            dir.string(), std::string(std::strerror(err)));
}

LockedTemporaryFile makeLockedTemporaryFile(const fs::path& path, const fs::path& dir) {
    for (int attempt = 0;; ++attempt) {
        std::string tmpl = (dir / (temporaryPrefix(path) + std::to_string(::getpid()) + "-XXXXXX")).string();
        int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (raw < 0) throw FileError(path, "create a temporary file for", errno);
        LockedTemporaryFile tmp;
        tmp.path = tmpl;
        tmp.fd = Fd(raw);
        tmp.lock = Fd(::open(tmpl.c_str(), O_WRONLY | O_CLOEXEC));
        if (tmp.lock.get() < 0) {
            const int err = errno;
            ::unlink(tmpl.c_str());
            throw FileError(path, "open a temporary file for", err);
        }
        int locked;
        while ((locked = ::flock(tmp.lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno != EWOULDBLOCK) {
            logNoLocksOnce(dir, errno);
            tmp.lock = Fd(-1);
            return tmp;
        }
        struct stat st {};
        if (locked == 0 && ::fstat(tmp.lock.get(), &st) == 0 && st.st_nlink > 0) return tmp;
        ::unlink(tmpl.c_str());
        // Only a sweep gets in between, and it takes the file once: a second miss is no race.
        if (attempt >= 3) throw FileError(path, "create a temporary file for", locked == 0 ? ENOENT : EWOULDBLOCK);
    }
}

}  // namespace

FileError::FileError(const fs::path& path, std::string operation, int errnoValue)
    : Error(fileErrorText(path, operation, errnoValue),
            "FileError(" + operation + ", \"" + path.string() + "\", errno " + std::to_string(errnoValue) + ")"),
      errno_(errnoValue) {}

bool FileSignature::operator==(const FileSignature& other) const {
    return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

std::optional<FileSignature> fileSignature(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError(path, "look at", errno);
    }
    return signatureOf(st);
}

FileSignature writeFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    LockedTemporaryFile locked = makeLockedTemporaryFile(path, dir);
    Fd& fd = locked.fd;
    const fs::path& tmp = locked.path;
    struct stat written {};
    try {
        // fchmod, unlike the mode given to open, is not narrowed by the umask.
        if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) throw FileError(path, "set the mode of", errno);
        writeAll(fd.get(), bytes, path);
        if (::fsync(fd.get()) != 0) throw FileError(path, "flush", errno);
        if (::fstat(fd.get(), &written) != 0) throw FileError(path, "look at", errno);
        if (::close(fd.release()) != 0) throw FileError(path, "close", errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw FileError(path, "replace", errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The rename is durable only once the folder entry is on disk too. The new file is in place
    // either way, so a folder that cannot be synced is not a failure of this write.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    // The rename moved the file's change time; the path still names our file when it still has
    // our inode (which cannot be reused while the path holds it).
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == written.st_dev && now.st_ino == written.st_ino)
        return signatureOf(now);
    return signatureOf(written);
}

std::size_t removeAbandonedTemporaryFiles(const fs::path& path) noexcept {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = temporaryPrefix(path);
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path();
        if (!candidate.filename().string().starts_with(prefix)) continue;
        // Opened for writing, as a writer locks: on NFS an exclusive lock needs write access.
        Fd fd(::open(candidate.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0) continue;
        // A write under way holds the lock until its rename; only a file nobody holds is left over.
        bool noLocks = false;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) continue;
            noLocks = true;  // this file system gives none: a writer there holds none either
        }
        struct stat opened {}, named {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        const std::time_t now = std::time(nullptr);
        if (noLocks) {
            // Nothing tells a write under way from a killed one but its age; its writer may run
            // on another machine that shares the folder, so its process id tells nothing.
            if (now - opened.st_mtim.tv_sec < kEmptyTemporaryFileAge) continue;
        } else if (opened.st_size == 0 && now - opened.st_ctim.tv_sec < kEmptyTemporaryFileAge) {
            // A writer locks its file before it writes a byte, so an empty one may be a write
            // between its creation and its lock: it goes when its writer is gone, otherwise only
            // once it is old (names without a writer's id are of an older version's writes).
            const auto writer = writerOf(candidate.filename().string(), prefix);
            if (!writer || isAlive(*writer)) continue;
        }
        if (::lstat(candidate.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
            continue;
        if (::unlink(candidate.c_str()) == 0) ++removed;
    }
    return removed;
}

std::optional<std::string> readFile(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError(path, "open", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw FileError(path, "read", errno);
    if (S_ISDIR(st.st_mode)) throw FileError(path, "read", EISDIR);
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(path, "read", errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

fs::path moveAsideCorrupt(const fs::path& path) {
    std::string base = path.string() + ".corrupt-" + utcStamp();
    for (int counter = 0;; ++counter) {
        fs::path target = counter == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(counter));
        // Never replace an earlier damaged file kept under the same name.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        int err = errno;
        if (err == EEXIST) continue;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without RENAME_NOREPLACE: check, then rename.
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
            err = errno;
        }
        throw FileError(path, "move aside", err);
    }
}

}  // namespace vt
