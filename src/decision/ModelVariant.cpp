/*
 * Gives each variant its fixed texts and limits, and joins them with information keys into the
 * download address. Each choice tests for qwen3B and treats anything else as the 7B model, so a
 * further case would silently get the 7B values until every method here is extended.
 */
#include "decision/ModelVariant.h"

#include "platform/InfoKeys.h"
#include "platform/Text.h"

namespace vt {

// The match is exact, letter case included: "Qwen-3B" gives nullopt.
std::optional<ModelVariant> ModelVariant::fromRawValue(std::string_view raw) {
    if (raw == "qwen-3b") return ModelVariant(qwen3B);
    if (raw == "qwen-7b") return ModelVariant(qwen7B);
    return std::nullopt;
}

std::string_view ModelVariant::rawValue() const { return case_ == qwen3B ? "qwen-3b" : "qwen-7b"; }

std::string_view ModelVariant::fileName() const {
    return case_ == qwen3B ? "qwen2.5-3b-instruct-q4_k_m.gguf" : "Qwen2.5-7B-Instruct-Q4_K_M.gguf";
}

std::string ModelVariant::displayName() const { return std::string("Qwen 2.5") + (case_ == qwen3B ? " 3B" : " 7B"); }

std::string_view ModelVariant::downloadSizeText() const { return case_ == qwen3B ? "~2 GB" : "~4.7 GB"; }

std::string_view ModelVariant::memoryText() const { return case_ == qwen3B ? "~3 GB" : "~6 GB"; }

std::string_view ModelVariant::subtitle() const {
    return case_ == qwen3B ? "Recommended" : "Try if not happy with categorization";
}

std::string ModelVariant::repositoryID() const {
    const std::string owner = case_ == qwen3B ? std::string("Qwen") : infoValue("ModelQwen7BOwner");
    const std::string repository = case_ == qwen3B ? "Qwen2.5-3B-Instruct-GGUF" : "Qwen2.5-7B-Instruct-GGUF";
    return owner + "/" + repository;
}

std::string ModelVariant::downloadURL() const {
    // Trailing slashes are dropped so that the join below puts exactly one between the base and
    // the repository.
    std::string base = infoValue("ModelHostingBaseURL");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + repositoryID() + "/resolve/main/" + std::string(fileName());
}

std::optional<std::string> ModelVariant::expectedSHA256() const {
    // Normalized so that a key with upper-case digits or a stray newline still equals a lower-case
    // hex digest; a key of blanks counts as empty.
    const std::string value = text::lowercased(text::trimWhitespaceAndNewlines(
        infoValue(case_ == qwen3B ? "ModelSHA256Qwen3B" : "ModelSHA256Qwen7B")));
    if (value.empty()) return std::nullopt;
    return value;
}

std::uint64_t ModelVariant::maximumFileBytes() const {
    constexpr std::uint64_t kGiB = 1024ull * 1024ull * 1024ull;
    return case_ == qwen3B ? 3 * kGiB : 6 * kGiB;
}

}  // namespace vt
