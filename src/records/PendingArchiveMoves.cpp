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
    if (!value || *value < (zeroAllowed ? 0 : 1) || *value > std::numeric_limits<std::uint32_t>::max())
        throw DecodingError(json_fields::memberPath(path, key), "expected an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(*value);
}

PendingArchiveMove readMove(JSONReader& r, const std::string& path) {
    using namespace json_fields;
    beginObject(r, path);
    PendingArchiveMove move;
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "accountId") {
            auto id = UUID::parse(readString(r, path, key));
            if (!id) throw DecodingError(memberPath(path, key), "expected a UUID string");
            move.accountId = *id;
            seen |= 1;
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
            r.skipValue();
        }
    }
    requireKeys(seen, {"accountId", "uid", "uidValidity", "entry"}, path);
    return move;
}

}  // namespace

PendingArchiveMoves::PendingArchiveMoves(Folder folder) : folder_(std::move(folder)) {}

std::string PendingArchiveMoves::encode(const std::vector<PendingArchiveMove>& moves) {
    std::string out;
    JSONWriter w(out);
    w.beginObject();
    w.key("moves");
    w.beginArray();
    for (const auto& move : moves) {
        w.beginObject();
        w.key("accountId");
        w.string(move.accountId.string());
        w.key("entry");
        writeProcessingLogEntry(w, move.entry);
        w.key("uid");
        w.integer(move.uid);
        w.key("uidValidity");
        w.integer(move.uidValidity);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    out.push_back('\n');
    return out;
}

std::vector<PendingArchiveMove> PendingArchiveMoves::decode(std::string_view json) {
    using namespace json_fields;
    JSONReader r(json);
    beginObject(r, "");
    std::vector<PendingArchiveMove> moves;
    bool haveMoves = false;
    std::string key;
    while (r.nextMember(key)) {
        if (key != "moves") {
            r.skipValue();
            continue;
        }
        beginArray(r, "moves");
        moves.clear();
        while (r.nextElement()) moves.push_back(readMove(r, elementPath("moves", moves.size())));
        haveMoves = true;
    }
    r.finish();
    if (!haveMoves) throw DecodingError("", "missing key \"moves\"");
    return moves;
}

std::filesystem::path PendingArchiveMoves::requireFile() const {
    const auto dir = folder_ ? folder_() : std::nullopt;
    if (!dir) throw Error("App Group container is not accessible", "PendingArchiveMoves.noFolder");
    return *dir / kFileName;
}

std::vector<PendingArchiveMove> PendingArchiveMoves::loadLocked(const std::filesystem::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = readFile(file);
        if (!bytes) return {};
        return decode(*bytes);
    } catch (const Error& e) {
        logLine(kPendingArchiveMovesTag, "WARNING: Failed to read the pending archive moves, setting them aside: %@", e.localizedDescription());
        if (bytes) {
            try {
                moveAsideCorrupt(file);
            } catch (const Error& aside) {
                logLine(kPendingArchiveMovesTag, "WARNING: Could not set the pending archive moves aside: %@", aside.localizedDescription());
            }
        }
        return {};
    }
}

void PendingArchiveMoves::saveLocked(const std::filesystem::path& file, const std::vector<PendingArchiveMove>& moves) {
    if (moves.empty()) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) throw FileError(file, "remove", ec.value());
        return;
    }
    writeFileAtomically(file, encode(moves), 0600);
}

void PendingArchiveMoves::add(const PendingArchiveMove& move) {
    std::lock_guard lock(mutex_);
    const auto file = requireFile();
    auto moves = loadLocked(file);
    std::erase_if(moves, [&](const PendingArchiveMove& m) { return m.accountId == move.accountId && m.uid == move.uid; });
    moves.push_back(move);
    moves.back().entry.bound();
    saveLocked(file, moves);
}

void PendingArchiveMoves::remove(const UUID& accountId, std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    const auto file = requireFile();
    auto moves = loadLocked(file);
    const auto removed =
        std::erase_if(moves, [&](const PendingArchiveMove& m) { return m.accountId == accountId && m.uid == uid; });
    if (removed > 0) saveLocked(file, moves);
}

std::vector<PendingArchiveMove> PendingArchiveMoves::forAccount(const UUID& accountId) {
    std::lock_guard lock(mutex_);
    std::vector<PendingArchiveMove> out;
    std::optional<std::filesystem::path> file;
    try {
        file = requireFile();
    } catch (const Error&) {
        return out;
    }
    for (auto& move : loadLocked(*file))
        if (move.accountId == accountId) out.push_back(std::move(move));
    return out;
}

std::size_t PendingArchiveMoves::removeAbandonedTemporaryFiles() {
    std::lock_guard lock(mutex_);
    const auto dir = folder_ ? folder_() : std::nullopt;
    if (!dir) return 0;
    return vt::removeAbandonedTemporaryFiles(*dir / kFileName);
}

}  // namespace vt
