#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {
// The account records have an error of the same name; this one is vt::records::DecodingError
// underneath, so that a program holding both (the application does) has two classes, not one
// name with two layouts. Code of this layer names it DecodingError as before.
inline namespace records {

// A stored JSON document that does not have the shape its reader requires. `path` names the
// offending value ("entries[3].recipients.bcc"), `problem` what is wrong with it.
class DecodingError : public Error {
public:
    DecodingError(const std::string& path, const std::string& problem);
};

}  // namespace records
}  // namespace vt
