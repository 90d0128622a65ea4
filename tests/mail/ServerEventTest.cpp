/*
 * Parses one untagged IMAP line at a time and checks which server event the idle session makes of
 * it, if any. Notices with a number are compared in a table, those with lists or text one by one,
 * and the last loop holds lines that must give no event.
 */
#include "mail/IdleSession.h"
#include "mail/ImapResponseParser.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

std::optional<ServerEvent> eventOf(const std::string& wire) {
    ImapResponseParser parser;
    parser.feed(wire);
    ImapResponse r;
    EXPECT_EQ(parser.next(r), ImapResponseParser::Status::done) << wire;
    return IdleSession::eventFrom(r);
}

TEST(ServerEvent, NoticesBecomeTheirEventsAndTheRestNothing) {
    using K = ServerEvent::Kind;
    struct Case {
        std::string wire;
        K kind;
        std::uint32_t number;
    };
    // The number is the sequence number except where a FETCH carries a UID: the last row expects
    // 44, not 5, and a different kind.
    const Case cases[] = {
        {"* 12 EXISTS\r\n", K::exists, 12},     {"* 3 EXPUNGE\r\n", K::expunge, 3},
        {"* 2 RECENT\r\n", K::recent, 2},       {"* 5 FETCH (FLAGS (\\Seen))\r\n", K::fetch, 5},
        {"* 5 FETCH (UID 44 FLAGS ())\r\n", K::fetchUID, 44},
    };
    for (const auto& c : cases) {
        auto e = eventOf(c.wire);
        ASSERT_TRUE(e) << c.wire;
        EXPECT_EQ(e->kind, c.kind) << c.wire;
        EXPECT_EQ(e->number, c.number) << c.wire;
    }
    auto vanished = eventOf("* VANISHED (EARLIER) 1:3,7,9:8\r\n");
    ASSERT_TRUE(vanished);
    // A single UID becomes a range of one, {7, 7}, and the reversed 9:8 is put in order as {8, 9}.
    EXPECT_EQ(vanished->uids, (std::vector<UidRange>{{1, 3}, {7, 7}, {8, 9}}));
    auto flags = eventOf("* FLAGS (\\Seen $Junk)\r\n");
    EXPECT_EQ(flags->list, (std::vector<std::string>{"\\Seen", "$Junk"}));
    auto alert = eventOf("* OK [ALERT] Mailbox almost full\r\n");
    EXPECT_EQ(alert->kind, K::alert);
    EXPECT_EQ(alert->text, "Mailbox almost full");
    auto bye = eventOf("* BYE\r\n");
    EXPECT_EQ(bye->kind, K::bye);
    EXPECT_FALSE(bye->text);
    auto caps = eventOf("* CAPABILITY IMAP4rev1 IDLE\r\n");
    EXPECT_EQ(caps->kind, K::capability);
    EXPECT_EQ(caps->list, (std::vector<std::string>{"IMAP4rev1", "IDLE"}));
    // An OK without ALERT, an unknown keyword, search results and a malformed UID set are all
    // passed over.
    for (std::string quiet : {"* OK Still here\r\n", "* 4 XYZ\r\n", "* SEARCH 1 2\r\n", "* VANISHED 0:x\r\n"})
        EXPECT_FALSE(eventOf(quiet)) << quiet;
}

}  // namespace
}  // namespace vt
