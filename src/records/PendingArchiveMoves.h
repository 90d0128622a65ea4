#pragma once

#include "platform/Uuid.h"
#include "records/ProcessingLogEntry.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
    // The entry `entry` stands in for once the move is done: the failed one of a message that
    // waited for an archive folder (ArchiveFolderWait). None for the move of a new decision.
    std::optional<UUID> replaces = std::nullopt;
    // The mailbox the message was copied to by a move that stopped before the original left INBOX
    // (a server without MOVE: the COPY made, its flag or expunge not): what is left of the move
    // only flags and expunges it, so that it is never copied twice.
    std::optional<std::string> copiedTo = std::nullopt;

    bool operator==(const PendingArchiveMove&) const = default;
};

// A message decided for the archive whose move found no archive folder, the server refusing to
// make one: it stays in INBOX with its failed entry in the log until the account has an archive
// folder, then it is moved with the decision made and its entry replaced. Kept beside the moves
// so that a restart finds it.
struct ArchiveFolderWait {
    UUID accountId;
    std::uint32_t uid = 0;          // in the account's INBOX
    std::uint32_t uidValidity = 0;  // INBOX's UIDVALIDITY when it was decided; 0 when unknown
    ProcessingLogEntry failedEntry; // as the log holds it: its id, its Message-ID, the decision
    // What the account's status says while the folder is missing, in the server's words
    // (ArchiveFolderMissing::refusalText()).
    std::string refusal;

    bool operator==(const ArchiveFolderWait&) const = default;
};

// The decided-but-unrecorded archive moves, in "pending-archive-moves.json" beside the processing
// log (mode 0600, written atomically; the file is removed when it holds none). Every operation
// reads the file anew; one lock serialises the operations of this object, and the triage agent
// is its one user.
//
// It also keeps the messages that wait for an archive folder (ArchiveFolderWait), at most
// kMaxWaitsPerAccount per account: as many as the log keeps entries, since an older one would have
// no entry left to replace.
//
// File format: {"moves": [{"accountId": UUID, "copiedTo": mailbox (optional), "entry": {the entry
// as the log writes it}, "replaces": UUID (optional), "uid": n, "uidValidity": n}, ...],
// "waitingForArchiveFolder":
// [{"accountId": UUID, "entry": {the failed entry}, "refusal": text, "uid": n, "uidValidity": n},
// ...]}, each list oldest first. A file without "waitingForArchiveFolder" (an earlier version's)
// holds no waiting message.
class PendingArchiveMoves {
public:
    static constexpr std::string_view kFileName = "pending-archive-moves.json";
    // The folder of the file (the processing log's); nullopt when none is available.
    using Folder = std::function<std::optional<std::filesystem::path>()>;

    explicit PendingArchiveMoves(Folder folder);

    // Keeps `move` (its entry's texts bounded, ProcessingLogEntry::bound()), in place of one kept
    // for the same account and UID. Throws Error when there is no folder, or the file cannot be
    // written, or it is there but cannot be read (it is then left as it is).
    void add(const PendingArchiveMove& move);
    // Forgets the move of this account and UID (nothing when none is kept). Throws like add().
    void remove(const UUID& accountId, std::uint32_t uid);
    // The moves kept for the account, oldest first. Never throws: a file that cannot be decoded is
    // logged and renamed aside ("<name>.corrupt-<UTC time>") and reads as empty; one that cannot be
    // read is logged, left as it is and reads as empty.
    std::vector<PendingArchiveMove> forAccount(const UUID& accountId);

    // Keeps `wait` (its entry bounded) in place of one kept for the same account and UID; the
    // account's oldest goes when it would hold more than kMaxWaitsPerAccount. Throws like add().
    void addWait(const ArchiveFolderWait& wait);
    // Forgets the wait of this account and UID (nothing when none is kept). Throws like add().
    void removeWait(const UUID& accountId, std::uint32_t uid);
    // The account's messages waiting for an archive folder, oldest first. Never throws (as
    // forAccount()).
    std::vector<ArchiveFolderWait> waitsForAccount(const UUID& accountId);

    // Removes the temporary files that killed writes of the file left beside it. Never throws.
    std::size_t removeAbandonedTemporaryFiles();

    static constexpr std::size_t kMaxWaitsPerAccount = 500;

    // What the file holds.
    struct Contents {
        std::vector<PendingArchiveMove> moves;
        std::vector<ArchiveFolderWait> waits;
        bool operator==(const Contents&) const = default;
    };
    static std::string encode(const Contents& contents);
    // Throws DecodingError for a document not in the written form.
    static Contents decode(std::string_view json);

private:
    std::filesystem::path requireFile() const;
    // Under the lock: the file read, `edit` applied, and the file written when it returns true.
    // Throws like add().
    void change(const std::function<bool(Contents&)>& edit);
    // Under the lock: what the file holds; nothing when there is no folder. Never throws.
    Contents read();
    // What the file holds; a damaged one is set aside and reads as empty. One that cannot be read
    // (or set aside) reads as empty too, or, `forChange`, throws: it is never written over.
    Contents loadLocked(const std::filesystem::path& file, bool forChange);
    void saveLocked(const std::filesystem::path& file, const Contents& contents);

    const Folder folder_;
    std::mutex mutex_;
};

}  // namespace vt
