#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// A stored or received JSON document that does not have the expected shape. The texts name the
// offending key but never quote a value: the documents decoded here hold tokens and passwords.
class DecodingError : public Error {
public:
    enum class Kind {
        keyNotFound,    // a required key is absent (or null)
        typeMismatch,   // a key holds a value of the wrong JSON type, out of range or not a listed case
        dataCorrupted,  // the bytes are not a JSON document of the expected kind at all
    };

    static DecodingError keyNotFound(const std::string& key);
    static DecodingError typeMismatch(const std::string& key, const std::string& expected);
    static DecodingError dataCorrupted(const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    // The key concerned ("" for dataCorrupted).
    const std::string& key() const noexcept { return key_; }

private:
    DecodingError(Kind kind, std::string key, std::string localized, std::string description);
    Kind kind_;
    std::string key_;
};

}  // namespace vt
