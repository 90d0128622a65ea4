/*
 * Drives the response parser as a connection would: feed() adds bytes cut at any place, and next()
 * is called until it stops giving done. It then says needMore, refused or error, and the tests
 * hold these apart: refused costs one response and the stream goes on, while error is final for
 * that parser. Most tests give whole wire text and look into the parsed tree; others cut the same
 * text into small pieces, since the result must not depend on where a read ended. Offsets count
 * from the first byte fed, not from the current response.
 */
#include "mail/ImapResponseParser.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Returns every response in the wire text. A pieceSize of 0 feeds it in one go; any other value
// feeds that many bytes at a time and drains after each piece, the last one being shorter if need
// be. A refusal or an error fails the expectation in drain, which also ends that drain, so this
// helper suits only input that should parse.
std::vector<ImapResponse> parseAll(std::string_view wire, std::size_t pieceSize = 0) {
    ImapResponseParser parser;
    std::vector<ImapResponse> out;
    ImapResponse r;
    auto drain = [&] {
        while (true) {
            auto s = parser.next(r);
            if (s == ImapResponseParser::Status::done) {
                // Stores a copy, because the same r is filled again by the next call.
                out.push_back(r);
                continue;
            }
            EXPECT_EQ(s, ImapResponseParser::Status::needMore) << parser.error().message;
            return;
        }
    };
    if (pieceSize == 0) {
        parser.feed(wire);
        drain();
    } else {
        for (std::size_t i = 0; i < wire.size(); i += pieceSize) {
            parser.feed(wire.substr(i, pieceSize));
            drain();
        }
    }
    // The text must end with a whole response; a cut-off tail would stay in the buffer and fail
    // here.
    EXPECT_EQ(parser.buffered(), 0u);
    return out;
}

TEST(ImapResponseParser, ParsesDovecotSession) {
    auto rs = parseAll(
        "* OK [CAPABILITY IMAP4rev1 SASL-IR IDLE LITERAL+ AUTH=PLAIN] Dovecot (Debian) ready.\r\n"
        "* LIST (\\HasNoChildren \\Archive) \"/\" Archive\r\n"
        "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
        "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n"
        "* 4 EXISTS\r\n"
        "d OK [READ-WRITE] Select completed (0.004 + 0.000 + 0.003 secs).\r\n"
        "+ \r\n"
        "* BYE Logging out\r\n");
    ASSERT_EQ(rs.size(), 8u);
    EXPECT_EQ(rs[0].status, ImapResponse::Status::ok);
    ASSERT_TRUE(rs[0].code);
    EXPECT_EQ(rs[0].code->name, "CAPABILITY");
    // The five words after CAPABILITY; the name itself is not among the arguments.
    EXPECT_EQ(rs[0].code->args.size(), 5u);
    EXPECT_EQ(rs[0].text, "Dovecot (Debian) ready.");
    EXPECT_EQ(rs[1].name, "LIST");
    ASSERT_EQ(rs[1].data.size(), 3u);
    EXPECT_EQ(rs[1].data[0].items.at(1).text, "\\Archive");
    EXPECT_EQ(rs[1].data[1].text, "/");
    EXPECT_EQ(rs[1].data[2].text, "Archive");
    // The flags are one argument, a list, so the last flag is found inside args[0] and not beside
    // it.
    EXPECT_EQ(rs[3].code->args.at(0).items.back().text, "\\*");
    EXPECT_EQ(rs[4].number, 4u);
    EXPECT_EQ(rs[4].name, "EXISTS");
    EXPECT_EQ(rs[5].kind, ImapResponse::Kind::tagged);
    EXPECT_EQ(rs[5].tag, "d");
    EXPECT_EQ(rs[5].code->name, "READ-WRITE");
    EXPECT_EQ(rs[6].kind, ImapResponse::Kind::continuation);
    EXPECT_EQ(rs[7].status, ImapResponse::Status::bye);
    EXPECT_EQ(rs[7].text, "Logging out");
}

TEST(ImapResponseParser, FetchWithLiteralsAndSections) {
    const std::string wire =
        "* 12 FETCH (UID 7 FLAGS (\\Seen) BODY[HEADER.FIELDS (FROM SUBJECT)] {22}\r\n"
        "Subject: hi\r\nFrom: x\r\n BODY[] {5}\r\nhe)lo ENVELOPE (NIL \"a \\\"q\\\" \\\\ b\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n";
    // 0 is the whole text at once; 1, 2 and 7 put cuts inside markers, CRLFs, literals and quoted
    // strings.
    for (std::size_t piece : {0, 1, 2, 7}) {
        auto rs = parseAll(wire, piece);
        ASSERT_EQ(rs.size(), 1u) << piece;
        const auto& items = rs[0].data.at(0).items;
        // UID, 7, FLAGS, its list, BODY[HEADER.FIELDS (FROM SUBJECT)], its literal, BODY[], its
        // literal, ENVELOPE and its list make ten. The space and parentheses inside the brackets
        // must not split the section name.
        ASSERT_EQ(items.size(), 10u);
        EXPECT_EQ(items[4].text, "BODY[HEADER.FIELDS (FROM SUBJECT)]");
        EXPECT_EQ(items[5].text, "Subject: hi\r\nFrom: x\r\n");
        EXPECT_TRUE(items[5].literal);
        // The ')' belongs to the literal's five bytes and must not close the FETCH list.
        EXPECT_EQ(items[7].text, "he)lo");
        EXPECT_EQ(items[9].items[1].text, "a \"q\" \\ b");
        EXPECT_TRUE(items[9].items[0].isNil());
    }
}

TEST(ImapResponseParser, SingleBytesNeedMoreUntilTheEnd) {
    const std::string wire = "* 1 FETCH (BODY[] {3}\r\nabc)\r\n";
    ImapResponseParser parser;
    ImapResponse r;
    // Stops one byte short, so that the final LF alone turns needMore into done. The CRLF after
    // the marker and the one before it count for nothing: the response goes on past a line that
    // ends in a marker.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        parser.feed(wire.substr(i, 1));
        ASSERT_EQ(parser.next(r), ImapResponseParser::Status::needMore) << "at byte " << i;
    }
    parser.feed(wire.substr(wire.size() - 1));
    ASSERT_EQ(parser.next(r), ImapResponseParser::Status::done);
    EXPECT_EQ(r.data.at(0).items.at(1).text, "abc");
}

// What is known of the size of the response under way after each piece: a line counts as it
// comes, a literal whole as soon as its marker announces it, and a whole response no more.
TEST(ImapResponseParser, TheSizeOfTheResponseUnderWayCountsALiteralAsSoonAsItIsAnnounced) {
    struct Step {
        std::string_view piece;
        std::uint64_t pending;
    };
    // The first piece has 17 bytes and the second 13, which gives the 30. The next two pieces
    // bring the literal's 5 + 5 bytes, already counted at the marker, so the figure stays at 40
    // until the closing line completes the response.
    const std::vector<Step> steps = {
        {"* 1 FETCH (UID 3 ", 17},
        {"BODY[] {10}\r\n", 40},  // the line's 30 bytes with its CRLF, and the literal's 10
        {"Subje", 40},
        {"ct: x", 40},
        {")\r\n", 0},              // whole
        {"V1 OK", 5},
        {" done\r\n* 2 EX", 6},   // one response whole, the next begun
    };
    ImapResponseParser parser;
    ImapResponse r;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.piece));
        parser.feed(step.piece);
        // Whole responses are taken out first, so that the figure below covers only the unfinished
        // one.
        while (parser.next(r) == ImapResponseParser::Status::done) {
        }
        EXPECT_EQ(parser.pendingResponseBytes(), step.pending);
    }
}

TEST(ImapResponseParser, BrokenFramingGivesItsErrorForGood) {
    struct Case {
        std::string wire;
        std::string message;
        std::uint64_t offset;
    };
    // The stray CR stands at 18: 11 bytes of the first response with its CRLF, then the 7 of "* 3
    // EXI". The oversized literal is reported at the start of its response, 0, and not at its
    // marker. The NUL case needs its explicit length of 10 to keep the bytes after the NUL.
    const Case cases[] = {
        {"* OK fine\r\n* 3 EXI\rSTS\r\n", "CR not followed by LF", 18},
        {"* 1 FETCH (BODY[] {99999999999999}\r\n", "literal larger than 268435456 bytes", 0},
        {std::string("* OK a\0b\r\n", 10), "NUL in a response line", 6},
    };
    for (const auto& c : cases) {
        ImapResponseParser parser;
        parser.feed(c.wire);
        ImapResponse r;
        ImapResponseParser::Status s;
        while ((s = parser.next(r)) == ImapResponseParser::Status::done) {
        }
        ASSERT_EQ(s, ImapResponseParser::Status::error) << c.wire;
        EXPECT_EQ(parser.error().message, c.message) << c.wire;
        EXPECT_EQ(parser.error().offset, c.offset) << c.wire;
        // Valid input does not revive the parser: once framing is lost, there is no telling where
        // the next response begins.
        parser.feed("* OK more\r\n");
        EXPECT_EQ(parser.next(r), ImapResponseParser::Status::error);
    }
}

TEST(ImapResponseParser, RefusedContentSkipsThatResponseOnly) {
    struct Case {
        std::string wire;
        std::string message;
        std::uint64_t offset;
        ImapResponse::Kind kind;
        std::string tag;
    };
    using K = ImapResponse::Kind;
    // The offset is where reading failed. An unterminated list or string gives the end of the
    // line, 16 or 20. The message number gives 11, its tenth digit: nine nines still fit in 32
    // bits, ten do not. In the last case 32 is the 11 bytes of the first response plus the 21 of
    // the second up to its first CRLF.
    const Case cases[] = {
        {"\r\n", "empty response line", 0, K::untagged, ""},
        {"* 1 FETCH (UID 1\r\n", "unterminated list", 16, K::untagged, ""},
        {"* 1 FETCH (UID 1))\r\n", "unexpected ')'", 17, K::untagged, ""},
        {"* LIST () \"/\" \"INBOX\r\n", "unterminated quoted string", 20, K::untagged, ""},
        {"A1 MAYBE done\r\n", "unknown completion status", 8, K::tagged, "A1"},
        {"* 99999999999 EXISTS\r\n", "message number out of range", 11, K::untagged, ""},
        {"* 1 FETCH (X {3} Y)\r\n", "literal marker without its literal", 13, K::untagged, ""},
        {"(x OK\r\n", "invalid tag", 0, K::tagged, "(x"},
        // Found by the fuzzer: an atom ending in "{n}" would turn into a literal marker.
        {"* X a{3} \r\n", "literal marker without its literal", 5, K::untagged, ""},
        // The offset counts from the start of the stream; a literal inside is skipped whole.
        {"* OK fine\r\n* 2 FETCH (BODY[] {4}\r\n((((\r\n", "unterminated list", 32, K::untagged, ""},
    };
    for (const auto& c : cases) {
        ImapResponseParser parser;
        // A good response follows each bad one, to show that the parser finds the next boundary
        // again.
        parser.feed(c.wire + "* 7 EXISTS\r\n");
        ImapResponse r;
        ImapResponseParser::Status s;
        while ((s = parser.next(r)) == ImapResponseParser::Status::done) {
        }
        ASSERT_EQ(s, ImapResponseParser::Status::refused) << c.wire;
        EXPECT_EQ(parser.error().message, c.message) << c.wire;
        EXPECT_EQ(parser.error().offset, c.offset) << c.wire;
        EXPECT_EQ(r.refused, c.message) << c.wire;
        // Kind and tag outlive the refusal, so a caller can still tell which command a refused
        // completion belonged to. Even the invalid tag "(x" is handed over.
        EXPECT_EQ(r.kind, c.kind) << c.wire;
        EXPECT_EQ(r.tag, c.tag) << c.wire;
        // Nothing parsed before the fault is left in r, so half a list cannot pass for a whole
        // one.
        EXPECT_TRUE(r.data.empty()) << c.wire;
        // The next response reads as if the refused one had not been there.
        ASSERT_EQ(parser.next(r), ImapResponseParser::Status::done) << c.wire;
        EXPECT_EQ(r.number, 7u);
        EXPECT_EQ(r.name, "EXISTS");
        // The same r is used again, so next() must clear the refusal left from the call before.
        EXPECT_FALSE(r.refused);
        EXPECT_EQ(parser.next(r), ImapResponseParser::Status::needMore);
    }
}

TEST(ImapResponseParser, EnforcesLimits) {
    ImapResponseParser::Limits limits;
    limits.maxLineLength = 32;
    limits.maxLiteralSize = 4;
    limits.maxDepth = 3;
    limits.maxResponseSize = 40;
    // The first case has no line end: the limit must strike while the line is still growing, or
    // the buffer could grow without bound. In the third, every line and literal keeps its own
    // limit, and only the sum fails: 22 bytes after the first literal, 34 after the second, and 42
    // with the line that announces the third.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(40, 'a'), "line longer than 32 bytes"},
        {"* 1 FETCH (BODY[] {5}\r\n", "literal larger than 4 bytes"},
        {"* 1 FETCH (A {4}\r\naaaa B {4}\r\nbbbb C {4}\r\ncccc D {4}\r\n", "response larger than 40 bytes"},
    };
    for (const auto& [wire, message] : cases) {
        ImapResponseParser parser(limits);
        parser.feed(wire);
        ImapResponse r;
        ASSERT_EQ(parser.next(r), ImapResponseParser::Status::error) << wire;
        EXPECT_EQ(parser.error().message, message);
    }
    // Too deep a nesting is the content of one response: refused, and depth 3 is fine.
    ImapResponseParser parser(limits);
    // The first response nests four lists and the second three, so the limit of 3 is itself
    // allowed.
    parser.feed("* X ((((1))))\r\n* X (((1)))\r\n");
    ImapResponse r;
    ASSERT_EQ(parser.next(r), ImapResponseParser::Status::refused);
    EXPECT_EQ(parser.error().message, "lists nested too deeply");
    EXPECT_EQ(parser.next(r), ImapResponseParser::Status::done);
}

// A cap below the literal limit, for the replies to one command: a literal within it is read as
// ever; one over it is an error at its marker, before a byte of it is kept, and says what the
// marker announced; without the cap the same literal is read.
TEST(ImapResponseParser, ALiteralOverTheCapIsAnErrorAtItsMarker) {
    // Ten bytes against a cap of 10 are accepted and eleven are not: the cap is inclusive.
    const std::string within = "* 1 FETCH (UID 5 BODY[] {10}\r\n0123456789)\r\n";
    const std::string over = "* 2 FETCH (UID 6 BODY[] {11}\r\n0123456789a)\r\n";
    {
        ImapResponseParser parser;
        parser.setLiteralCap(10);
        ImapResponse r;
        // Fed a byte at a time: nothing of the literal over the cap is kept.
        std::size_t fed = 0;
        for (char c : within + over) {
            parser.feed(std::string(1, c));
            ++fed;
            auto status = parser.next(r);
            if (status == ImapResponseParser::Status::done) {
                EXPECT_EQ(r.data.at(0).items.at(3).text, "0123456789");
            }
            if (status == ImapResponseParser::Status::error) break;
            ASSERT_NE(status, ImapResponseParser::Status::refused);
        }
        // The error must come with the LF that ends the marker line, before the first byte of the
        // literal is fed.
        EXPECT_EQ(fed, within.size() + over.find('\n') + 1);
        EXPECT_EQ(parser.error().message, "literal of 11 bytes, over the 10 bytes expected");
        // The start of the response that holds the marker, as with the other literal limit.
        EXPECT_EQ(parser.error().offset, within.size());
        EXPECT_EQ(parser.error().literalOverCap, 11u);
        EXPECT_EQ(parser.next(r), ImapResponseParser::Status::error);
    }
    {
        ImapResponseParser parser;
        parser.setLiteralCap(10);
        // An empty optional lifts the cap again, so one parser can serve capped and uncapped
        // commands in turn.
        parser.setLiteralCap(std::nullopt);
        parser.feed(over);
        ImapResponse r;
        ASSERT_EQ(parser.next(r), ImapResponseParser::Status::done) << parser.error().message;
        EXPECT_EQ(r.data.at(0).items.at(3).text, "0123456789a");
        EXPECT_FALSE(parser.error().literalOverCap);
    }
    // The limit of the parser stays what it is, cap or not, and is told apart from the cap.
    ImapResponseParser::Limits limits;
    limits.maxLiteralSize = 4;
    ImapResponseParser parser(limits);
    // The literal of 5 is under this cap but over the parser's limit of 4, so a generous cap
    // cannot raise the limit. literalOverCap stays empty, which lets a caller tell the two errors
    // apart.
    parser.setLiteralCap(100);
    parser.feed("* 1 FETCH (BODY[] {5}\r\n");
    ImapResponse r;
    ASSERT_EQ(parser.next(r), ImapResponseParser::Status::error);
    EXPECT_EQ(parser.error().message, "literal larger than 4 bytes");
    EXPECT_FALSE(parser.error().literalOverCap);
}

// The UIDs a UID SEARCH found: none, one, or many, as numbers after the name, in pieces down to
// single bytes; a tagged NO with its response code carries the server's words.
TEST(ImapResponseParser, SearchResultsAndRefusalsInPieces) {
    const std::string wire =
        "* SEARCH\r\n"
        "* SEARCH 7\r\n"
        "* SEARCH 2 5 9 4294967295\r\n"
        "a3 OK Search completed (0.001 + 0.000 secs).\r\n"
        "a4 NO [UNAVAILABLE] Temporary failure\r\n";
    for (std::size_t piece : {0, 1, 3}) {
        SCOPED_TRACE(piece);
        auto rs = parseAll(wire, piece);
        ASSERT_EQ(rs.size(), 5u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rs[i].kind, ImapResponse::Kind::untagged);
            EXPECT_EQ(rs[i].name, "SEARCH");
            // number is for a figure ahead of the name, as in "* 4 EXISTS"; the UIDs found come
            // after it and land in data.
            EXPECT_FALSE(rs[i].number);
            EXPECT_FALSE(rs[i].refused);
        }
        // A bare SEARCH is a full answer meaning that nothing was found, not a refusal.
        EXPECT_TRUE(rs[0].data.empty());
        ASSERT_EQ(rs[1].data.size(), 1u);
        EXPECT_EQ(rs[1].data[0].uint32Value(), 7u);
        ASSERT_EQ(rs[2].data.size(), 4u);
        EXPECT_EQ(rs[2].data[1].uint32Value(), 5u);
        // The largest 32-bit value, which must not overflow or be turned away.
        EXPECT_EQ(rs[2].data[3].uint32Value(), 4294967295u);
        EXPECT_EQ(rs[3].status, ImapResponse::Status::ok);
        EXPECT_EQ(rs[4].status, ImapResponse::Status::no);
        ASSERT_TRUE(rs[4].code);
        EXPECT_EQ(rs[4].code->name, "UNAVAILABLE");
        EXPECT_EQ(rs[4].text, "Temporary failure");
    }
}

TEST(ImapResponseParser, LenientWhereServersDiffer) {
    auto rs = parseAll(
        "* OK [ALERT] bare LF line\n"
        "* OK [weird args that ( do not tokenise] text\r\n"
        "a1 NO [unterminated code\r\n"
        "* ok lower-case status\r\n"
        "* 3 fetch (uid 9)\r\n");
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(rs[0].code->name, "ALERT");
    EXPECT_EQ(rs[1].code->name, "WEIRD");
    // Arguments that do not parse as data are kept as one raw text up to the ']', so an odd code
    // does not cost the response.
    EXPECT_EQ(rs[1].code->args.at(0).text, "args that ( do not tokenise");
    EXPECT_EQ(rs[1].text, "text");
    // Without a ']' there is no code, and the bracket stays in the text so that no words of the
    // server are lost.
    EXPECT_FALSE(rs[2].code);
    EXPECT_EQ(rs[2].text, "[unterminated code");
    EXPECT_EQ(rs[3].status, ImapResponse::Status::ok);
    // Names and status words are matched without regard to case, and the name is given in
    // capitals, so callers compare against one spelling.
    EXPECT_EQ(rs[4].name, "FETCH");
}

TEST(ImapResponseParser, WireFormRoundTrips) {
    // The four literal bytes are a, CR, LF and b, which a quoted string could not carry; toWire()
    // has to write them as a literal again.
    const std::string wire =
        "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"
        "* 2 FETCH (UID 5 BODY[] {4}\r\na\r\nb ENVELOPE (\"d\" \"s \\\"x\\\"\" NIL))\r\n"
        "A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
        "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"
        "* LIST (\\Noselect) NIL \"\"\r\n";
    auto first = parseAll(wire);
    std::string again;
    for (const auto& r : first) again += r.toWire();
    auto second = parseAll(again);
    // Compares parsed responses and not bytes, so toWire() may choose another spelling as long as
    // it reads back the same.
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace vt
