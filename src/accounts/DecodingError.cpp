/*
 * Builds decoding errors: each factory composes one localized sentence and one diagnostic text and
 * passes both, with the kind, to the private constructor.
 */
#include "accounts/DecodingError.h"

namespace vt {

DecodingError::DecodingError(Kind kind, std::string key, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), kind_(kind), key_(std::move(key)) {}

DecodingError DecodingError::keyNotFound(const std::string& key) {
    return DecodingError(Kind::keyNotFound, key, "The data couldn't be read because \"" + key + "\" is missing.",
                         "DecodingError.keyNotFound(\"" + key + "\")");
}

// `expected` goes into the diagnostic text only, as in typeMismatch("id", "UUID"); the localized
// sentence names just the key.
DecodingError DecodingError::typeMismatch(const std::string& key, const std::string& expected) {
    return DecodingError(Kind::typeMismatch, key,
                         "The data couldn't be read because \"" + key + "\" isn't in the correct format.",
                         "DecodingError.typeMismatch(\"" + key + "\", expected " + expected + ")");
}

// No key is known here, so `detail` must carry the cause, without quoting the document.
DecodingError DecodingError::dataCorrupted(const std::string& detail) {
    return DecodingError(Kind::dataCorrupted, "", "The data couldn't be read because it isn't in the correct format.",
                         "DecodingError.dataCorrupted(" + detail + ")");
}

}  // namespace vt
