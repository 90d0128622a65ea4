/*
 * Checks the exact bytes a command becomes: arguments are appended by chained calls, then pieces()
 * takes the tag and a flag and returns the strings to send. With the flag false a literal's marker
 * line ends a piece, because the client must wait there for the server's go-ahead; with it true
 * all goes in one piece. A table also runs the modified UTF-7 codec in both directions.
 */
#include "mail/ImapCommand.h"
#include "mail/MailServerError.h"
#include "mail/ModifiedUtf7.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(ImapCommand, StringsAreQuotedWithEscapes) {
    ImapCommand c("LOGIN");
    c.string("alice").string("pa\"ss\\word");
    EXPECT_EQ(c.pieces("A1", false), std::vector<std::string>{"A1 LOGIN \"alice\" \"pa\\\"ss\\\\word\"\r\n"});
}

TEST(ImapCommand, EightBitStringsGoAsLiterals) {
    ImapCommand c("LOGIN");
    c.string("jörg").string("pw");
    // The count is in bytes, not letters: ö takes two in UTF-8, so four letters announce {5}.
    EXPECT_EQ(c.pieces("A2", false), (std::vector<std::string>{"A2 LOGIN {5}\r\n", "jörg \"pw\"\r\n"}));
    EXPECT_EQ(c.pieces("A2", true), std::vector<std::string>{"A2 LOGIN {5+}\r\njörg \"pw\"\r\n"});
}

TEST(ImapCommand, RefusesLineBreaksAndNul) {
    // The explicit length 3 keeps the NUL, where a plain literal would end at "a".
    for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        ImapCommand c("LOGIN");
        try {
            c.string(bad);
            FAIL() << "accepted a control character";
        } catch (const MailServerError& e) {
            EXPECT_EQ(e.kind(), MailServerError::Kind::invalidArgument);
            // The argument may be a password, so the error text must not repeat it.
            EXPECT_EQ(e.localizedDescription().find(bad), std::string::npos);
        }
    }
}

TEST(ImapCommand, MailboxNamesInModifiedUtf7) {
    ImapCommand c("SELECT");
    c.mailbox("Entwürfe & Co");
    EXPECT_EQ(c.pieces("A3", false)[0], "A3 SELECT \"Entw&APw-rfe &- Co\"\r\n");
    ImapCommand inbox("SELECT");
    inbox.mailbox("inbox");
    EXPECT_EQ(inbox.pieces("A4", false)[0], "A4 SELECT \"INBOX\"\r\n");
}

TEST(ModifiedUtf7, RoundTripsAndRejectsMalformedForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"INBOX", "INBOX"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"A&B", "A&-B"},
        {"日本語", "&ZeVnLIqe-"},
        {"😀 Fun", "&2D3eAA- Fun"},
        {"[Gmail]/Tous les messages", "[Gmail]/Tous les messages"},
    };
    for (const auto& [utf8, wire] : cases) {
        EXPECT_EQ(encodeModifiedUtf7(utf8), wire);
        EXPECT_EQ(decodeModifiedUtf7(wire), utf8);
    }
    // In order: no closing '-', an encoded 'a' that must stand as itself, '*' outside the
    // alphabet, raw eight-bit bytes, and D83D, a high surrogate without its low half.
    for (std::string bad : {"&ZeVnLIqe", "&AGE-", "&ZeV*-", "caf\xc3\xa9", "&2D0-"})
        EXPECT_EQ(decodeModifiedUtf7(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vt
