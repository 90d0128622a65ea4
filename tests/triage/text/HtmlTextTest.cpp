/*
 * Checks the steps that turn message content into short plain text: replacing long or tracking
 * links by markers, extracting the visible text of HTML, and summarising calendar data. htmlToText
 * first decides whether its input is HTML; if not, it keeps the layout and just shortens links.
 * The bounded variant, htmlToTextWithin, is checked against the full conversion instead of fixed
 * strings. Further tests pin the limits on nesting depth and element count that keep huge
 * documents affordable.
 */
#include "triage/text/EmailText.h"
#include "triage/text/HtmlText.h"
#include "platform/Text.h"

#include "SampleMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

// The fields are std::string because some rows are put together at run time from repeated
// characters.
struct TextCase {
    std::string input;
    std::string output;
};

TEST(ShortenLinksTest, LongAndTrackingLinksBecomeMarkers) {
    const std::string eighty = "https://example.com/" + std::string(60, 'a');  // exactly 80 characters
    // The rows around the limit mean nothing if this length is off, so the test stops here instead
    // of reporting misleading failures. The 20 characters up to the slash plus 60 letters make 80.
    ASSERT_EQ(eighty.size(), 80u);
    const TextCase cases[] = {
        {"see " + eighty + " now", "see " + eighty + " now"},
        {"see " + eighty + "b now", "see [link to example.com] now"},
        {"https://www.example.com/track/1", "[link to example.com]"},
        {"http://example.com/redirect/x", "[link to example.com]"},
        {"https://t.example/a-2Fb https://t.example/a-2Bb https://t.example/a%2Fb https://t.example/a%2Bb",
         "[link to t.example] [link to t.example] [link to t.example] [link to t.example]"},
        {"https://t.example/a%2fb", "https://t.example/a%2fb"},  // markers are case-sensitive
        {"https://mail.example/click?u=1", "[link to mail.example]"},
        {"(https://example.com/track/1) [https://example.com/track/2] <https://example.com/track/3>",
         "([link to example.com]) [[link to example.com]] <[link to example.com]>"},
        {"\"https://example.com/track/1\" 'https://example.com/track/2'",
         "\"[link to example.com]\" '[link to example.com]'"},
        {"https:///track/x", "[link]"},                          // empty host
        {"https://www./track/", "[link]"},                       // empty once "www." is dropped
        {"https://WWW.example.com/track/", "[link to WWW.example.com]"},  // "www." is case-sensitive
        {"https://example.com?" + std::string(90, 'q'), "[link to example.com?" + std::string(90, 'q') + "]"},
        {"http:// nothing", "http:// nothing"},
        {"ftp://example.com/track/x", "ftp://example.com/track/x"},
        {"https://caf\u00e9.example/" + std::string(59, 'a'), "https://caf\u00e9.example/" + std::string(59, 'a')},
        {"no links", "no links"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortenLinks(c.input), c.output) << c.input;
}

// Block elements, table cells and line breaks separate words by one space, while inline elements
// such as span join their text directly. Once the input counts as HTML, unknown tags vanish: the
// address in angle brackets is lost as soon as a br follows, but kept in plain text. Entities are
// decoded for HTML alone.
TEST(HtmlToTextTest, VisibleTextOfHtmlAndTheInputOtherwise) {
    const TextCase cases[] = {
        {"<p>Hello <b>World</b></p>", "Hello World"},
        {"<p>one</p><p>two</p><div>three<br>four</div>", "one two three four"},
        {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
        {"<span>Hel</span>lo", "Hello"},
        {"<head><title>t</title><style>x{}</style></head><body>shown</body>", "shown"},
        {"<p>shown</p><script>hidden()</script><noscript>hidden</noscript><template>hidden</template>kept",
         "shown kept"},
        {"<!-- hidden -->kept", "kept"},
        {"a&nbsp;&amp;&nbsp;b &lt;tag&gt;", "a&nbsp;&amp;&nbsp;b &lt;tag&gt;"},  // no "<" and ">": not HTML
        {"<p>a&nbsp;&amp;&nbsp;b &lt;tag&gt;</p>", "a & b <tag>"},
        {"<p>pre&zwnj;&nbsp;&zwnj;&nbsp;view</p>", "pre view"},
        {"<p>  lots\n\n of \t space  </p>", "lots of space"},
        // Plain text that holds "<" and ">" but no HTML stays as it is.
        {"Anna <anna@example.org> wrote:\nline two", "Anna <anna@example.org> wrote:\nline two"},
        {"cat <<EOF > out.txt\nhello\nEOF", "cat <<EOF > out.txt\nhello\nEOF"},
        {"Usage: grep <expression> <file>\n  -i  ignore case", "Usage: grep <expression> <file>\n  -i  ignore case"},
        {"> Ben <ben@example.org> wrote:\n> see https://example.com/track/1",
         "> Ben <ben@example.org> wrote:\n> see [link to example.com]"},
        // A known element, a comment or a doctype makes it HTML.
        {"Anna <anna@example.org> wrote:<br>line two", "Anna wrote: line two"},
        {"<!DOCTYPE html>Hello <name>", "Hello"},
        // HTML that shows nothing has no text: its markup is never handed on.
        {"<br><img src=x>", ""},
        {"<a href=\"https://example.com/track/1\"></a>", ""},
        {"<html><head><style>.c0{color:red}</style></head><body><img src=\"cid:logo\"></body></html>", ""},
        {"plain with a https://example.com/track/1 link", "plain with a [link to example.com] link"},
        {"> reversed <", "> reversed <"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(htmlToText(c.input), c.output) << c.input;
}

// With true the check for known elements is skipped, so unknown tags are dropped as markup. With
// false the same input holds no known element and comes back unchanged.
TEST(HtmlToTextTest, TheSourceOfAnHtmlPartIsReadAsHtmlWhateverItHolds) {
    EXPECT_EQ(htmlToText("<greeting>Hello</greeting> <name>", true), "Hello");
    EXPECT_EQ(htmlToText("<greeting>Hello</greeting> <name>", false), "<greeting>Hello</greeting> <name>");
    EXPECT_EQ(htmlToText("no markup at all", true), "no markup at all");
    EXPECT_EQ(htmlToText("<greeting></greeting> <name>", true), "");
}

TEST(HtmlToTextTest, DeeplyNestedMarkupIsReadUpToTheBound) {
    std::string html = "<p>before the nesting</p>";
    // None of these elements is closed, so each one sits a level deeper. The text ahead of them
    // must survive, and the text below the depth limit is given up.
    for (int i = 0; i < 100000; ++i) html += "<div>";
    html += "unreachable";
    EXPECT_EQ(htmlToText(html), "before the nesting");
    std::string selfClosing = "<p>before</p>";
    // HTML ignores the slash on a div, so these nest just like the open tags above. Inside svg the
    // slash does close an element, which is why the path row reaches its last paragraph.
    for (int i = 0; i < 100000; ++i) selfClosing += "<div/>";
    EXPECT_EQ(htmlToText(selfClosing + "after"), "before");
    EXPECT_EQ(htmlToText("<svg><path/><path/></svg><p>after svg</p>"), "after svg");

    // What gumbo builds grows with the elements read, some 600 bytes each: past 65,536 elements
    // and comments (three to a paragraph here) the document is not read.
    std::string paragraphs;
    for (int i = 0; i < 40000; ++i) paragraphs += "<p>" + std::to_string(i) + " <b>bold</b></p><!-- " + std::to_string(i) + " -->";
    const std::string read = htmlToText(paragraphs);
    EXPECT_TRUE(read.starts_with("0 bold 1 bold "));
    // Paragraphs 0 to 21844 use 21,845 * 3 = 65,535 elements and comments. The p of 21845 is
    // number 65,536 and its number is still read, but the b after it is one too many, so the last
    // "bold" is missing.
    EXPECT_TRUE(read.ends_with(" 21844 bold 21845")) << read.substr(read.size() - 40);

    std::string sloppy;
    // A new p closes the one before it, so 2000 unclosed paragraphs are siblings, not 2000 levels,
    // and the depth limit does not cut them.
    for (int i = 0; i < 2000; ++i) sloppy += "<p>para " + std::to_string(i);
    const std::string text = htmlToText(sloppy);
    EXPECT_TRUE(text.starts_with("para 0 para 1 "));
    EXPECT_TRUE(text.ends_with("para 1999"));
}

// The first bytes of a long document's text are those of its whole text, whether the start of
// the document shows them or only the whole does.
TEST(HtmlToTextTest, TheTextWithinABoundIsTheStartOfTheWholeText) {
    constexpr std::size_t kBound = 20000;
    std::string paragraphs, quoted, css;
    // Just the size of paragraphs ends the loop; the other two strings gain one entry per pass.
    // The quoted text has line breaks and runs of spaces, so treating it as HTML by mistake would
    // show as collapsed white space.
    for (int i = 0; paragraphs.size() < 400000; ++i) {
        paragraphs += "<p>Paragraph " + std::to_string(i) + " with <a href=\"https://example.test/a?utm_source=x&id=" +
                      std::to_string(i) + std::string(90, 'z') + "\">a link</a> &amp; text that goes on for a while, as "
                      "paragraphs of a report do, with a <b>bold</b> word or two and then some more words</p>\n";
        quoted += "Anna <anna@example.org> wrote on day " + std::to_string(i) + ":\n>   quoted   line\n";
        css += ".c" + std::to_string(i) + " { color: red; }\n";
    }
    struct WithinCase {
        const char* name;
        std::string text;
        bool fromHtmlPart;
    };
    // Two rows are hard for a reader that looks at the start alone. Behind the long style sheet no
    // visible text has appeared yet, so it must read further. Where markup comes only after the
    // first quoted block, the start looks like plain text, yet the whole counts as HTML and loses
    // its addresses and line breaks.
    const std::vector<WithinCase> cases = {
        {"paragraphs", "<html><body>" + paragraphs + "</body></html>", true},
        {"paragraphs outside an HTML part", paragraphs, false},
        {"a newsletter", samples::newsletterHtml(500000), true},
        {"a style sheet longer than the start", "<html><head><style>" + css + "</style></head><body>" + paragraphs, true},
        {"plain text with angle brackets", quoted, false},
        {"plain text with HTML only past the start", quoted + "<p>now <b>markup</b></p>" + quoted, false},
        {"plain text without markup", std::string(300000, 'w'), false},
        {"a short document", "<p>short</p>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The full conversion, cut to the same number of bytes, serves as the expected value. A
        // change to htmlToText thus needs no edit here, but both functions have to keep agreeing.
        EXPECT_EQ(htmlToTextWithin(c.text, c.fromHtmlPart, kBound),
                  text::prefixWithinBytes(htmlToText(c.text, c.fromHtmlPart), kBound));
    }
}

struct CalendarCase {
    const char* input;
    const char* summary;
};

// Time is shown as a range if both ends are known and as "Start" if the end is missing; an end
// alone gives no line. A repeated property keeps its last value, and parameters after a semicolon,
// as in DTSTART;VALUE=DATE, do not hide the name.
TEST(CalendarSummaryTest, SummaryLocationAndTime) {
    // A line is split at its first colon, so "a:b" stays whole, and a line without a colon is
    // skipped. Names are trimmed but case-sensitive, and backslash escapes are passed on as
    // written. Empty input still yields the heading.
    const CalendarCase cases[] = {
        {"BEGIN:VEVENT\nSUMMARY:Standup\nLOCATION:Room 1\nDTSTART:20240101T090000Z\nDTEND:20240101T091500Z\nEND:VEVENT",
         "=== CALENDAR EVENT ===\nEvent: Standup\nLocation: Room 1\nTime: 20240101T090000Z to 20240101T091500Z"},
        {"SUMMARY:first\r\nSUMMARY:second\r\nDTSTART;VALUE=DATE:20240101",
         "=== CALENDAR EVENT ===\nEvent: second\nStart: 20240101"},
        {"DTEND:20240101T100000Z\nSUMMARY:No start", "=== CALENDAR EVENT ===\nEvent: No start"},
        {"  SUMMARY :  padded  \n LOCATION", "=== CALENDAR EVENT ===\nEvent: padded"},
        {"SUMMARY:a:b\nsummary:lower case is no property", "=== CALENDAR EVENT ===\nEvent: a:b"},
        {"DESCRIPTION:x\\, escaped\nLOCATION:Caf\u00e9\\, upstairs", "=== CALENDAR EVENT ===\nLocation: Caf\u00e9\\, upstairs"},
        {"", "=== CALENDAR EVENT ==="},
    };
    for (const auto& c : cases) EXPECT_EQ(calendarSummary(c.input), c.summary) << c.input;
}

}  // namespace
}  // namespace vt
