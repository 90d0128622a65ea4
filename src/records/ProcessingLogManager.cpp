#include "records/ProcessingLogManager.h"

#include "platform/FileIO.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "records/ProcessingLogError.h"

#include <utility>

namespace vt {

namespace {
constexpr std::string_view kTag = "Vellumtide";
}  // namespace

ProcessingLogManager::ProcessingLogManager() : ProcessingLogManager(&Date::now) {}

ProcessingLogManager::ProcessingLogManager(std::function<Date()> now) : now_(std::move(now)) {}

std::optional<std::filesystem::path> ProcessingLogManager::logDirectoryURL() const {
    if (auto container = sharedContainerDirectory()) return container;
    logLine(kTag, "App Group unavailable, falling back to Application Support");
    return applicationSupportDirectory();
}

ProcessingLogManager::Loaded ProcessingLogManager::loadLog() const {
    auto dir = logDirectoryURL();
    if (!dir) {
        logLine(kTag, "ERROR: No writable container available");
        throw ProcessingLogError::appGroupUnavailable();
    }
    auto path = *dir / kFileName;
    try {
        auto bytes = readFile(path);
        if (!bytes) {
            logLine(kTag, "No processing log file found, creating empty log");
            return {};
        }
        Loaded loaded{ProcessingLog::decode(*bytes), std::nullopt};
        logLine(kTag, "Loaded processing log (%d entries)", loaded.log.entries.size());
        return loaded;
    } catch (const Error& e) {
        logLine(kTag, "WARNING: Failed to decode processing log, recreating: %@", e.localizedDescription());
        return {ProcessingLog{}, path};
    }
}

void ProcessingLogManager::saveLog(const ProcessingLog& log) const {
    auto dir = logDirectoryURL();
    if (!dir) {
        logLine(kTag, "ERROR: No writable container available");
        throw ProcessingLogError::appGroupUnavailable();
    }
    std::string bytes;
    try {
        bytes = log.encoded();
    } catch (const std::exception& e) {
        logLine(kTag, "ERROR: Failed to encode log: %@", localizedDescriptionOf(e));
        throw ProcessingLogError::jsonEncodingError(e);
    }
    try {
        writeFileAtomically(*dir / kFileName, bytes, 0600);
    } catch (const std::exception& e) {
        logLine(kTag, "ERROR: Failed to write log file: %@", localizedDescriptionOf(e));
        throw ProcessingLogError::fileWriteError(e);
    }
    logLine(kTag, "Saved processing log (%d entries, %d bytes)", log.entries.size(), bytes.size());
}

void ProcessingLogManager::pruneOldEntries(std::vector<ProcessingLogEntry>& entries) const {
    const Date cutoff = now_().addingTimeInterval(-kMaxAgeSeconds);
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const ProcessingLogEntry& e) { return e.timestamp < cutoff; });
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    if (std::size_t removed = before - entries.size(); removed > 0)
        logLine(kTag, "Pruned %d old entries from processing log", removed);
}

void ProcessingLogManager::addEntry(const ProcessingLogEntry& entry) {
    std::lock_guard lock(operationMutex_);
    Loaded loaded = loadLog();
    auto& entries = loaded.log.entries;
    pruneOldEntries(entries);
    entries.insert(entries.begin(), entry);
    if (entries.size() > kMaxEntries) entries.pop_back();
    if (loaded.damagedFile) {
        // Replacing a file we could not read would throw away whatever history it still holds.
        try {
            auto aside = moveAsideCorrupt(*loaded.damagedFile);
            logLine(kTag, "Kept the unreadable processing log as %@", aside.filename().string());
        } catch (const std::exception& e) {
            logLine(kTag, "ERROR: Failed to write log file: %@", localizedDescriptionOf(e));
            throw ProcessingLogError::fileWriteError(e);
        }
    }
    saveLog(loaded.log);
    logLine(kTag, "Added entry to processing log (sender=%@, decision=%@). Total entries: %d", entry.sender,
            entry.decision ? "archive" : "keep", entries.size());
}

std::vector<ProcessingLogEntry> ProcessingLogManager::allEntriesLocked() {
    try {
        auto entries = std::move(loadLog().log.entries);
        logLine(kTag, "Retrieved all entries from processing log (%d entries)", entries.size());
        return entries;
    } catch (const Error& e) {
        logLine(kTag, "Failed to load processing log: %@", e.localizedDescription());
        return {};
    }
}

std::vector<ProcessingLogEntry> ProcessingLogManager::getAllEntries() {
    std::lock_guard lock(operationMutex_);
    return allEntriesLocked();
}

bool ProcessingLogManager::containsEntry(std::string_view messageId) {
    std::lock_guard lock(operationMutex_);
    for (const auto& e : allEntriesLocked())
        if (e.messageId && *e.messageId == messageId) return true;
    return false;
}

}  // namespace vt
