/*
 * Describes the two-field answer as a schema, built once on first use, and reads generated content
 * back into the struct. Both sides use the same property names, so renaming one means changing it
 * in both places.
 */
#include "decision/TwoPassArchiveDecision.h"

namespace vt {

const GenerationSchema& TwoPassArchiveDecision::generationSchema() {
    using Type = GenerationSchema::PropertyType;
    static const GenerationSchema schema("Decision on whether to archive an email",
                                         {{"reasoning", Type::string, "Explain your decision in 1 sentence"},
                                          {"shouldArchive", Type::boolean, "true = move to archive, false = keep in inbox"}});
    return schema;
}

TwoPassArchiveDecision TwoPassArchiveDecision::fromContent(const GeneratedContent& content) {
    return TwoPassArchiveDecision{content.stringValue("reasoning"), content.boolValue("shouldArchive")};
}

}  // namespace vt
