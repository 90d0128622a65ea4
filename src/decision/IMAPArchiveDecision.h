#pragma once

#include "decision/GeneratedContent.h"
#include "decision/GenerationSchema.h"

#include <string>

namespace vt {

// The structured answer of the on-device model for one message, generated in this order.
struct IMAPArchiveDecision {
    std::string emailType;
    std::string reasoning;
    bool shouldArchive = false;

    static const GenerationSchema& generationSchema();
    // Throws LanguageModelError decodingFailure when a property is missing or mistyped.
    static IMAPArchiveDecision fromContent(const GeneratedContent& content);

    bool operator==(const IMAPArchiveDecision&) const = default;
};

}  // namespace vt
