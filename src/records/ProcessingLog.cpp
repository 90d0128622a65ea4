#include "records/ProcessingLog.h"

#include "records/DecodingError.h"
#include "records/JSONFields.h"
#include "records/JSONWriter.h"

#include <nlohmann/json.hpp>

namespace vt {

namespace {

void writeStrings(JSONWriter& w, const std::vector<std::string>& list) {
    w.beginArray();
    for (const auto& s : list) w.string(s);
    w.endArray();
}

void writeEntry(JSONWriter& w, const ProcessingLogEntry& e) {
    // Members in ascending order of their names.
    w.beginObject();
    w.key("body");
    w.string(e.body);
    if (e.confidence) {
        w.key("confidence");
        w.integer(*e.confidence);
    }
    if (e.customCategory) {
        w.key("customCategory");
        w.string(*e.customCategory);
    }
    w.key("dateSent");
    w.string(iso8601String(e.dateSent));
    w.key("decision");
    w.boolean(e.decision);
    if (e.decisionSource) {
        w.key("decisionSource");
        w.string(*e.decisionSource);
    }
    if (e.errorMessage) {
        w.key("errorMessage");
        w.string(*e.errorMessage);
    }
    w.key("errorOccurred");
    w.boolean(e.errorOccurred);
    w.key("id");
    w.string(e.id.string());
    if (e.messageId) {
        w.key("messageId");
        w.string(*e.messageId);
    }
    if (e.reasoning) {
        w.key("reasoning");
        w.string(*e.reasoning);
    }
    w.key("recipients");
    w.beginObject();
    w.key("bcc");
    writeStrings(w, e.recipients.bcc);
    w.key("cc");
    writeStrings(w, e.recipients.cc);
    w.key("to");
    writeStrings(w, e.recipients.to);
    w.endObject();
    w.key("sender");
    w.string(e.sender);
    w.key("subject");
    w.string(e.subject);
    w.key("timestamp");
    w.string(iso8601String(e.timestamp));
    w.endObject();
}

ProcessingLogEntry readEntry(const nlohmann::json& value, const std::string& path) {
    using namespace json_fields;
    const auto& obj = requireObject(value, path);
    ProcessingLogEntry e;
    std::string idText = requireString(obj, "id", path);
    auto id = UUID::parse(idText);
    if (!id) throw DecodingError(memberPath(path, "id"), "expected a UUID string");
    e.id = *id;
    e.timestamp = requireISO8601Date(obj, "timestamp", path);
    e.dateSent = optionalISO8601Date(obj, "dateSent", path).value_or(e.timestamp);
    e.sender = requireString(obj, "sender", path);
    std::string recipientsPath = memberPath(path, "recipients");
    const auto& recipients = requireObject(requireMember(obj, "recipients", path), recipientsPath);
    e.recipients.to = requireStringArray(recipients, "to", recipientsPath);
    e.recipients.cc = requireStringArray(recipients, "cc", recipientsPath);
    e.recipients.bcc = requireStringArray(recipients, "bcc", recipientsPath);
    e.subject = requireString(obj, "subject", path);
    e.body = requireString(obj, "body", path);
    e.decision = requireBool(obj, "decision", path);
    e.reasoning = optionalString(obj, "reasoning", path);
    e.errorOccurred = optionalBool(obj, "errorOccurred", path).value_or(false);
    e.errorMessage = optionalString(obj, "errorMessage", path);
    e.messageId = optionalString(obj, "messageId", path);
    e.decisionSource = optionalString(obj, "decisionSource", path);
    e.confidence = optionalInteger(obj, "confidence", path);
    e.customCategory = optionalString(obj, "customCategory", path);
    return e;
}

}  // namespace

std::string ProcessingLog::encoded() const {
    std::string out;
    std::size_t estimate = 64;
    for (const auto& e : entries) estimate += 512 + e.body.size() + e.subject.size() + e.sender.size();
    out.reserve(estimate + estimate / 16);
    JSONWriter w(out);
    w.beginObject();
    w.key("entries");
    w.beginArray();
    for (const auto& e : entries) writeEntry(w, e);
    w.endArray();
    w.endObject();
    out.push_back('\n');
    return out;
}

ProcessingLog ProcessingLog::decode(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::parse_error& e) {
        throw DecodingError("", std::string("not valid JSON: ") + e.what());
    }
    using namespace json_fields;
    const auto& root = requireObject(doc, "");
    const auto& array = requireArray(requireMember(root, "entries", ""), "entries");
    ProcessingLog log;
    log.entries.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) log.entries.push_back(readEntry(array[i], elementPath("entries", i)));
    return log;
}

}  // namespace vt
