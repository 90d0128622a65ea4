/*
 * Appends one record per call to a JSON dataset in the shared container, by reading the whole
 * file, adding to it in memory and writing it back. The first collect call settles whether
 * anything is written, and later calls reuse that answer. One mutex guards the cached answer, the
 * count and the file between reading and writing; the methods that use these take it, and the
 * inner save expects it held. A failed save ends in the log, and the count then keeps its old
 * value.
 */
#include "records/EvalDatasetCollector.h"

#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "records/EvalCollectorError.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace vt {

namespace {

constexpr std::string_view kEvalDatasetCollectorTag = "Vellumtide Eval";

// The number of an identifier "c<digits>", 0 for anything else (a hand-edited id).
std::size_t recordNumber(const std::string& id) {
    // At most 18 digits after the c are taken, which fit a 64-bit number without overflow. A text
    // such as "c12a" or "c" gives 0 and so cannot raise the highest number.
    if (id.size() < 2 || id[0] != 'c' || id.size() > 19) return 0;
    std::size_t n = 0;
    for (std::size_t i = 1; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(id[i] - '0');
    }
    return n;
}

// Pads to three digits and grows beyond them: 7 gives "c007", 1234 gives "c1234".
std::string recordId(std::size_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "c%03zu", number);
    return buf;
}

}  // namespace

EvalDatasetCollector& EvalDatasetCollector::shared() {
    static EvalDatasetCollector instance;
    return instance;
}

std::optional<std::filesystem::path> EvalDatasetCollector::containerURL() const { return sharedContainerDirectory(); }

bool EvalDatasetCollector::isCollectionEnabled() {
    auto dir = sharedContainerDirectory();
    if (!dir) return false;
    std::error_code ec;
    // The error_code overload makes a failed lookup count as false instead of throwing.
    return std::filesystem::exists(*dir / kMarkerFileName, ec);
}

std::optional<bool> EvalDatasetCollector::isEnabled() const {
    std::lock_guard lock(mutex_);
    return isEnabled_;
}

int EvalDatasetCollector::collectedCount() const {
    std::lock_guard lock(mutex_);
    return collectedCount_;
}

void EvalDatasetCollector::saveDataset(const CollectedDataset& dataset) {
    std::lock_guard lock(mutex_);
    saveLocked(dataset);
}

// Does not lock, because collect already holds the mutex and one thread cannot lock a std::mutex
// twice.
void EvalDatasetCollector::saveLocked(const CollectedDataset& dataset) const {
    auto dir = containerURL();
    if (!dir) throw EvalCollectorError();
    writeFileAtomically(*dir / kDatasetFileName, dataset.encoded(), 0600);
}

void EvalDatasetCollector::collect(std::string_view subject, std::string_view sender, std::string_view recipients,
                                   std::string_view body, std::string_view rawEmail, bool modelDecision,
                                   std::string_view userPreferences) {
    // The lock spans the file I/O: the file is what this step reads and extends, and nothing
    // else is called while it is held.
    std::lock_guard lock(mutex_);
    if (!isEnabled_) {
        isEnabled_ = isCollectionEnabled();
        if (*isEnabled_) {
            logLine(kEvalDatasetCollectorTag, "Raw email collection ENABLED");
            // Once per run, before its first write: what a killed write of an earlier run left.
            if (auto dir = containerURL()) removeAbandonedTemporaryFiles(*dir / kDatasetFileName);
        }
    }
    if (!*isEnabled_) return;

    std::optional<CollectedDataset> dataset;
    std::optional<std::filesystem::path> damaged;
    if (auto dir = containerURL()) {
        auto path = *dir / kDatasetFileName;
        try {
            if (auto bytes = readFile(path)) dataset = CollectedDataset::decode(*bytes);
        } catch (const Error&) {
            damaged = path;
        }
    }
    if (!dataset) dataset = CollectedDataset{{}, std::string(userPreferences)};

    // Starting from the record count covers files with edited ids: three records without a usable
    // number give c004, while c001 and c007 give c008.
    std::size_t highest = dataset->emails.size();
    for (const auto& e : dataset->emails) highest = std::max(highest, recordNumber(e.id));

    CollectedEvalEmail record;
    record.id = recordId(highest + 1);
    record.subject = subject;
    record.sender = sender;
    record.recipients = recipients;
    record.body = body;
    record.rawEmail = rawEmail;
    record.modelDecision = modelDecision;
    record.collectedAt = Date::now();
    dataset->emails.push_back(std::move(record));

    try {
        // The rename comes first: if it throws, the save is skipped and the damaged file is not
        // overwritten.
        if (damaged) {
            auto aside = moveAsideCorrupt(*damaged);
            logLine(kEvalDatasetCollectorTag, "Kept the unreadable dataset as %@", aside.filename().string());
        }
        saveLocked(*dataset);
    } catch (const std::exception& e) {
        logLine(kEvalDatasetCollectorTag, "Failed to save collected email: %@", localizedDescriptionOf(e));
        return;
    }
    collectedCount_ = static_cast<int>(dataset->emails.size());
    logLine(kEvalDatasetCollectorTag, "Collected email #%d: '%@'", collectedCount_, subject);
}

}  // namespace vt
