/*
 * Builds the readable and the technical text of a decoding failure from one path and one problem.
 */
#include "records/DecodingError.h"

namespace vt {

namespace {
// An empty path means the root, giving "the document: expected an object".
std::string where(const std::string& path) { return path.empty() ? "the document" : path; }
}  // namespace

DecodingError::DecodingError(const std::string& path, const std::string& problem)
    : Error("The data couldn't be read because it isn't in the correct format (" + where(path) + ": " + problem + ").",
            "DecodingError.dataCorrupted(" + where(path) + ": " + problem + ")") {}

}  // namespace vt
