/*
 * Pairs the schema that asks a model for an email summary with the reader that fills the struct
 * from its answer. Both spell the same six property names, so a rename must be made in both or
 * fromContent() throws.
 */
#include "decision/EmailSummaryOutput.h"

namespace vt {

const GenerationSchema& EmailSummaryOutput::generationSchema() {
    using Type = GenerationSchema::PropertyType;
    // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
    static const GenerationSchema schema(
        "Structured summary of an email",
        {{"from", Type::string, "Who sent this email (name and/or address)"},
         {"to", Type::string, "Who is this email addressed to"},
         {"category", Type::string,
          "The type of email: newsletter, promotional, notification, personal, work_discussion, calendar, "
          "transactional, mailing_list, automated_alert, or other"},
         {"topic", Type::string, "What this email is about in one sentence"},
         {"needsResponse", Type::boolean,
          "Is there an explicit question, deadline, or action item directed at the recipient? true only if the email "
          "directly asks the recipient to do something specific."},
         {"urgency", Type::string, "How urgent is this: low, normal, or high"}});
    return schema;
}

EmailSummaryOutput EmailSummaryOutput::fromContent(const GeneratedContent& content) {
    // The listed categories and urgencies stand only in the descriptions, so another word from the
    // model is stored as it comes.
    return EmailSummaryOutput{content.stringValue("from"),  content.stringValue("to"),
                              content.stringValue("category"), content.stringValue("topic"),
                              content.boolValue("needsResponse"), content.stringValue("urgency")};
}

}  // namespace vt
