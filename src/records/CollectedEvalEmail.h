#pragma once

#include "platform/Dates.h"

#include <optional>
#include <string>

namespace vt {

// One collected message with the decision the model took for it. `shouldArchive` and `reason`
// are for a person labelling the file; the application leaves them absent and keeps whatever was
// written into them.
struct CollectedEvalEmail {
    std::string id;  // "c001", "c042", "c1000"
    std::string subject;
    std::string sender;
    std::string recipients;  // as one text, in the form the decision maker received it
    std::string body;
    std::string rawEmail;  // the complete raw message source
    bool modelDecision = false;  // true: archive
    std::optional<bool> shouldArchive;
    Date collectedAt;
    std::optional<std::string> reason;

    bool operator==(const CollectedEvalEmail&) const = default;
};

}  // namespace vt
