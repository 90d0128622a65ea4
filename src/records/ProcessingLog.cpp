/*
 * Converts the processing log to and from its JSON text by streaming, with no document tree in
 * between. encoded() and decode() handle the outer object and its "entries" list and leave each
 * element to writeEntry() and readEntry(). The same two functions stand behind
 * writeProcessingLogEntry() and readProcessingLogEntry(), through which the pending archive moves
 * store their entries, so a change to an entry's members alters both files. Reading is the more
 * lenient side: it takes members in whatever order they come, skips unknown ones and fills in some
 * that are absent.
 */
#include "records/ProcessingLog.h"

#include "records/DecodingError.h"
#include "records/JSONFields.h"
#include "records/JSONWriter.h"

#include "records/JSONReader.h"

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
    // Optional fields without a value are left out, not written as null. A new member must go in
    // at its alphabetical place, as the writer does not sort.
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
    // Written even when false, as dateSent is always written, although readEntry() can do without
    // either.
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

EmailRecipients readRecipients(JSONReader& r, const std::string& path) {
    using namespace json_fields;
    beginObject(r, path);
    EmailRecipients recipients;
    // One bit per list, in the order of the names below: all three must be present, an empty one
    // as [], giving 1 + 2 + 4 = 7.
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "to") recipients.to = readStringArray(r, path, key), seen |= 1;
        else if (key == "cc") recipients.cc = readStringArray(r, path, key), seen |= 2;
        else if (key == "bcc") recipients.bcc = readStringArray(r, path, key), seen |= 4;
        else r.skipValue();
    }
    requireKeys(seen, {"to", "cc", "bcc"}, path);
    return recipients;
}

ProcessingLogEntry readEntry(JSONReader& r, const std::string& path) {
    using namespace json_fields;
    beginObject(r, path);
    ProcessingLogEntry e;
    // Held apart from the entry until the loop ends: "dateSent" comes before "timestamp" in the
    // written order, so the value to fall back on is not yet known when this member is read.
    std::optional<Date> dateSent;
    // Bits for the seven required members, in the order of the names given to requireKeys(): a
    // complete entry gives 127, one without "body" 127 - 16 = 111. The members that set no bit may
    // be missing.
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "id") {
            auto id = UUID::parse(readString(r, path, key));
            if (!id) throw DecodingError(memberPath(path, key), "expected a UUID string");
            e.id = *id;
            seen |= 1;
        } else if (key == "timestamp") {
            e.timestamp = readISO8601Date(r, path, key);
            seen |= 2;
        } else if (key == "sender") {
            e.sender = readString(r, path, key);
            seen |= 4;
        } else if (key == "subject") {
            e.subject = readString(r, path, key);
            seen |= 8;
        } else if (key == "body") {
            e.body = readString(r, path, key);
            seen |= 16;
        } else if (key == "recipients") {
            // Looks at the kind of the value without consuming it, so that a null is reported
            // under the path of "recipients" before readRecipients() starts on it.
            if (r.peek() == JSONReader::Kind::null) throw DecodingError(memberPath(path, key), "expected an object, found null");
            e.recipients = readRecipients(r, memberPath(path, key));
            seen |= 32;
        } else if (key == "decision") {
            e.decision = readBoolean(r, path, key);
            seen |= 64;
        } else if (key == "dateSent") {
            dateSent = readOptionalISO8601Date(r, path, key);
        } else if (key == "errorOccurred") {
            // A missing or null value reads as false, unlike "decision", which must be there.
            e.errorOccurred = readOptionalBoolean(r, path, key).value_or(false);
        } else if (key == "reasoning") {
            e.reasoning = readOptionalString(r, path, key);
        } else if (key == "errorMessage") {
            e.errorMessage = readOptionalString(r, path, key);
        } else if (key == "messageId") {
            e.messageId = readOptionalString(r, path, key);
        } else if (key == "decisionSource") {
            e.decisionSource = readOptionalString(r, path, key);
        } else if (key == "confidence") {
            e.confidence = readOptionalInteger(r, path, key);
        } else if (key == "customCategory") {
            e.customCategory = readOptionalString(r, path, key);
        } else {
            // The value has to be consumed even though it is not used, or the reader would not
            // stand at the next member. It is lost when the log is next written.
            r.skipValue();
        }
    }
    requireKeys(seen, {"id", "timestamp", "sender", "subject", "body", "recipients", "decision"}, path);
    // Must come after the loop, once the timestamp is known: an entry without a sent date takes
    // the time of its own logging.
    e.dateSent = dateSent.value_or(e.timestamp);
    // A file written before texts were bounded is bounded as it is read, and so at its next write.
    e.bound();
    return e;
}

}  // namespace

// The caller must already have named the member with key(), or be inside an array, since this
// writes just the value.
void writeProcessingLogEntry(JSONWriter& writer, const ProcessingLogEntry& entry) { writeEntry(writer, entry); }

ProcessingLogEntry readProcessingLogEntry(JSONReader& reader, const std::string& path) { return readEntry(reader, path); }

std::string ProcessingLog::encoded() const {
    std::string out;
    std::size_t estimate = 64;
    // Sizes the buffer once, so that a large log does not grow it again and again. One entry with
    // a body of 1000 bytes, a subject of 50 and a sender of 30 gives 64 + 512 + 1080 = 1656, and
    // 1656 + 103 = 1759 reserved. It is an estimate, not a limit: long reasoning or many escapes
    // only make the string grow.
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
    using namespace json_fields;
    JSONReader r(json);
    beginObject(r, "");
    ProcessingLog log;
    bool haveEntries = false;
    std::string key;
    while (r.nextMember(key)) {
        if (key != "entries") {
            r.skipValue();
            continue;
        }
        beginArray(r, "entries");
        // A repeated "entries" key starts the list over, so the last one counts and the element
        // indexes in error paths begin at 0 again.
        log.entries.clear();
        while (r.nextElement()) log.entries.push_back(readEntry(r, elementPath("entries", log.entries.size())));
        haveEntries = true;
    }
    r.finish();
    // An empty list is a valid log, a missing one is not: {} is refused instead of being read as a
    // log without entries.
    if (!haveEntries) throw DecodingError("", "missing key \"entries\"");
    return log;
}

}  // namespace vt
