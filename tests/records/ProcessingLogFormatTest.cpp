/*
 * Pins down the text format of the processing log in both directions. A hand-written file and a
 * log built in code must turn into one another, down to the byte, and several tests alter parts of
 * that log and send it through encoding and decoding again. Texts the writer would not produce
 * come from a small builder that adds, drops or replaces keys in a minimal document. Decoding is
 * all or nothing: one violation throws DecodingError for the whole document, while optional fields
 * that are missing or null take defaults.
 */
#include "records/DecodingError.h"
#include "records/ProcessingLog.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// Both helpers dereference the parser's result unchecked, so they may only be given texts that
// parse.
Date at(const char* iso) { return *parseISO8601(iso); }
UUID uuid(const char* text) { return *UUID::parse(text); }

// The three entries of fixtures/processing-log.json, newest first.
ProcessingLog fixtureLog() {
    // Must match the fixture file value for value, so a change to one needs the same change in the
    // other. This first entry brings letters outside ASCII, a line break, quotation marks and
    // slashes to the writer.
    ProcessingLog log;
    log.entries.push_back(ProcessingLogEntry::make(
        uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), at("2025-03-01T09:15:42Z"), at("2025-03-01T08:59:00Z"),
        "Shop <news@shop.example>",
        EmailRecipients{{"alice@example.org", "Bob Str\u00f6m <bob@example.org>"}, {}, {"hidden@example.org"}},
        "Spring sale \u273f \u2014 20% off",
        "Weekly digest: 20% off everything.\nUnsubscribe at https://shop.example/u?id=1&x=\"2\"", true,
        "Promotional newsletter from a shop.", false, std::nullopt, "<digest-42@shop.example>", "llama_pipeline", 87,
        "promotions"));
    // The opposite extreme: empty texts, no recipients and none of the optional values apart from
    // the sending date, so the file must show how absent values are left out.
    log.entries.push_back(ProcessingLogEntry::make(uuid("0B7A4D1C-2E3F-4A5B-8C6D-7E8F9A0B1C2D"),
                                                   at("2025-03-01T07:00:05Z"), at("2025-02-28T23:00:00Z"),
                                                   "carol@example.net", {}, "", "", false, std::nullopt, false,
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt));
    // The error case, with a body that tests escaping: JSON allows neither a raw tab nor a raw
    // bell character inside a string, and a backslash has to be doubled.
    log.entries.push_back(ProcessingLogEntry::make(
        uuid("9F1D2C3B-4A5E-4F60-9172-8394A5B6C7D8"), at("2025-02-27T12:31:10Z"), at("2025-02-27T12:30:00Z"),
        "ops@example.com", EmailRecipients{{"dave@example.com"}, {"team@example.com"}, {}}, "Nightly report",
        "Tab\there, a back\\slash and a bell \a.", true, std::nullopt, true, "Not connected to IMAP server",
        "<move-failed@example.com>", "signal_gate", std::nullopt, std::nullopt));
    return log;
}

std::string fixtureText() { return test::readTextFile(std::string(VT_RECORDS_FIXTURES) + "/processing-log.json"); }

TEST(ProcessingLogFormat, ReadsTheHandWrittenFile) {
    EXPECT_EQ(ProcessingLog::decode(fixtureText()), fixtureLog());
}

TEST(ProcessingLogFormat, WritesTheHandWrittenFileByteForByte) {
    // Comparing text and not decoded values also fixes what a reader would ignore, such as the
    // order of keys, indentation, the choice of escapes and the final newline.
    EXPECT_EQ(fixtureLog().encoded(), fixtureText());
}

TEST(ProcessingLogFormat, EmptyLogIsAnEmptyArray) {
    std::string text = ProcessingLog{}.encoded();
    // Even without entries the key is written, because the decoder refuses a document that lacks
    // it.
    EXPECT_EQ(text, "{\n  \"entries\": []\n}\n");
    EXPECT_TRUE(ProcessingLog::decode(text).entries.empty());
}

TEST(ProcessingLogFormat, FractionsOfASecondAreDroppedOnWriting) {
    ProcessingLog log = fixtureLog();
    log.entries.resize(1);
    // The timestamp becomes 09:15:42.8. It must be written as 42 and not rounded up to 43.
    log.entries[0].timestamp = at("2025-03-01T09:15:00Z").addingTimeInterval(42.8);
    std::string text = log.encoded();
    EXPECT_NE(text.find("\"timestamp\": \"2025-03-01T09:15:42Z\""), std::string::npos);
    ProcessingLog back = ProcessingLog::decode(text);
    EXPECT_EQ(back.entries[0].timestamp, at("2025-03-01T09:15:42Z"));
    // The log in memory still holds the .8, so it differs from what was read back: encoding does
    // not change the log it is given.
    EXPECT_NE(back, log);
}

TEST(ProcessingLogFormat, EveryDateTheWriterIsHandedReadsBack) {
    const Date now = at("2025-03-01T09:15:42Z");
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        const Date date = Date::fromTimeIntervalSince1970(edge.since1970);
        // A sending date the file cannot hold counts as none: the entry's date is its timestamp.
        ProcessingLog log = fixtureLog();
        // Goes through make(), which checks the sending date: a storable one is kept, any other
        // gives way to the timestamp, here now.
        log.entries[0] = ProcessingLogEntry::make(log.entries[0].id, now, date, "s", {}, "subject", "", false,
                                                  std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt);
        EXPECT_EQ(log.entries[0].dateSent, isStorableDate(date) ? date : now);
        // And whatever dates an entry holds, its file reads.
        log.entries[1].dateSent = date;
        // Setting the fields directly bypasses the check in make(), so it is the encoder that must
        // turn any date into one the decoder accepts. The value expected back is what
        // iso8601Rounded gives.
        log.entries[2].timestamp = date;
        ProcessingLog read;
        // The assignment sits inside the macro so that a failure prints the encoded text, which
        // shows the date that could not be read.
        ASSERT_NO_THROW(read = ProcessingLog::decode(log.encoded())) << log.encoded();
        ASSERT_EQ(read.entries.size(), 3u);
        EXPECT_EQ(read.entries[1].dateSent, iso8601Rounded(date));
        EXPECT_EQ(read.entries[2].timestamp, iso8601Rounded(date));
    }
}

TEST(ProcessingLogFormat, TextThatIsNotUTF8IsWrittenAsReplacementCharacters) {
    ProcessingLog log = fixtureLog();
    log.entries.resize(1);
    log.entries[0].body = "caf\xE9 \xF0\x9F\x98\x80 \xED\xA0\x80";  // Latin-1 byte, an emoji, a lone surrogate
    ProcessingLog back = ProcessingLog::decode(log.encoded());
    // The byte E9 is followed by a space, so it is no complete UTF-8 sequence and becomes one
    // replacement character. The four bytes of the emoji are valid and stay. ED A0 80 would stand
    // for a surrogate, which UTF-8 forbids, and each of its three bytes is replaced on its own.
    EXPECT_EQ(back.entries[0].body, "caf\uFFFD \U0001F600 \uFFFD\uFFFD\uFFFD");
}

// One entry object with `members` spliced in front of a minimal sound set; `drop` names a key of
// that set to leave out.
std::string document(const std::string& members, const std::string& drop = "",
                     const std::string& recipients = R"({"to": [], "cc": [], "bcc": []})") {
    std::string base;
    // Each key is added with ", " in front, so dropping any of them, even the first, leaves the
    // rest well formed.
    auto add = [&](const std::string& key, const std::string& value) {
        if (key == drop) return;
        base += ", \"" + key + "\": " + value;
    };
    add("id", R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")");
    add("timestamp", R"("2025-03-01T09:15:42Z")");
    add("sender", R"("s")");
    add("subject", R"("t")");
    add("body", R"("b")");
    add("recipients", recipients);
    add("decision", "false");
    // substr(2) removes the leading ", " of base. `members` must therefore be empty or end in ", "
    // itself: with `"confidence": 87, ` the object begins {"confidence": 87, "id": ... To replace
    // a key of the base set, name it in `drop` as well, or it would appear twice.
    std::string object = "{" + members + base.substr(2) + "}";
    return R"({"entries": [)" + object + "]}";
}

TEST(ProcessingLogFormat, ReadsMissingAndNullFieldsAsTheirDefaults) {
    ProcessingLogEntry e = ProcessingLog::decode(document("")).entries.at(0);
    EXPECT_EQ(e.id, uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));  // lower-case digits accepted
    // Without a sending date the entry takes its timestamp, just as make() does for a date it
    // can't store.
    EXPECT_EQ(e.dateSent, e.timestamp);
    EXPECT_FALSE(e.errorOccurred);
    EXPECT_FALSE(e.reasoning);
    EXPECT_FALSE(e.confidence);

    // An explicit null counts as missing for the optional fields. The unknown key carries an array
    // to show that a nested value is skipped too.
    e = ProcessingLog::decode(document(R"("dateSent": null, "errorOccurred": null, "reasoning": null, "messageId": null, "confidence": null, "customCategory": null, "decisionSource": null, "errorMessage": null, "unknownKey": [1, 2], )"))
            .entries.at(0);
    EXPECT_EQ(e.dateSent, e.timestamp);
    EXPECT_FALSE(e.errorOccurred);
    EXPECT_FALSE(e.reasoning);
    EXPECT_FALSE(e.messageId);

    // Written back, the defaults are spelled out and null never appears.
    ProcessingLog log{{e}};
    std::string text = log.encoded();
    EXPECT_NE(text.find("\"dateSent\": \"2025-03-01T09:15:42Z\""), std::string::npos);
    EXPECT_NE(text.find("\"errorOccurred\": false"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("reasoning"), std::string::npos);
    // Unknown keys are not kept, so reading a file and writing it back loses them.
    EXPECT_EQ(text.find("unknownKey"), std::string::npos);
}

TEST(ProcessingLogFormat, ConfidenceMustBeAnInteger) {
    EXPECT_EQ(ProcessingLog::decode(document(R"("confidence": 87, )")).entries[0].confidence, 87);
    // Negative numbers pass: the decoder checks that the value is an integer, not that it is a
    // sensible percentage.
    EXPECT_EQ(ProcessingLog::decode(document(R"("confidence": -3, )")).entries[0].confidence, -3);
    EXPECT_THROW(ProcessingLog::decode(document(R"("confidence": "87", )")), DecodingError);
    EXPECT_THROW(ProcessingLog::decode(document(R"("confidence": 87.5, )")), DecodingError);
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one. It must be
    // refused, since a plain conversion could turn it into -1.
    EXPECT_THROW(ProcessingLog::decode(document(R"("confidence": 18446744073709551615, )")), DecodingError);
}

TEST(ProcessingLogFormat, AnyViolationMakesTheWholeDocumentUndecodable) {
    struct Case {
        const char* what;
        std::string json;
    };
    std::string sound = document("");
    // Cuts one entry object out of the document: the opening text goes here and the closing "]}"
    // in the next line. The opening must stay the same as the one document() writes.
    std::string soundEntry = sound.substr(std::string(R"({"entries": [)").size());
    soundEntry.resize(soundEntry.size() - 2);
    // Required keys are tried missing, null or with a wrong type. Where a bad value is given for
    // one, the sound one is dropped first; dateSent, errorOccurred and reasoning are not in the
    // base set and need no drop.
    const Case cases[] = {
        {"not JSON", "{\"entries\": ["},
        {"root is an array", "[]"},
        {"no entries key", "{}"},
        {"entries is an object", R"({"entries": {}})"},
        {"an element is not an object", R"({"entries": [1]})"},
        {"id missing", document("", "id")},
        {"id not a UUID", document(R"("id": "not-a-uuid", )", "id")},
        {"timestamp missing", document("", "timestamp")},
        {"timestamp with a fraction", document(R"("timestamp": "2025-03-01T09:15:42.5Z", )", "timestamp")},
        {"timestamp as a number", document(R"("timestamp": 762513342, )", "timestamp")},
        {"dateSent not a date", document(R"("dateSent": "yesterday", )")},
        {"sender missing", document("", "sender")},
        {"subject null", document(R"("subject": null, )", "subject")},
        {"body a number", document(R"("body": 1, )", "body")},
        {"decision missing", document("", "decision")},
        {"decision a string", document(R"("decision": "true", )", "decision")},
        {"errorOccurred a number", document(R"("errorOccurred": 0, )")},
        {"reasoning a number", document(R"("reasoning": 5, )")},
        {"recipients missing", document("", "recipients")},
        {"recipients without bcc", document("", "", R"({"to": [], "cc": []})")},
        {"recipients with a number", document("", "", R"({"to": [1], "cc": [], "bcc": []})")},
        // One bad entry spoils the sound one before it.
        {"second entry damaged", R"({"entries": [)" + soundEntry + R"(, {"id": 1}]})"},
    };
    for (const auto& c : cases) EXPECT_THROW(ProcessingLog::decode(c.json), DecodingError) << c.what;
}

TEST(ProcessingLogFormat, KeepsFileOrderWithoutSorting) {
    ProcessingLog log = fixtureLog();
    std::swap(log.entries[0], log.entries[2]);  // oldest first now
    // Equality includes order, so this fails if either the writer or the reader sorts by date.
    EXPECT_EQ(ProcessingLog::decode(log.encoded()), log);
}

TEST(ProcessingLogFormat, AcceptsAnyWhitespaceAndEscapedSlashes) {
    // In JSON "\/" is a permitted escape for a plain slash. The raw literal passes the backslash
    // on to the decoder, which must return "a/b".
    std::string compact = R"({"entries":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","timestamp":"2025-03-01T09:15:42Z","sender":"a\/b","subject":"","body":"","recipients":{"to":[],"cc":[],"bcc":[]},"decision":true}]})";
    EXPECT_EQ(ProcessingLog::decode(compact).entries.at(0).sender, "a/b");
}

TEST(ProcessingLogFormat, DecodingErrorNamesTheOffendingValue) {
    try {
        // FAIL() is reached only if decoding does not throw. The handler takes DecodingError
        // alone, so an exception of another type fails the test as well.
        ProcessingLog::decode(document("", "", R"({"to": [], "cc": []})"));
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_NE(e.localizedDescription().find("entries[0].recipients"), std::string::npos) << e.localizedDescription();
        EXPECT_NE(e.localizedDescription().find("bcc"), std::string::npos);
    }
}

}  // namespace
}  // namespace vt
