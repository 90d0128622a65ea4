#pragma once

#include "records/ProcessingLogEntry.h"

#include <string>
#include <string_view>
#include <vector>

namespace vt {

class JSONReader;
class JSONWriter;

// The root of "processing-log.json": the entries, newest first (index 0 is the entry added
// last). Equal when the entry lists are equal element by element.
//
// File format: one UTF-8 JSON object {"entries": [...]}, pretty-printed, the keys of every object
// in ascending order, dates as ISO 8601 UTC texts with whole seconds ("2025-03-01T09:15:42Z"),
// optional fields left out when absent (never null). The list is never re-sorted, either way.
struct ProcessingLog {
    std::vector<ProcessingLogEntry> entries;

    bool operator==(const ProcessingLog&) const = default;

    // The document as written to disk. Fractions of a second are dropped from dates; bytes that
    // are not UTF-8 are written as U+FFFD. Never fails.
    std::string encoded() const;

    // Reads a document in the written form (any valid JSON text of the same values). Missing or
    // null "dateSent" reads as the timestamp, missing or null "errorOccurred" as false, missing or
    // null optional fields as absent; unknown keys are ignored. Any other violation anywhere
    // throws DecodingError: no partial list comes out of a damaged file.
    static ProcessingLog decode(std::string_view json);
};

// One entry object exactly as the log file writes and reads it, for other stored files that keep
// entries. The reader throws DecodingError naming `path` as decode() does.
void writeProcessingLogEntry(JSONWriter& writer, const ProcessingLogEntry& entry);
ProcessingLogEntry readProcessingLogEntry(JSONReader& reader, const std::string& path);

}  // namespace vt
