#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// A stored JSON document that does not have the shape its reader requires. `path` names the
// offending value ("entries[3].recipients.bcc"), `problem` what is wrong with it.
class DecodingError : public Error {
public:
    DecodingError(const std::string& path, const std::string& problem);
};

}  // namespace vt
