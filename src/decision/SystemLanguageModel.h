#pragma once

#include <string>

namespace vt {

// The operating system's on-device language model. Linux has none: the default model is
// always unavailable, and every session made on it fails with LanguageModelError
// modelUnavailable.
class SystemLanguageModel {
public:
    static const SystemLanguageModel& defaultModel();

    bool isAvailable() const { return false; }
    // Why the model cannot be used, for display.
    std::string unavailableReason() const;

private:
    SystemLanguageModel() = default;
};

}  // namespace vt
