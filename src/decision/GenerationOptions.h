#pragma once

#include <optional>
#include <string>

namespace vt {

// How a session samples its answer; every field empty means the model's defaults.
struct GenerationOptions {
    std::optional<std::string> sampling;  // a named sampling mode ("greedy", …)
    std::optional<double> temperature;
    std::optional<int> maximumResponseTokens;
    bool operator==(const GenerationOptions&) const = default;
};

}  // namespace vt
