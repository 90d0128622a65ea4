#pragma once

#include "platform/Dates.h"
#include "records/ProcessingLog.h"
#include "records/ProcessingLogEntry.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vt {

// The only code that reads or writes "processing-log.json". It keeps no state of its own: every
// operation locates and reads the file anew, so several managers (the agent's, the tray's and the
// activity view's) share the log through the file alone. Only one of them, the agent's, writes;
// every write replaces the file atomically, so readers always see a whole file, the one before or
// the one after an addition.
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

    // Prunes the stored log, inserts `entry` first (whatever its timestamp) and writes the file.
    // Throws ProcessingLogError (appGroupUnavailable, jsonEncodingError, fileWriteError); the
    // file is then unchanged. A file that could not be read or decoded is renamed aside
    // ("processing-log.json.corrupt-<UTC time>") before the new one is written, so no history is
    // lost to a damaged file.
    void addEntry(const ProcessingLogEntry& entry);

    // Every entry in file order (newest first); empty when the log cannot be loaded. Never throws.
    std::vector<ProcessingLogEntry> getAllEntries();

    // Whether an entry carries exactly this Message-ID (no case folding, no trimming). False on
    // any failure. Never throws.
    bool containsEntry(std::string_view messageId);

    // The folder of the log file: the shared container, else the application-support folder;
    // nullopt when neither is available.
    std::optional<std::filesystem::path> logDirectoryURL() const;

private:
    struct Loaded {
        ProcessingLog log;
        // Set when a file exists that could not be read or decoded.
        std::optional<std::filesystem::path> damagedFile;
    };
    Loaded loadLog() const;
    void saveLog(const ProcessingLog& log) const;
    void pruneOldEntries(std::vector<ProcessingLogEntry>& entries) const;
    std::vector<ProcessingLogEntry> allEntriesLocked();

    std::function<Date()> now_;
    // Serialises whole operations. The file is this object's only state, so the lock spans the
    // file I/O; it is never held across a call into another object.
    std::mutex operationMutex_;
};

}  // namespace vt
