#include "records/CollectedDataset.h"

#include "records/DecodingError.h"
#include "records/JSONFields.h"
#include "records/JSONWriter.h"

#include <nlohmann/json.hpp>

namespace vt {

std::string CollectedDataset::encoded() const {
    std::string out;
    JSONWriter w(out);
    // Members in ascending order of their names.
    w.beginObject();
    w.key("emails");
    w.beginArray();
    for (const auto& e : emails) {
        w.beginObject();
        w.key("body");
        w.string(e.body);
        w.key("collectedAt");
        w.string(iso8601String(e.collectedAt));
        w.key("id");
        w.string(e.id);
        w.key("modelDecision");
        w.boolean(e.modelDecision);
        w.key("rawEmail");
        w.string(e.rawEmail);
        if (e.reason) {
            w.key("reason");
            w.string(*e.reason);
        }
        w.key("recipients");
        w.string(e.recipients);
        w.key("sender");
        w.string(e.sender);
        if (e.shouldArchive) {
            w.key("shouldArchive");
            w.boolean(*e.shouldArchive);
        }
        w.key("subject");
        w.string(e.subject);
        w.endObject();
    }
    w.endArray();
    w.key("userPreferences");
    w.string(userPreferences);
    w.endObject();
    out.push_back('\n');
    return out;
}

CollectedDataset CollectedDataset::decode(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::parse_error& e) {
        throw DecodingError("", std::string("not valid JSON: ") + e.what());
    }
    using namespace json_fields;
    const auto& root = requireObject(doc, "");
    CollectedDataset dataset;
    const auto& array = requireArray(requireMember(root, "emails", ""), "emails");
    dataset.emails.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        std::string path = elementPath("emails", i);
        const auto& obj = requireObject(array[i], path);
        CollectedEvalEmail e;
        e.id = requireString(obj, "id", path);
        e.subject = requireString(obj, "subject", path);
        e.sender = requireString(obj, "sender", path);
        e.recipients = requireString(obj, "recipients", path);
        e.body = requireString(obj, "body", path);
        e.rawEmail = requireString(obj, "rawEmail", path);
        e.modelDecision = requireBool(obj, "modelDecision", path);
        e.shouldArchive = optionalBool(obj, "shouldArchive", path);
        e.collectedAt = requireISO8601Date(obj, "collectedAt", path);
        e.reason = optionalString(obj, "reason", path);
        dataset.emails.push_back(std::move(e));
    }
    dataset.userPreferences = requireString(root, "userPreferences", "");
    return dataset;
}

}  // namespace vt
