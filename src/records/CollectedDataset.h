#pragma once

#include "records/CollectedEvalEmail.h"

#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The root of "eval_collected_emails.json": the collected messages, oldest first, and the
// archiving rules that were in force when the file was started.
//
// File format: one UTF-8 JSON object, pretty-printed, keys in ascending order, dates as ISO 8601
// UTC texts with whole seconds, "shouldArchive" and "reason" left out when absent (never null).
struct CollectedDataset {
    std::vector<CollectedEvalEmail> emails;
    std::string userPreferences;

    bool operator==(const CollectedDataset&) const = default;

    std::string encoded() const;
    // Every key but "shouldArchive" and "reason" is required (those two read missing or null as
    // absent); unknown keys are ignored. Throws DecodingError for anything else.
    static CollectedDataset decode(std::string_view json);
};

}  // namespace vt
