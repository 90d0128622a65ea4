#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// The answer of a decision maker for one message. A decision with all three optional fields
// absent is complete and valid.
struct TriageDecision {
    // A short label of what kind of message the decision maker took it for.
    std::string emailType{};
    // Shown to the user and written to the processing log.
    std::string reasoning{};
    // true = move the message to the archive mailbox; false = leave it in the inbox.
    bool shouldArchive = false;
    // A short snake_case tag naming the path that decided ("llama_pipeline", "llama_oneshot",
    // "signal_gate"); absent when the decision maker gives none.
    std::optional<std::string> decisionSource{};
    std::optional<std::int64_t> confidence{};
    std::optional<std::string> customCategory{};

    bool operator==(const TriageDecision&) const = default;
};

}  // namespace vt
