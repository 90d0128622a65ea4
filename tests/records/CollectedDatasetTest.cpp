/*
 * Pins the file format of the collected messages by comparing a dataset built in code with a
 * hand-written file, in both directions. The other tests vary one aspect of that format: the date,
 * the optional labels, or a broken required part.
 */
#include "records/CollectedDataset.h"
#include "records/DecodingError.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Must match the hand-written file field for field. The first message carries both labels and the
// second has neither, so both forms are covered by one comparison.
CollectedDataset fixtureDataset() {
    CollectedDataset d;
    d.userPreferences = "Archive receipts.";
    d.emails.push_back({"c001", "Shipped", "shop@example.com", "To: alice@example.org", "Your order has shipped.",
                        "From: shop@example.com\r\nSubject: Shipped\r\n\r\nYour order has shipped.\r\n", true, false,
                        *parseISO8601("2025-03-01T09:15:42Z"), "receipt, but I want to keep these"});
    d.emails.push_back({"c002", "Lunch", "bob@example.org", "To: alice@example.org", "Lunch tomorrow?",
                        "From: bob@example.org\r\nSubject: Lunch\r\n\r\nLunch tomorrow?\r\n", false, std::nullopt,
                        *parseISO8601("2025-03-01T10:00:00Z"), std::nullopt});
    return d;
}

std::string collectedFixtureText() { return test::readTextFile(std::string(VT_RECORDS_FIXTURES) + "/eval_collected_emails.json"); }

// The second check compares text, not meaning: a change of key order, indentation or line ending
// in the encoder fails here even when the JSON is equivalent.
TEST(CollectedDatasetFormat, ReadsAndWritesTheHandWrittenFile) {
    EXPECT_EQ(CollectedDataset::decode(collectedFixtureText()), fixtureDataset());
    EXPECT_EQ(fixtureDataset().encoded(), collectedFixtureText());
}

TEST(CollectedDatasetFormat, EveryCollectionDateReadsBack) {
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        CollectedDataset d = fixtureDataset();
        d.emails[1].collectedAt = Date::fromTimeIntervalSince1970(edge.since1970);
        CollectedDataset read;
        ASSERT_NO_THROW(read = CollectedDataset::decode(d.encoded()));
        ASSERT_EQ(read.emails.size(), 2u);
        // Dates are written as ISO 8601 text, so the value read back is compared with the rounded
        // date and not with the original.
        EXPECT_EQ(read.emails[1].collectedAt, iso8601Rounded(d.emails[1].collectedAt));
    }
}

// Null labels and the unknown key "extra" are both accepted. Encoding again must drop the absent
// labels instead of writing null, and no other text in this input contains that word.
TEST(CollectedDatasetFormat, LabelsReadAsAbsentWhenMissingOrNull) {
    auto d = CollectedDataset::decode(R"({"userPreferences": "r", "emails": [{"id": "c001", "subject": "s",
        "sender": "f", "recipients": "t", "body": "b", "rawEmail": "raw", "modelDecision": true,
        "collectedAt": "2025-03-01T09:15:42Z", "shouldArchive": null, "reason": null, "extra": 1}]})");
    ASSERT_EQ(d.emails.size(), 1u);
    EXPECT_FALSE(d.emails[0].shouldArchive);
    EXPECT_FALSE(d.emails[0].reason);
    EXPECT_EQ(d.encoded().find("null"), std::string::npos);
}

// The last case shows that an optional label is still typed: null or absent is fine, but the
// string "no" throws. The date case fails because its text is not ISO 8601. Every failure,
// including plain syntax errors, has to surface as DecodingError.
TEST(CollectedDatasetFormat, RequiredKeysAndTypesAreEnforced) {
    const char* cases[] = {
        "not json",
        R"({"emails": []})",
        R"({"userPreferences": "r"})",
        R"({"userPreferences": "r", "emails": [{"id": "c001"}]})",
        R"({"userPreferences": "r", "emails": [{"id": "c001", "subject": "s", "sender": "f", "recipients": "t",
            "body": "b", "rawEmail": "raw", "modelDecision": true, "collectedAt": "1 March 2025"}]})",
        R"({"userPreferences": "r", "emails": [{"id": "c001", "subject": "s", "sender": "f", "recipients": "t",
            "body": "b", "rawEmail": "raw", "modelDecision": true, "collectedAt": "2025-03-01T09:15:42Z",
            "shouldArchive": "no"}]})",
    };
    for (const char* json : cases) EXPECT_THROW(CollectedDataset::decode(json), DecodingError) << json;
}

}  // namespace
}  // namespace vt
