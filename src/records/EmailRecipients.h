#pragma once

#include <string>
#include <vector>

namespace vt {

// The recipients of one message, each list in header order. Equal when all three lists are
// equal element by element.
struct EmailRecipients {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;

    bool operator==(const EmailRecipients&) const = default;
};

}  // namespace vt
