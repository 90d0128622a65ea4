#pragma once

#include "decision/GeneratedContent.h"
#include "decision/GenerationSchema.h"

#include <string>

namespace vt {

// A two-field decision for the on-device model. Defined beside IMAPArchiveDecision; no
// decision uses it.
struct TwoPassArchiveDecision {
    std::string reasoning;
    bool shouldArchive = false;

    static const GenerationSchema& generationSchema();
    static TwoPassArchiveDecision fromContent(const GeneratedContent& content);
};

}  // namespace vt
