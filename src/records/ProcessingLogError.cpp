/*
 * Builds the failures of the processing log, each with a case to branch on, a readable text and a
 * diagnostic description. The wrapping factories turn the caught exception into text at once, so
 * the new error does not depend on the lifetime of the old one.
 */
#include "records/ProcessingLogError.h"

namespace vt {

// Private, so errors come from the factories alone, which keep the case and its two texts in step.
ProcessingLogError::ProcessingLogError(Case c, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), case_(c) {}

ProcessingLogError ProcessingLogError::fileReadError(const std::exception& e) {
    return {Case::fileReadError, "Failed to read log file: " + localizedDescriptionOf(e),
            "ProcessingLogError.fileReadError(" + describe(e) + ")"};
}

ProcessingLogError ProcessingLogError::fileWriteError(const std::exception& e) {
    return {Case::fileWriteError, "Failed to write log file: " + localizedDescriptionOf(e),
            "ProcessingLogError.fileWriteError(" + describe(e) + ")"};
}

ProcessingLogError ProcessingLogError::jsonDecodingError(const std::exception& e) {
    return {Case::jsonDecodingError, "Failed to decode log JSON: " + localizedDescriptionOf(e),
            "ProcessingLogError.jsonDecodingError(" + describe(e) + ")"};
}

ProcessingLogError ProcessingLogError::jsonEncodingError(const std::exception& e) {
    return {Case::jsonEncodingError, "Failed to encode log JSON: " + localizedDescriptionOf(e),
            "ProcessingLogError.jsonEncodingError(" + describe(e) + ")"};
}

// Wraps nothing, because no exception lies behind it: the log manager throws it when it finds no
// folder.
ProcessingLogError ProcessingLogError::appGroupUnavailable() {
    return {Case::appGroupUnavailable, "App Group container is not accessible", "ProcessingLogError.appGroupUnavailable"};
}

}  // namespace vt
