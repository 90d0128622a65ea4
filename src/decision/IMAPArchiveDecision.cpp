/*
 * Holds the schema that asks a model for an archive decision and the reader for its answer, which
 * must agree on the three property names.
 */
#include "decision/IMAPArchiveDecision.h"

namespace vt {

const GenerationSchema& IMAPArchiveDecision::generationSchema() {
    using Type = GenerationSchema::PropertyType;
    // The order matters: the reasoning is generated before shouldArchive, whose description tells
    // the model to decide from the reasoning above.
    static const GenerationSchema schema(
        "LLM response for deciding if an email should be archived (IMAP agent)",
        {{"emailType", Type::string,
          "First, identify what type of email this is (e.g., newsletter, personal, work, notification, etc.)"},
         {"reasoning", Type::string,
          "Explain your decision in 1-2 sentences, starting with 'This email should be archived because...' or "
          "'This email should be kept because...'"},
         {"shouldArchive", Type::boolean,
          "Final decision: Set to true to MOVE TO ARCHIVE, set to false to KEEP IN INBOX. Based on your reasoning "
          "above and the archiving rules, make your decision."}});
    return schema;
}

IMAPArchiveDecision IMAPArchiveDecision::fromContent(const GeneratedContent& content) {
    // Values fill the members by position, and swapping the two strings would still compile.
    return IMAPArchiveDecision{content.stringValue("emailType"), content.stringValue("reasoning"),
                               content.boolValue("shouldArchive")};
}

}  // namespace vt
