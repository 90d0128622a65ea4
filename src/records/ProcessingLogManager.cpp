/*
 * Keeps the processing log in one JSON file and answers from a decoded copy while the file's
 * signature stays the same. Look-ups and additions take operationMutex_ and then go through
 * loadLog(), which compares signatures and rereads the file after a change. An addition loads,
 * prunes, inserts, moves a damaged file aside and saves, all under one hold of the lock. Look-ups
 * turn a load failure into an empty list, while additions report theirs as ProcessingLogError.
 */
#include "records/ProcessingLogManager.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "records/ProcessingLogError.h"

#include <utility>

namespace vt {

namespace {

constexpr std::string_view kProcessingLogManagerTag = "Vellumtide";

// A single static object, so that loadLog() can return a reference that stays valid even when
// there is no snapshot to point into.
const ProcessingLog& emptyLog() {
    static const ProcessingLog empty;
    return empty;
}

// A date as the file's ISO 8601 coding gives it back.
Date asStored(Date date) { return iso8601Rounded(date); }

}  // namespace

ProcessingLogManager::ProcessingLogManager() : ProcessingLogManager(&Date::now) {}

ProcessingLogManager::ProcessingLogManager(std::function<Date()> now) : now_(std::move(now)) {}

std::optional<std::filesystem::path> ProcessingLogManager::logDirectoryURL() const {
    if (auto container = sharedContainerDirectory()) return container;
    logLine(kProcessingLogManagerTag, "App Group unavailable, falling back to Application Support");
    return applicationSupportDirectory();
}

std::size_t ProcessingLogManager::removeAbandonedTemporaryFiles() {
    const auto dir = logDirectoryURL();
    if (!dir) return 0;
    // The vt:: prefix selects the free function; without it the name would find this member, which
    // takes no argument.
    const std::size_t removed = vt::removeAbandonedTemporaryFiles(*dir / kFileName);
    if (removed > 0) logLine(kProcessingLogManagerTag, "Removed %d temporary file(s) left by interrupted writes of the processing log", removed);
    return removed;
}

// A missing file leaves `damagedFile` untouched, so an addition has nothing to move aside. A file
// that cannot be read or decoded sets it and yields an empty log. Having no folder at all throws
// instead, before the try block, so it is not mistaken for damage.
const ProcessingLog& ProcessingLogManager::loadLog(std::optional<std::filesystem::path>* damagedFile) {
    auto dir = logDirectoryURL();
    if (!dir) {
        logLine(kProcessingLogManagerTag, "ERROR: No writable container available");
        throw ProcessingLogError::appGroupUnavailable();
    }
    const auto path = *dir / kFileName;
    try {
        const std::optional<FileSignature> signature = fileSignature(path);
        if (!signature) {
            logLine(kProcessingLogManagerTag, "No processing log file found, creating empty log");
            return emptyLog();
        }
        // The path is compared too, because the folder is looked up anew each time and may switch
        // between the container and the fallback. The old snapshot goes before the read, so a
        // failed read leaves no stale copy behind.
        if (!snapshot_ || snapshot_->file != path || snapshot_->signature != *signature) {
            snapshot_.reset();
            // Read after the look at the signature: a file replaced in between is only read
            // once more next time, never kept under the newer signature.
            auto bytes = readFile(path);
            if (!bytes) {
                logLine(kProcessingLogManagerTag, "No processing log file found, creating empty log");
                return emptyLog();
            }
            Snapshot read{path, *signature, {}, std::nullopt};
            try {
                read.log = ProcessingLog::decode(*bytes);
            } catch (const Error& e) {
                // The failure is kept with the signature rather than thrown, so an unchanged
                // damaged file is not decoded again at each look-up. A failed read is not kept and
                // is tried again next time.
                read.failure = e.localizedDescription();
            }
            snapshot_ = std::move(read);
        }
    } catch (const Error& e) {
        logLine(kProcessingLogManagerTag, "WARNING: Failed to decode processing log, recreating: %@", e.localizedDescription());
        if (damagedFile) *damagedFile = path;
        return emptyLog();
    }
    // Reached for a fresh failure and a remembered one alike. `damagedFile` has to be set in both
    // cases, or an addition after a look-up would overwrite the damaged file.
    if (snapshot_->failure) {
        logLine(kProcessingLogManagerTag, "WARNING: Failed to decode processing log, recreating: %@", *snapshot_->failure);
        if (damagedFile) *damagedFile = path;
        return emptyLog();
    }
    logLine(kProcessingLogManagerTag, "Loaded processing log (%d entries)", snapshot_->log.entries.size());
    return snapshot_->log;
}

// Takes the log by value, so that the caller can move it in and the same object can become the
// snapshot. The snapshot is assigned last: if encoding or writing throws, it is not touched.
void ProcessingLogManager::saveLog(ProcessingLog log) {
    auto dir = logDirectoryURL();
    if (!dir) {
        logLine(kProcessingLogManagerTag, "ERROR: No writable container available");
        throw ProcessingLogError::appGroupUnavailable();
    }
    std::string bytes;
    try {
        bytes = log.encoded();
    } catch (const std::exception& e) {
        logLine(kProcessingLogManagerTag, "ERROR: Failed to encode log: %@", localizedDescriptionOf(e));
        throw ProcessingLogError::jsonEncodingError(e);
    }
    const auto path = *dir / kFileName;
    FileSignature written;
    try {
        // Mode 0600 lets only the owner read or write the file, which holds senders, subjects and
        // message bodies. The signature comes from the write itself, so it belongs to these bytes.
        written = writeFileAtomically(path, bytes, 0600);
    } catch (const std::exception& e) {
        logLine(kProcessingLogManagerTag, "ERROR: Failed to write log file: %@", localizedDescriptionOf(e));
        throw ProcessingLogError::fileWriteError(e);
    }
    logLine(kProcessingLogManagerTag, "Saved processing log (%d entries, %d bytes)", log.entries.size(), bytes.size());
    // The kept copy must read as the file does for every other manager, to the second.
    for (auto& e : log.entries) {
        e.timestamp = asStored(e.timestamp);
        e.dateSent = asStored(e.dateSent);
    }
    snapshot_ = Snapshot{path, written, std::move(log), std::nullopt};
}

// Goes through the whole list, since entries stand in order of addition and an old timestamp can
// be anywhere. With the clock at noon on day 10 the cutoff is noon on day 3, and an entry of
// exactly that instant stays. The size limit then cuts from the end, where the entries added first
// are.
void ProcessingLogManager::pruneOldEntries(std::vector<ProcessingLogEntry>& entries) const {
    const Date cutoff = now_().addingTimeInterval(-kMaxAgeSeconds);
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const ProcessingLogEntry& e) { return e.timestamp < cutoff; });
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    if (std::size_t removed = before - entries.size(); removed > 0)
        logLine(kProcessingLogManagerTag, "Pruned %d old entries from processing log", removed);
}

void ProcessingLogManager::addEntry(const ProcessingLogEntry& entry) { addEntryReplacing(entry, std::nullopt); }

void ProcessingLogManager::replaceEntry(const UUID& replaced, const ProcessingLogEntry& entry) {
    addEntryReplacing(entry, replaced);
}

void ProcessingLogManager::addEntryReplacing(const ProcessingLogEntry& entry, const std::optional<UUID>& replaced) {
    std::lock_guard lock(operationMutex_);
    std::optional<std::filesystem::path> damagedFile;
    const ProcessingLog& stored = loadLog(&damagedFile);
    // The kept snapshot is replaced by what this addition writes, so its entries move over
    // rather than being copied; should the save fail, the next operation reads the file again.
    ProcessingLog log;
    // Only a log inside the snapshot may be moved from; the shared empty log is const and must be
    // copied.
    if (snapshot_ && &stored == &snapshot_->log)
        log = std::move(snapshot_->log);
    else
        log = stored;
    // `stored` may refer to a destroyed object from here on, so the code below works on `log`
    // alone.
    snapshot_.reset();

    auto& entries = log.entries;
    pruneOldEntries(entries);
    // An id that is no longer in the log, perhaps just pruned, is no error: the new entry is added
    // all the same.
    if (replaced) std::erase_if(entries, [&](const ProcessingLogEntry& e) { return e.id == *replaced; });
    entries.insert(entries.begin(), entry);
    // Bounds the copy in the list; the caller's entry stays as it was.
    entries.front().bound();
    // Copied now because `log` is moved into saveLog() before the closing log line needs the
    // sender.
    const std::string sender = entries.front().sender;
    // Pruning leaves at most 500, so the insertion can make 501 and the last one goes. If a
    // replaced entry was removed from 500, 499 + 1 fits and nothing is dropped.
    if (entries.size() > kMaxEntries) entries.pop_back();
    const std::size_t total = entries.size();
    if (damagedFile) {
        // Replacing a file we could not read would throw away whatever history it still holds.
        try {
            auto aside = moveAsideCorrupt(*damagedFile);
            logLine(kProcessingLogManagerTag, "Kept the unreadable processing log as %@", aside.filename().string());
        } catch (const std::exception& e) {
            logLine(kProcessingLogManagerTag, "ERROR: Failed to write log file: %@", localizedDescriptionOf(e));
            throw ProcessingLogError::fileWriteError(e);
        }
    }
    saveLog(std::move(log));
    logLine(kProcessingLogManagerTag, "Added entry to processing log (sender=%@, decision=%@). Total entries: %d", sender,
            entry.decision ? "archive" : "keep", total);
}

// The caller must hold operationMutex_ for as long as it uses the reference, since a later load or
// save may replace the snapshot behind it.
const std::vector<ProcessingLogEntry>& ProcessingLogManager::allEntriesLocked() {
    try {
        const auto& entries = loadLog().entries;
        logLine(kProcessingLogManagerTag, "Retrieved all entries from processing log (%d entries)", entries.size());
        return entries;
    } catch (const Error& e) {
        logLine(kProcessingLogManagerTag, "Failed to load processing log: %@", e.localizedDescription());
        return emptyLog().entries;
    }
}

std::vector<ProcessingLogEntry> ProcessingLogManager::getAllEntries() {
    std::lock_guard lock(operationMutex_);
    // The list is copied into the result before the lock is released, so the caller's vector is
    // unaffected by later operations.
    return allEntriesLocked();
}

bool ProcessingLogManager::containsEntry(std::string_view messageId) {
    // An entry holds the Message-ID cut as every stored field is.
    const std::string stored = ProcessingLogEntry::storedMessageId(messageId);
    std::lock_guard lock(operationMutex_);
    // Entries without a Message-ID are passed over, so even an empty argument does not match them.
    for (const auto& e : allEntriesLocked())
        if (e.messageId && *e.messageId == stored) return true;
    return false;
}

bool ProcessingLogManager::containsEntryWithId(const UUID& id) {
    std::lock_guard lock(operationMutex_);
    for (const auto& e : allEntriesLocked())
        if (e.id == id) return true;
    return false;
}

}  // namespace vt
