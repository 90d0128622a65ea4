#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// One of the two downloadable models, in the order the views list them. Stored, compared and
// hashed as its raw value ("qwen-3b", "qwen-7b").
class ModelVariant {
public:
    enum Case { qwen3B, qwen7B };

    constexpr ModelVariant(Case c) : case_(c) {}
    static constexpr std::array<Case, 2> allCases() { return {qwen3B, qwen7B}; }
    static std::optional<ModelVariant> fromRawValue(std::string_view raw);

    Case value() const { return case_; }
    std::string_view rawValue() const;
    // Exact, letter case included: on disk and in the download path.
    std::string_view fileName() const;
    std::string displayName() const;            // "Qwen 2.5 3B"
    std::string_view downloadSizeText() const;  // "~2 GB"
    std::string_view memoryText() const;        // "~3 GB"
    std::string_view subtitle() const;

    // The model hub's repository the file comes from, "<owner>/<repository>":
    // "Qwen/Qwen2.5-3B-Instruct-GGUF"; the 7B uploader's account is an information key.
    std::string repositoryID() const;
    // https://<ModelHostingBaseURL>/<repositoryID>/resolve/main/<fileName>; the host is an
    // information key.
    std::string downloadURL() const;
    // The file's SHA-256 (lower-case hex) from the information key ModelSHA256Qwen3B or
    // ModelSHA256Qwen7B; nullopt when the key is empty.
    std::optional<std::string> expectedSHA256() const;
    // The most its file may be, in bytes: its known size (about 2.1 GB and 4.7 GB) with a margin
    // for a later upload of the same model; 3 GiB and 6 GiB. A download that passes it is no
    // model file of this variant, and stops.
    std::uint64_t maximumFileBytes() const;

    bool operator==(const ModelVariant&) const = default;

private:
    Case case_;
};

}  // namespace vt
