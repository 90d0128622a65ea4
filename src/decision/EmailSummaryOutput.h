#pragma once

#include "decision/GeneratedContent.h"
#include "decision/GenerationSchema.h"

#include <string>

namespace vt {

// A structured summary of a message. Defined for the on-device model; no decision uses it.
struct EmailSummaryOutput {
    std::string from;
    std::string to;
    std::string category;
    std::string topic;
    bool needsResponse = false;
    std::string urgency;

    static const GenerationSchema& generationSchema();
    static EmailSummaryOutput fromContent(const GeneratedContent& content);
};

}  // namespace vt
