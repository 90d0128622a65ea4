#pragma once

#include "platform/Dates.h"
#include "platform/FileIO.h"
#include "records/ProcessingLog.h"
#include "records/ProcessingLogEntry.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The only code that reads or writes "processing-log.json". The file is the log's only memory:
// several managers (the agent's, the tray's and the activity view's) share the log through the
// file alone, and every operation locates the file anew and works on it as it stands. Only one of
// them, the agent's, writes; every write replaces the file atomically, so readers always see a
// whole file, the one before or the one after an addition.
//
// What a manager read or wrote last is kept decoded under the file's signature (FileSignature):
// while the file is the version it read or wrote itself, an operation looks at the signature and
// skips reading and decoding it. Any change by another manager or process moves the signature,
// and the next operation reads the new file.
//
// The file lives directly in the shared container; when that is unavailable, in the
// application-support folder. Additions keep the log at most 500 entries long and drop entries
// older than seven days (by `timestamp`); reads return the file as it stands.
//
// Thread-safe: each manager runs one operation at a time, an addition from its load to its save.
class ProcessingLogManager {
public:
    static constexpr std::string_view kFileName = "processing-log.json";
    static constexpr std::size_t kMaxEntries = 500;
    static constexpr double kMaxAgeSeconds = 604800;

    ProcessingLogManager();
    // `now` stands in for the clock that pruning measures age against (tests).
    explicit ProcessingLogManager(std::function<Date()> now);

    // Prunes the stored log, inserts `entry` first (whatever its timestamp), its texts bounded
    // (ProcessingLogEntry::bound()), and writes the file.
    // Throws ProcessingLogError (appGroupUnavailable, jsonEncodingError, fileWriteError); the
    // file is then unchanged. A file that could not be read or decoded is renamed aside
    // ("processing-log.json.corrupt-<UTC time>") before the new one is written, so no history is
    // lost to a damaged file.
    void addEntry(const ProcessingLogEntry& entry);
    // addEntry() that also removes the entry with the id `replaced` (when the log still holds it),
    // in the same write: an entry told anew, such as a failed archive move made later.
    void replaceEntry(const UUID& replaced, const ProcessingLogEntry& entry);

    // Every entry in file order (newest first); empty when the log cannot be loaded. Never throws.
    std::vector<ProcessingLogEntry> getAllEntries();

    // Whether an entry carries exactly this Message-ID (no case folding, no trimming; one too
    // long to store whole is compared as stored, ProcessingLogEntry::storedMessageId). False on
    // any failure. Never throws.
    bool containsEntry(std::string_view messageId);
    // Whether the log holds the entry with this `id`. False on any failure. Never throws.
    bool containsEntryWithId(const UUID& id);

    // The folder of the log file: the shared container, else the application-support folder;
    // nullopt when neither is available.
    std::optional<std::filesystem::path> logDirectoryURL() const;

    // Removes the temporary files that killed writes of the log left beside it (those no running
    // write holds); the writer calls it when it starts. Returns how many were removed; never throws.
    std::size_t removeAbandonedTemporaryFiles();

private:
    // One version of the file, decoded.
    struct Snapshot {
        std::filesystem::path file;
        FileSignature signature;
        ProcessingLog log;
        std::optional<std::string> failure;  // why it could not be decoded (then `log` is empty)
    };

    // The log as the file holds it now: the kept snapshot while the file is unchanged, else
    // the file read and decoded. Empty when there is no file or it cannot be read or decoded;
    // `damagedFile` then names a file that exists but could not be used. The reference is valid
    // until the next call, under the operation lock.
    const ProcessingLog& loadLog(std::optional<std::filesystem::path>* damagedFile = nullptr);
    void addEntryReplacing(const ProcessingLogEntry& entry, const std::optional<UUID>& replaced);
    // Writes `log` and keeps it as the snapshot of the version written.
    void saveLog(ProcessingLog log);
    void pruneOldEntries(std::vector<ProcessingLogEntry>& entries) const;
    // getAllEntries without the copy; the reference lives as loadLog's does.
    const std::vector<ProcessingLogEntry>& allEntriesLocked();

    std::function<Date()> now_;
    // Serialises whole operations. The file is the log's only memory, so the lock spans the file
    // I/O; it is never held across a call into another object.
    std::mutex operationMutex_;
    std::optional<Snapshot> snapshot_;  // guarded by operationMutex_
};

}  // namespace vt
