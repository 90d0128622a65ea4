#pragma once

#include "platform/Uuid.h"
#include "records/ProcessingLogEntry.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vt {

// An archive move that the triage decided and sent, kept until its processing-log entry is
// written. Whatever ends the triage between the two (a stop, a dropped connection, a killed
// process), the next start of the account's monitor settles it from what the server shows.
struct PendingArchiveMove {
    UUID accountId;
    std::uint32_t uid = 0;          // in the account's INBOX
    std::uint32_t uidValidity = 0;  // INBOX's UIDVALIDITY when the move was sent; 0 when unknown
    ProcessingLogEntry entry;       // what the log is to hold once the move is known to be done

    bool operator==(const PendingArchiveMove&) const = default;
};

// The decided-but-unrecorded archive moves, in "pending-archive-moves.json" beside the processing
// log (mode 0600, written atomically; the file is removed when it holds none). Every operation
// reads the file anew; one lock serialises the operations of this object, and the triage agent
// is its one user.
//
// File format: {"moves": [{"accountId": UUID, "entry": {the entry as the log writes it},
// "uid": n, "uidValidity": n}, ...]}, oldest first.
class PendingArchiveMoves {
public:
    static constexpr std::string_view kFileName = "pending-archive-moves.json";
    // The folder of the file (the processing log's); nullopt when none is available.
    using Folder = std::function<std::optional<std::filesystem::path>()>;

    explicit PendingArchiveMoves(Folder folder);

    // Keeps `move` (its entry's texts bounded, ProcessingLogEntry::bound()), in place of one kept
    // for the same account and UID. Throws Error when there is no folder or the file cannot be
    // written.
    void add(const PendingArchiveMove& move);
    // Forgets the move of this account and UID (nothing when none is kept). Throws like add().
    void remove(const UUID& accountId, std::uint32_t uid);
    // The moves kept for the account, oldest first. Never throws: a file that cannot be read or
    // decoded is logged and renamed aside ("<name>.corrupt-<UTC time>") and reads as empty.
    std::vector<PendingArchiveMove> forAccount(const UUID& accountId);

    // Removes the temporary files that killed writes of the file left beside it. Never throws.
    std::size_t removeAbandonedTemporaryFiles();

    static std::string encode(const std::vector<PendingArchiveMove>& moves);
    // Throws DecodingError for a document not in the written form.
    static std::vector<PendingArchiveMove> decode(std::string_view json);

private:
    std::filesystem::path requireFile() const;
    std::vector<PendingArchiveMove> loadLocked(const std::filesystem::path& file);
    void saveLocked(const std::filesystem::path& file, const std::vector<PendingArchiveMove>& moves);

    const Folder folder_;
    std::mutex mutex_;
};

}  // namespace vt
