#pragma once

#include "records/CollectedDataset.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace vt {

// Keeps a file of real messages with the decision the model took for each, for review and hand
// labelling. Off unless a file named "eval_collection_enabled" lies in the shared container; the
// application never creates or removes it. Whether it is on is settled once, at the first
// collection, for the life of the object.
//
// Thread-safe: one call at a time; a collection runs from its read of the file to its write with
// no other call in between.
class EvalDatasetCollector {
public:
    static constexpr std::string_view kDatasetFileName = "eval_collected_emails.json";
    static constexpr std::string_view kMarkerFileName = "eval_collection_enabled";

    // The process-wide collector.
    static EvalDatasetCollector& shared();

    EvalDatasetCollector() = default;
    EvalDatasetCollector(const EvalDatasetCollector&) = delete;
    EvalDatasetCollector& operator=(const EvalDatasetCollector&) = delete;

    // The shared container, or nullopt when it is unavailable.
    std::optional<std::filesystem::path> containerURL() const;

    // Whether the marker file exists in the container (false without a container). Reads no state.
    static bool isCollectionEnabled();

    // Writes the dataset atomically (0600) as "eval_collected_emails.json" in the container.
    // Throws EvalCollectorError without a container, FileError when the write fails.
    void saveDataset(const CollectedDataset& dataset);

    // The collection step, run after a decision maker answered. When collection is on, appends
    // one record (labels absent, collected now) to the file, which keeps the rules text it was
    // started with; a new file starts with `userPreferences`. Records are numbered after the
    // highest number the file already holds, so numbers never repeat across restarts. A file that
    // cannot be read or decoded is renamed aside ("<name>.corrupt-<UTC time>") before a new one is
    // written, so no hand-written label is lost. Never throws: failures are logged.
    void collect(std::string_view subject, std::string_view sender, std::string_view recipients,
                 std::string_view body, std::string_view rawEmail, bool modelDecision,
                 std::string_view userPreferences);

    // Absent until the first collection tested the marker file.
    std::optional<bool> isEnabled() const;
    // 0 at start; after each successful save, the number of messages in the saved file.
    int collectedCount() const;

private:
    void saveLocked(const CollectedDataset& dataset) const;

    mutable std::mutex mutex_;
    std::optional<bool> isEnabled_;
    int collectedCount_ = 0;
};

}  // namespace vt
