/*
 * Keeps two lists, moves and waits, in one JSON file and treats that file as the state: nothing is
 * cached between calls. A modification goes through change(), which locks, loads, lets a lambda
 * edit the contents and saves if it returned true; a query goes through read(), which locks and
 * loads but turns a missing folder into an empty result. Both use loadLocked(), whose forChange
 * flag decides whether an unreadable file throws or reads as empty. encode() and decode() must
 * agree on the member names, since the next call reads what the last one wrote.
 */
#include "records/PendingArchiveMoves.h"

#include "platform/FileIO.h"
#include "platform/Log.h"
#include "records/DecodingError.h"
#include "records/JSONFields.h"
#include "records/JSONReader.h"
#include "records/JSONWriter.h"
#include "records/ProcessingLog.h"

#include <algorithm>
#include <limits>

namespace vt {

namespace {

constexpr std::string_view kPendingArchiveMovesTag = "Vellumtide";

std::uint32_t readUID(JSONReader& r, const std::string& path, std::string_view key, bool zeroAllowed) {
    const auto value = json_fields::readOptionalInteger(r, path, key);
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0.
    // Zero passes only for uidValidity, where it means unknown; as a uid it is rejected.
    if (!value || *value < (zeroAllowed ? 0 : 1) || *value > std::numeric_limits<std::uint32_t>::max())
        throw DecodingError(json_fields::memberPath(path, key), "expected an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(*value);
}

UUID readUUID(JSONReader& r, const std::string& path, std::string_view key) {
    auto id = UUID::parse(json_fields::readString(r, path, key));
    if (!id) throw DecodingError(json_fields::memberPath(path, key), "expected a UUID string");
    return *id;
}

PendingArchiveMove readMove(JSONReader& r, const std::string& path) {
    using namespace json_fields;
    beginObject(r, path);
    PendingArchiveMove move;
    // One bit per required member, in the order of the names given to requireKeys() below. A move
    // without "uid" ends with 1 + 4 + 8 = 13 instead of 15. A new required member needs the next
    // free bit and its name at the end of that list.
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "accountId") {
            move.accountId = readUUID(r, path, key);
            seen |= 1;
        } else if (key == "replaces") {
            // Sets no bit in `seen`, as for "copiedTo": encode() leaves both out when they have no
            // value, so a move without them must still decode.
            move.replaces = readUUID(r, path, key);
        } else if (key == "copiedTo") {
            move.copiedTo = readString(r, path, key);
        } else if (key == "uid") {
            move.uid = readUID(r, path, key, false);
            seen |= 2;
        } else if (key == "uidValidity") {
            move.uidValidity = readUID(r, path, key, true);
            seen |= 4;
        } else if (key == "entry") {
            move.entry = readProcessingLogEntry(r, memberPath(path, key));
            seen |= 8;
        } else {
            // An unknown member is passed over rather than refused. It is not kept, so the next
            // write of the file drops it.
            r.skipValue();
        }
    }
    requireKeys(seen, {"accountId", "uid", "uidValidity", "entry"}, path);
    return move;
}

ArchiveFolderWait readWait(JSONReader& r, const std::string& path) {
    using namespace json_fields;
    beginObject(r, path);
    ArchiveFolderWait wait;
    // Counted as in readMove(), with "refusal" as a fifth required member: a complete wait gives
    // 31.
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "accountId") {
            wait.accountId = readUUID(r, path, key);
            seen |= 1;
        } else if (key == "uid") {
            wait.uid = readUID(r, path, key, false);
            seen |= 2;
        } else if (key == "uidValidity") {
            wait.uidValidity = readUID(r, path, key, true);
            seen |= 4;
        } else if (key == "entry") {
            wait.failedEntry = readProcessingLogEntry(r, memberPath(path, key));
            seen |= 8;
        } else if (key == "refusal") {
            wait.refusal = readString(r, path, key);
            seen |= 16;
        } else {
            r.skipValue();
        }
    }
    requireKeys(seen, {"accountId", "uid", "uidValidity", "entry", "refusal"}, path);
    return wait;
}

}  // namespace

PendingArchiveMoves::PendingArchiveMoves(Folder folder) : folder_(std::move(folder)) {}

std::string PendingArchiveMoves::encode(const Contents& contents) {
    std::string out;
    JSONWriter w(out);
    w.beginObject();
    // Written even when there are no moves, because decode() refuses a document without this key.
    // A file that holds only waits therefore starts with an empty "moves" list.
    w.key("moves");
    w.beginArray();
    for (const auto& move : contents.moves) {
        w.beginObject();
        w.key("accountId");
        w.string(move.accountId.string());
        // The optional members sit at their alphabetical places between the fixed ones, since the
        // writer keeps the order of the calls and does not sort.
        if (move.copiedTo) {
            w.key("copiedTo");
            w.string(*move.copiedTo);
        }
        w.key("entry");
        writeProcessingLogEntry(w, move.entry);
        if (move.replaces) {
            w.key("replaces");
            w.string(move.replaces->string());
        }
        w.key("uid");
        w.integer(move.uid);
        w.key("uidValidity");
        w.integer(move.uidValidity);
        w.endObject();
    }
    w.endArray();
    if (!contents.waits.empty()) {
        w.key("waitingForArchiveFolder");
        w.beginArray();
        for (const auto& wait : contents.waits) {
            w.beginObject();
            w.key("accountId");
            w.string(wait.accountId.string());
            // The member is called "entry" here as in a move, though the field is failedEntry;
            // readWait() maps it back.
            w.key("entry");
            writeProcessingLogEntry(w, wait.failedEntry);
            w.key("refusal");
            w.string(wait.refusal);
            w.key("uid");
            w.integer(wait.uid);
            w.key("uidValidity");
            w.integer(wait.uidValidity);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
    out.push_back('\n');
    return out;
}

PendingArchiveMoves::Contents PendingArchiveMoves::decode(std::string_view json) {
    using namespace json_fields;
    JSONReader r(json);
    beginObject(r, "");
    Contents contents;
    bool haveMoves = false;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "moves") {
            beginArray(r, "moves");
            // Should the key appear twice, the later list replaces the earlier one instead of
            // adding to it. The size before each push_back is the index of the element being read,
            // and so gives its path in an error message.
            contents.moves.clear();
            while (r.nextElement()) contents.moves.push_back(readMove(r, elementPath("moves", contents.moves.size())));
            haveMoves = true;
        } else if (key == "waitingForArchiveFolder") {
            beginArray(r, key);
            contents.waits.clear();
            while (r.nextElement()) contents.waits.push_back(readWait(r, elementPath(key, contents.waits.size())));
        } else {
            r.skipValue();
        }
    }
    r.finish();
    // Only "moves" is required; without "waitingForArchiveFolder" the waits stay empty.
    if (!haveMoves) throw DecodingError("", "missing key \"moves\"");
    return contents;
}

std::filesystem::path PendingArchiveMoves::requireFile() const {
    // The folder is asked for anew on each call, so one that becomes available later is found
    // without a new object.
    const auto dir = folder_ ? folder_() : std::nullopt;
    if (!dir) throw Error("App Group container is not accessible", "PendingArchiveMoves.noFolder");
    return *dir / kFileName;
}

// The caller must hold mutex_. There are three outcomes: the decoded contents; empty contents,
// which a change may then save as a new file; or, for a change only, an exception that stops it
// before saveLocked() could replace a file still in place.
PendingArchiveMoves::Contents PendingArchiveMoves::loadLocked(const std::filesystem::path& file, bool forChange) {
    std::optional<std::string> bytes;
    try {
        bytes = readFile(file);
    } catch (const Error& e) {
        // Still there, only not readable now (its mode changed, an I/O error): a change written over
        // it would drop every move and waiting message it holds, so none is made until it reads.
        logLine(kPendingArchiveMovesTag, "WARNING: Failed to read the pending archive moves: %@", e.localizedDescription());
        if (forChange) throw;
        return {};
    }
    // No bytes and no error means there is nothing to decode, which is the normal state after
    // saveLocked() has removed the file.
    if (!bytes) return {};
    try {
        return decode(*bytes);
    } catch (const Error& e) {
        logLine(kPendingArchiveMovesTag, "WARNING: Failed to read the pending archive moves, setting them aside: %@", e.localizedDescription());
        try {
            // Once the damaged file is renamed, its name is free: even a change goes on from empty
            // contents and writes a new file, with the old bytes kept under the other name.
            moveAsideCorrupt(file);
        } catch (const Error& aside) {
            // The bare throw below passes on the error of the renaming, not the decoding error
            // that led to it.
            logLine(kPendingArchiveMovesTag, "WARNING: Could not set the pending archive moves aside: %@", aside.localizedDescription());
            // Kept where it is: nothing is written over it.
            if (forChange) throw;
        }
        return {};
    }
}

void PendingArchiveMoves::saveLocked(const std::filesystem::path& file, const Contents& contents) {
    // Both lists must be empty before the file goes, as they share it: removing the last move must
    // not take the waits along. Removing a file that does not exist sets no error code, so that
    // case succeeds.
    if (contents.moves.empty() && contents.waits.empty()) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) throw FileError(file, "remove", ec.value());
        return;
    }
    writeFileAtomically(file, encode(contents), 0600);
}

void PendingArchiveMoves::change(const std::function<bool(Contents&)>& edit) {
    // Held from the load to the save, so that two changes cannot both start from the same contents
    // and one undo the other. The mutex is not recursive: `edit` must not call back into this
    // object.
    std::lock_guard lock(mutex_);
    const auto file = requireFile();
    Contents contents = loadLocked(file, true);
    // When `edit` returns false the file is not rewritten, which is how removing a record that is
    // not kept costs only a read.
    if (edit(contents)) saveLocked(file, contents);
}

PendingArchiveMoves::Contents PendingArchiveMoves::read() {
    std::lock_guard lock(mutex_);
    std::optional<std::filesystem::path> file;
    try {
        file = requireFile();
    } catch (const Error&) {
        // A query has nothing to lose without a folder, so it answers empty where change() lets
        // the error through.
        return {};
    }
    return loadLocked(*file, false);
}

namespace {

// Which records are the account's (of one message of it), and the account's own of a list.
template <class Record>
auto ofAccount(const UUID& accountId) {
    // The id is captured by value because the predicate outlives the call that made it.
    return [accountId](const Record& r) { return r.accountId == accountId; };
}

template <class Record>
auto ofMessage(const UUID& accountId, std::uint32_t uid) {
    return [accountId, uid](const Record& r) { return r.accountId == accountId && r.uid == uid; };
}

template <class Record>
std::vector<Record> accountsOwn(std::vector<Record> list, const UUID& accountId) {
    // erase_if keeps the order of what remains, so the result stays oldest first.
    std::erase_if(list, [&](const Record& r) { return r.accountId != accountId; });
    return list;
}

}  // namespace

void PendingArchiveMoves::add(const PendingArchiveMove& move) {
    change([&](Contents& contents) {
        // Erased and then appended, not overwritten in place: a move kept again for the same
        // message becomes the newest in the list.
        std::erase_if(contents.moves, ofMessage<PendingArchiveMove>(move.accountId, move.uid));
        contents.moves.push_back(move);
        // Bounds the stored copy; the caller's move is const and keeps its full texts.
        contents.moves.back().entry.bound();
        return true;
    });
}

void PendingArchiveMoves::remove(const UUID& accountId, std::uint32_t uid) {
    change([&](Contents& contents) { return std::erase_if(contents.moves, ofMessage<PendingArchiveMove>(accountId, uid)) > 0; });
}

std::vector<PendingArchiveMove> PendingArchiveMoves::forAccount(const UUID& accountId) {
    return accountsOwn(read().moves, accountId);
}

void PendingArchiveMoves::addWait(const ArchiveFolderWait& wait) {
    change([&](Contents& contents) {
        auto& waits = contents.waits;
        std::erase_if(waits, ofMessage<ArchiveFolderWait>(wait.accountId, wait.uid));
        waits.push_back(wait);
        waits.back().failedEntry.bound();
        const auto own = ofAccount<ArchiveFolderWait>(wait.accountId);
        // Counted after the new wait is in. With 500 kept, a wait for another message makes 501
        // and the first match, the oldest, goes; a wait for a message already kept makes 499 and
        // then 500, and none goes. Other accounts' waits are neither counted nor erased.
        if (static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), own)) > kMaxWaitsPerAccount)
            waits.erase(std::find_if(waits.begin(), waits.end(), own));
        return true;
    });
}

void PendingArchiveMoves::removeWait(const UUID& accountId, std::uint32_t uid) {
    change([&](Contents& contents) { return std::erase_if(contents.waits, ofMessage<ArchiveFolderWait>(accountId, uid)) > 0; });
}

std::vector<ArchiveFolderWait> PendingArchiveMoves::waitsForAccount(const UUID& accountId) {
    return accountsOwn(read().waits, accountId);
}

std::size_t PendingArchiveMoves::removeAbandonedTemporaryFiles() {
    // Taken so that no write by this object is under way while temporary files are removed.
    std::lock_guard lock(mutex_);
    const auto dir = folder_ ? folder_() : std::nullopt;
    if (!dir) return 0;
    // The vt:: is needed: inside the class the plain name finds this member function, which takes
    // no argument.
    return vt::removeAbandonedTemporaryFiles(*dir / kFileName);
}

}  // namespace vt
