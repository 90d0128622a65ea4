/*
 * Writes the dataset as JSON member by member and reads it back the same way, without building a
 * document tree. Encoding fixes the key order; decoding accepts keys in any order and notes the
 * required ones in a bit mask, which is checked once the object has been read.
 */
#include "records/CollectedDataset.h"

#include "records/DecodingError.h"
#include "records/JSONFields.h"
#include "records/JSONWriter.h"

#include "records/JSONReader.h"

namespace vt {

// The order of the calls is the order in the file, so a new member must be inserted at its
// alphabetical place.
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
        // Fractions of a second are lost here, so a dataset holding them does not compare equal
        // after being written and read back.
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
        // Tests presence, not truth: a label of false is written as false.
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

namespace {

CollectedEvalEmail readEmail(JSONReader& r, const std::string& path) {
    using namespace json_fields;
    beginObject(r, path);
    CollectedEvalEmail e;
    // One bit per required key, in the order of the list passed to requireKeys: id is 1, subject
    // 2, up to collectedAt 128. A complete message gives 255; one without sender gives 251. A new
    // required key needs the next bit and the matching place in that list.
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        // Assignment binds tighter than the comma, so the value is stored first and the bit set
        // after it. A repeated key overwrites the earlier value.
        if (key == "id") e.id = readString(r, path, key), seen |= 1;
        else if (key == "subject") e.subject = readString(r, path, key), seen |= 2;
        else if (key == "sender") e.sender = readString(r, path, key), seen |= 4;
        else if (key == "recipients") e.recipients = readString(r, path, key), seen |= 8;
        else if (key == "body") e.body = readString(r, path, key), seen |= 16;
        else if (key == "rawEmail") e.rawEmail = readString(r, path, key), seen |= 32;
        else if (key == "modelDecision") e.modelDecision = readBoolean(r, path, key), seen |= 64;
        else if (key == "collectedAt") e.collectedAt = readISO8601Date(r, path, key), seen |= 128;
        else if (key == "shouldArchive") e.shouldArchive = readOptionalBoolean(r, path, key);
        else if (key == "reason") e.reason = readOptionalString(r, path, key);
        else r.skipValue();
    }
    requireKeys(seen, {"id", "subject", "sender", "recipients", "body", "rawEmail", "modelDecision", "collectedAt"},
                path);
    return e;
}

}  // namespace

CollectedDataset CollectedDataset::decode(std::string_view json) {
    using namespace json_fields;
    JSONReader r(json);
    beginObject(r, "");
    CollectedDataset dataset;
    std::uint32_t seen = 0;
    std::string key;
    while (r.nextMember(key)) {
        if (key == "emails") {
            beginArray(r, "emails");
            // If "emails" occurs twice, the later array replaces the earlier one. Starting empty
            // also makes size() the index of the element being read, beginning at 0.
            dataset.emails.clear();
            while (r.nextElement()) dataset.emails.push_back(readEmail(r, elementPath("emails", dataset.emails.size())));
            seen |= 1;
        } else if (key == "userPreferences") {
            dataset.userPreferences = readString(r, "", key);
            seen |= 2;
        } else {
            r.skipValue();
        }
    }
    r.finish();
    // An empty array counts as present, but {"emails": []} sets only bit 1 and is refused for
    // lacking "userPreferences".
    requireKeys(seen, {"emails", "userPreferences"}, "");
    return dataset;
}

}  // namespace vt
