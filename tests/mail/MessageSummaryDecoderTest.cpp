/*
 * Runs literal IMAP FETCH lines through the response parser, collects their attributes and decodes
 * them into a message summary whose fields are compared one by one. The wire text is the input, so
 * a failure can stem from the parser as well as from the decoder. The last test skips that path
 * and hands date strings straight to the internal date parser.
 */
#include "mail/ImapResponseParser.h"
#include "mail/MessageSummaryDecoder.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Expects the text to hold one complete response. The status is checked with EXPECT because
// gtest's fatal assertions cannot be used in a function that returns a value, so after a failed
// parse the caller still gets the response as it stands.
ImapResponse parseOne(const std::string& wire) {
    ImapResponseParser parser;
    parser.feed(wire);
    ImapResponse r;
    EXPECT_EQ(parser.next(r), ImapResponseParser::Status::done) << parser.error().message;
    return r;
}

TEST(MessageSummaryDecoder, DecodesEnvelopeFlagsDatesAndParts) {
    auto r = parseOne(
        "* 3 FETCH (UID 41 FLAGS (\\Seen $Label1) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4711 "
        "ENVELOPE (\"Mon, 01 Jan 2024 10:00:00 +0000\" \"Weekly digest\" "
        "((\"News Team\" NIL \"news\" \"example.com\")) NIL NIL "
        "((NIL NIL \"alice\" \"example.test\")(\"Bob\" NIL \"bob\" \"example.test\")) "
        "((NIL NIL \"friends\" NIL)(NIL NIL \"carol\" \"example.test\")(NIL NIL NIL NIL)) NIL NIL \"<m1@example.com>\") "
        "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"quoted-printable\" 120 4 NIL NIL NIL NIL)"
        "((\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"base64\" 800 11 NIL (\"inline\" NIL) NIL NIL)"
        "(\"image\" \"png\" (\"name\" \"a.png\") \"<img1>\" NIL \"base64\" 2048 NIL (\"attachment\" (\"filename\" \"a.png\")) NIL NIL)"
        " \"related\" (\"boundary\" \"b2\") NIL NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL))\r\n");
    MessageSummary s = decodeMessageSummary(*r.number, fetchAttributes(r));
    EXPECT_EQ(s.sequenceNumber, 3u);
    EXPECT_EQ(s.uid, 41u);
    EXPECT_EQ(s.flags, (std::vector<std::string>{"\\Seen", "$Label1"}));
    ASSERT_TRUE(s.internalDate);
    // 02:44:25 at -0700 is 09:44:25 UTC, so the zone offset is subtracted, not added.
    EXPECT_EQ(s.internalDate->timeIntervalSince1970(), 837596665.0);
    EXPECT_EQ(s.size, 4711u);
    EXPECT_EQ(s.subject, "Weekly digest");
    EXPECT_EQ(s.from, "News Team <news@example.com>");
    EXPECT_EQ(s.to, (std::vector<std::string>{"alice@example.test", "Bob <bob@example.test>"}));
    EXPECT_EQ(s.cc, std::vector<std::string>{"carol@example.test"});  // group markers dropped
    EXPECT_TRUE(s.bcc.empty());
    EXPECT_EQ(s.messageId, "<m1@example.com>");
    // Three leaves are listed, and neither multipart container has an entry. The outer "mixed"
    // holds the plain text as 1 and the "related" group as 2, whose children become 2.1 and 2.2.
    ASSERT_EQ(s.parts.size(), 3u);
    EXPECT_EQ(s.parts[0].section, "1");
    EXPECT_EQ(s.parts[0].parameters.at("charset"), "UTF-8");
    EXPECT_EQ(s.parts[0].encoding, "quoted-printable");
    EXPECT_EQ(s.parts[1].section, "2.1");
    EXPECT_EQ(s.parts[1].disposition, "inline");
    EXPECT_EQ(s.parts[2].section, "2.2");
    EXPECT_EQ(s.parts[2].type, "image");
    EXPECT_EQ(s.parts[2].contentId, "<img1>");
    EXPECT_EQ(s.parts[2].disposition, "attachment");
    EXPECT_EQ(s.parts[2].dispositionParameters.at("filename"), "a.png");
    EXPECT_EQ(s.parts[2].size, 2048u);
}

TEST(MessageSummaryDecoder, SinglePartAndMissingItems) {
    auto r = parseOne("* 1 FETCH (UID 2 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
                      "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1 NIL NIL NIL NIL))\r\n");
    // The size is left out of the wire text and the envelope is all NIL; both must come out as
    // empty optionals.
    MessageSummary s = decodeMessageSummary(1, fetchAttributes(r));
    EXPECT_EQ(s.uid, 2u);
    EXPECT_FALSE(s.size);
    EXPECT_FALSE(s.subject);
    EXPECT_FALSE(s.from);
    EXPECT_FALSE(s.date);
    EXPECT_FALSE(s.messageId);
    ASSERT_EQ(s.parts.size(), 1u);
    // A message that is not multipart still gets section "1", and its upper-case type and encoding
    // are lowered.
    EXPECT_EQ(s.parts[0].section, "1");
    EXPECT_EQ(s.parts[0].type, "text");
    EXPECT_EQ(s.parts[0].encoding, "7bit");
}

TEST(MessageSummaryDecoder, InternalDates) {
    // A space-padded day and a lower-case month are both accepted. 11:30 at +0130 is 10:00 UTC,
    // hence the same instant in both rows.
    EXPECT_EQ(parseInternalDate(" 1-Jan-2024 10:00:00 +0000")->timeIntervalSince1970(), 1704103200.0);
    EXPECT_EQ(parseInternalDate("01-jan-2024 11:30:00 +0130")->timeIntervalSince1970(), 1704103200.0);
    EXPECT_FALSE(parseInternalDate("01-Foo-2024 10:00:00 +0000"));
    EXPECT_FALSE(parseInternalDate("yesterday"));
}

}  // namespace
}  // namespace vt
