// htmlToText hands gumbo a condensed copy of a document when it can. Wherever that reading gives
// a text, it must be exactly the text of gumbo's parse of the whole document: these tests compare
// the two on the fixtures, on the benchmark's newsletters, on markup chosen to reach the corners
// of the tokenizer and tree construction, and on thousands of random documents.
#include "SampleMessages.h"
#include "triage/text/CondensedHtml.h"
#include "triage/text/EmailText.h"
#include "triage/text/HtmlText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vt {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, because the stream
// buffer then inserts nothing. Binary mode keeps CR LF line ends as they are stored.
std::string readHtmlFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The condensed reading is confirmed and gives the whole-document text.
void expectCondensedReadsAsWhole(const std::string& html, const std::string& what) {
    // The ASSERT leaves only this helper, so the calling test goes on with its next document. It
    // has to come before the comparison, which dereferences the optional.
    const auto condensed = condensedDocumentVisibleText(html);
    ASSERT_TRUE(condensed.has_value()) << what;
    EXPECT_EQ(*condensed, wholeDocumentVisibleText(html)) << what;
}

// The inputs are the HTML bodies of the fixture messages, generated newsletters passed in
// directly, and the same kinds of newsletter taken out of a MIME message by extractBodyText.
TEST(CondensedHtmlTest, FixturesAndNewslettersReadTheSameCondensed) {
    for (const auto& entry : fs::directory_iterator(fs::path(VT_TRIAGE_TEST_DATA) / "messages")) {
        if (entry.path().extension() != ".eml") continue;
        const std::string body = extractBodyText(readHtmlFile(entry.path()));
        // A body without both brackets holds no complete tag and is skipped. The test looks at the
        // characters, not the content type, so a plain text body that has both is compared as HTML
        // too.
        if (body.find('<') == std::string::npos || body.find('>') == std::string::npos) continue;
        expectCondensedReadsAsWhole(body, entry.path().filename().string());
    }
    for (std::size_t size : {std::size_t{2} * 1024, std::size_t{75} * 1024, std::size_t{400} * 1024}) {
        expectCondensedReadsAsWhole(samples::newsletterHtml(size), "newsletter " + std::to_string(size));
        expectCondensedReadsAsWhole(samples::builderNewsletterHtml(size), "builder newsletter " + std::to_string(size));
    }
    for (const std::string& message : {samples::htmlOnlyNewsletter(75 * 1024), samples::builderHtmlOnlyNewsletter(75 * 1024)})
        expectCondensedReadsAsWhole(extractBodyText(message), "HTML-only message");
}

// Each of these reaches a rule of the tokenizer or the tree construction that the condensing has
// to keep intact: the copy must be confirmed and read as the whole document does.
TEST(CondensedHtmlTest, MarkupThatTheCopyMustKeepIntact) {
    // Each entry is a whole document. The one with a NUL passes its length, 3 + 3 + 1 + 4 + 4 =
    // 15, since construction from the bare literal would stop at the NUL. The literal before "abc"
    // is split because a, b and c are hex digits and would otherwise extend the \x82 escape.
    const std::vector<std::string> documents = {
        // A line feed right after pre, listing or textarea is dropped; a second one stays.
        "a<pre>\nfirst line</pre>b", "a<pre>\n\nsecond line</pre>b", "a<listing>\nx y</listing>b",
        "a<listing>\r\n  x</listing>b", "a<textarea>\nsome text</textarea>b", "a<textarea>\n\n  text</textarea>b",
        "x<pre>\r\nline</pre>", "x<pre>&#10;line</pre>", "x<pre><!-- c -->\nline</pre>",
        // Text in tables goes before the table, unless it is only white space.
        "A<table> <!-- note -->x<tr><td>B</td></tr></table>", "A<table> x <tr><td>B</td></tr></table>",
        "A<table>   <tr><td>B</td></tr>  tail text  </table>C", "<table><tr>foster text<td>cell</td></tr></table>",
        "<table><colgroup>text in colgroup<col></table>", "<table><caption>cap tion</caption><tr><td>x</td></table>",
        // Formatting elements: three equal ones make the parser forget the first (attributes count).
        "<b class=\"x\"><b class=\"x\"><b class=\"x\"><b class=\"x\"><div>deep text</b>after</div>",
        "<b title=\"a  b\"><b title=\"a b\"><b title=\"a b\"><b title=\"a b\"><p>x</b>y</p>",
        "<a href=\"https://one.example/long/path\">one<a href=\"https://one.example/long/path\">two</a>three",
        "<a href=x1 class=c><div>block in link</a>after</div>", "<p><b>bold <i>both</p>still</b> italic</i>",
        "<font color=\"red\" face=\"x\"><p>in font</font>out</p>", "<nobr>a<nobr>b</nobr>c",
        // Attributes the tree construction reads.
        "<table><input type=\"hidden\" name=\"a\"><tr><td>cell</td></tr></table>",
        "<table><input type=\"text\" value=\"v\"><tr><td>cell</td></tr></table>", "<isindex prompt=\"Search here: \">after",
        "<html lang=\"en\"><body class=\"a\"><p>x</p><body class=\"b\" id=\"c\">y</body></html>",
        // Character references, with and without semicolons, and what they stand for.
        "<p>caf&eacute; &amp; &ampx &notit; &#32;&#x20; &#0; &#x80; &#128512; &NewLine;x&Tab;y</p>",
        "<p>AT&T &copy 2024 &unknown; & amp;</p>", "<title>t&amp;t</title><p>body &lt;not a tag&gt;</p>",
        "<textarea>&lt;b&gt; bold &amp; </textarea>",
        // Comments, bogus comments, doctypes.
        "<!-->x<!--->y<!---->z", "a<!-- x -- y --!>b<!-- c --!-->d", "a<!-- 1 --->b<!-- <!-- nested -->c",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p>quirks<table><tr><td>t</td></table>",
        "<!DOCTYPE html><p>standards<table><tr><td>t</td></table>", "<!doctype html system \"about:legacy-compat\">x",
        "a<?xml version=\"1.0\"?>b<!ELEMENT x>c</ bogus end>d</>e", "<p><![CDATA[not cdata here]]>text</p>",
        // Raw text and escapable raw text.
        "<style>p { color: red } </p> <b>not a tag</b></style><p>after style</p>",
        "<script>if (a < b && c > d) { x = \"</div>\"; }</script><p>after script</p>",
        "<script><!-- document.write(\"<script>x</script>\") --></script><p>after escaped script</p>",
        "<title>A </titlex> B</title>shown", "<xmp><b>raw</b> &amp; text</xmp>", "<iframe><p>inside</p></iframe>after",
        "<noembed><i>x</i></noembed>y", "<noframes><p>frames</p></noframes>z", "<noscript><b>shown</b></noscript>",
        "<head><noscript><style>x{}</style><b>moved</b></noscript></head>", "<TITLE>upper</TITLE ><STYLE>s</STYLE>text",
        "<template class=t><p>template text</p><td>cell</td></template>shown", "<table><template><tr>x</tr></template></table>y",
        // Tags and attributes in every spelling.
        "<div class=\"a\"id='b'data-x=c/><p/>text<br/>more<br />end", "<td class=x>stray cell</td><p>para</p>",
        "<p title=\">\" class='>'>quoted brackets</p>", "<p a=b/ c>x</p><p a=\"\"/>y", "<img src=x alt=\"a picture\">",
        "<div\tclass=a\nid=b\fstyle=c\r\n>whitespace in tags</div>", "<p =x>weird</p><p a==b>weirder</p>",
        "<image src=\"x.png\" alt=\"y\">after image", "<P CLASS=X>Upper case</P>", "<a href=\"x\"/>self-closed a",
        "<h1 style=\"x\">one<h2 style=\"y\">two</h1>three", "<li class=a>one<li class=b>two", "<button class=x>b</button>",
        "<form class=a><form class=b>nested form</form></form>text", "<center class=x>c</center><hr class=y>after",
        // White space and characters gumbo replaces or drops.
        "<p>a\r\nb\rc\n\td\f e</p>", std::string("<p>nul\0here</p>", 15), "<p>ctl\x01\x0B\x7F chars</p>",
        "<p>c1 \xC2\x85 \xC2\x9F nonchar \xEF\xB7\x90 \xEF\xBF\xBE</p>", "<p>bad \xFF\xC3 bytes \xE2\x82 end</p>",
        "<p>\xE2\x82" "abc</p>", "<p>zero\u200Bwidth\u00ADsoft\u00A0nbsp\u2028line</p>",
        "<p>&zwnj;&nbsp;&#847;</p><div>\u034F\uFEFF</div>", "<p>a < b <3 c <= d</p>", "<p>end <", "text <",
        // Text outside the body and after it.
        "before html<html>in html<head>in head<title>t</title></head>after head<body>body</body>after body</html>after html",
        " \n <html> \n <head> \n </head> \n <body>x</body> \n </html> \n ", "</body>late text</html>later",
        // Documents cut off inside markup.
        "<p>text<div class=\"unterminated", "<p>text<!-- unterminated comment", "<p>text<title>open title",
        "<p>text<script>open script", "<p>text</p", "<p>text<!", "<p>text<?pi", "<p>text</",
    };
    for (const auto& html : documents) {
        const auto condensed = condensedDocumentVisibleText(html);
        // Without a condensed reading, value_or compares the whole-document text with itself and
        // passes. This line therefore reports only a wrong text; whether there is a reading at all
        // is checked separately below.
        EXPECT_EQ(condensed.value_or(wholeDocumentVisibleText(html)), wholeDocumentVisibleText(html)) << html;
        // The documents above all hold long enough text to be condensed, and only these few lose a
        // placeholder in gumbo's parse (a stray cell is ignored, a nested form is dropped).
        const bool lost = html.starts_with("<td class=x>") || html.starts_with("<form class=a>");
        // The equality works both ways: a document that stops being confirmed fails, and so does
        // one of the two listed exceptions if it starts being confirmed. A new entry that begins
        // with either of those tags would count as an exception as well.
        EXPECT_EQ(condensed.has_value(), !lost) << html;
    }
}

TEST(CondensedHtmlTest, MarkupWhoseReadingDependsOnTheTreeIsNotCondensed) {
    // The first entries hold elements that rule out condensing. The next ones hold characters from
    // the private use planes where placeholders live, written directly or as a reference: 983041
    // is 0xF0001, which placeholderAt would read as a placeholder. The last is a reference of
    // sixteen hex digits.
    const std::vector<std::string> uncovered = {
        "<p>a</p><svg><title>t</title><path/></svg>", "<math><mi>x</mi></math>", "<select><option>o</select>",
        "<frameset><frame src=x></frameset>", "<template><col><textarea><p>t</p></textarea></template>",
        "<plaintext><b>x",
        "<p>private \U000F0001 use</p>", "<p>private \U0010FFFD use</p>", "<p>reference &#xF0001; to one</p>",
        "<p>reference &#983041; to one</p>", "<p>long reference &#x0000100000000041;</p>",
    };
    for (const auto& html : uncovered) {
        // The three checks follow the refusal upwards: no copy is made, so there is no condensed
        // reading, so htmlToText must give the text of the whole parse. The expected value passes
        // through shortenLinks because htmlToText returns its text with links shortened, while
        // wholeDocumentVisibleText does not.
        EXPECT_FALSE(CondensedHtml::of(html).has_value()) << html;
        EXPECT_FALSE(condensedDocumentVisibleText(html).has_value()) << html;
        EXPECT_EQ(htmlToText(html, true), shortenLinks(wholeDocumentVisibleText(html))) << html;
    }
    // Names that only start like those are condensed.
    EXPECT_TRUE(CondensedHtml::of("<svgx class=a>text</svgx><selected class=b>more text</selected>").has_value());
}

TEST(CondensedHtmlTest, ACopyShorterThanTheDocumentWithEveryPlaceholderInPlace) {
    const std::string html = samples::builderNewsletterHtml(75 * 1024);
    const auto condensed = CondensedHtml::of(html);
    ASSERT_TRUE(condensed.has_value());
    // The copy must stay under a third of the source: for a document of 76,800 bytes, below
    // 25,600.
    EXPECT_LT(condensed->document().size(), html.size() / 3);
    std::size_t text = 0, attributes = 0;
    for (std::size_t i = 0; i < condensed->placeholderCount(); ++i) {
        // The comparison is a bool, which adds 1 for a match and 0 otherwise. The two sums
        // together show that both visible text and attribute lists were replaced in quantity, so
        // the small size does not come from one kind alone.
        text += condensed->kind(i) == CondensedHtml::Kind::text;
        attributes += condensed->kind(i) == CondensedHtml::Kind::attributes;
    }
    EXPECT_GT(text, 100u);
    EXPECT_GT(attributes, 100u);
    // The position is set back to 0 before each call, so that each one reads from the start of its
    // own string whatever the call before did to it.
    std::size_t i = 0;
    EXPECT_EQ(CondensedHtml::placeholderAt("\U000F0000", i), 0u);
    i = 0;
    // Numbering goes on across the planes without a gap. U+F0000 to U+FFFFD are 0xFFFE characters
    // with the indexes 0 to 0xFFFD, so the first character of the next plane has index 0xFFFE.
    EXPECT_EQ(CondensedHtml::placeholderAt("\U00100000", i), 0xFFFEu);
    i = 0;
    // U+FFFFE is a noncharacter and is left out of the numbering. Counted by its distance from
    // U+F0000 it would get index 0xFFFE, the one that belongs to U+100000.
    EXPECT_FALSE(CondensedHtml::placeholderAt("\U000FFFFE", i).has_value());
}

// Random documents built from the pieces of markup above and their neighbours.
class RandomDocuments {
public:
    // The seed fixes the sequence of documents for one build setup. The distributions are
    // implementation-defined and the operands of + may be evaluated in either order, so another
    // compiler or standard library can give other documents for the same seed.
    explicit RandomDocuments(unsigned seed) : rng_(seed) {}

    // Pieces are joined with nothing between them, so one that ends inside a tag or a comment
    // takes in the start of the next. Each call moves the generator on: the document of a given
    // round can be reached only by making all the earlier ones first.
    std::string next() {
        std::string html;
        const std::size_t pieces = std::uniform_int_distribution<std::size_t>(1, 60)(rng_);
        for (std::size_t i = 0; i < pieces; ++i) html += piece();
        return html;
    }

private:
    // The list must not be empty, as size() - 1 would wrap around. The result is a copy, which
    // lets callers pass a braced list that is gone after the expression.
    std::string pick(const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
    }
    // The draw is 0 to 99, so chance(97) holds for 0 to 96, chance(0) never and chance(100)
    // always.
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

    // Void elements, table parts, raw text elements and mixed-case spellings are all equally
    // likely. svg, math, select, frameset and plaintext are absent: the test above shows that
    // documents with them are not condensed, so they would only lower the number of documents
    // compared.
    std::string name() {
        static const std::vector<std::string> names = {
            "p", "div", "span", "table", "tr", "td", "th", "tbody", "thead", "caption", "col", "colgroup", "a", "b",
            "i", "em", "strong", "font", "nobr", "u", "s", "small", "big", "code", "tt", "strike", "h1", "h2", "li",
            "ul", "ol", "dl", "dd", "dt", "pre", "listing", "textarea", "title", "style", "script", "xmp", "iframe",
            "noembed", "noframes", "noscript", "head", "body", "html", "br", "hr", "img", "image", "input", "isindex",
            "form", "button", "center", "blockquote", "address", "marquee", "object", "applet", "param", "meta", "link",
            "base", "area", "wbr", "o:p", "custom-tag", "P", "TD", "Title", "sTyLe", "frame", "option", "label", "main",
        };
        return pick(names);
    }
    std::string attributes() {
        // The quotes belong to the values. Some values hold a bracket or a line feed inside
        // quotes, where a bracket must not end the tag; the bare slash and e/f try the slash in an
        // unquoted value.
        static const std::vector<std::string> values = {
            "x", "\"a b\"", "'c  d'", "\"\"", "''", "e/f", "\">\"", "'>'", "\"hidden\"", "hidden", "\"a&amp;b\"", "/",
            "\"red\"", "\"text/html\"", "\"Search: \"", "v=w", "&quot;", "\"multi\nline\"",
        };
        static const std::vector<std::string> keys = {"class", "style", "href", "type", "color", "face", "size", "prompt",
                                                      "title", "id", "a", "data-x", "=", "\"q\"", "CLASS"};
        std::string out;
        const int count = std::uniform_int_distribution<int>(0, 3)(rng_);
        for (int k = 0; k < count; ++k) {
            // One time in five the separator is something other than a single space, possibly a
            // slash. The same key can come up more than once in a tag.
            out += chance(80) ? " " : pick({"\t", "\n", "\r\n", "  ", "/"});
            out += pick(keys);
            // A quarter of the attributes have no value. The tight equals sign is listed twice, so
            // it is picked two times in three.
            if (chance(75)) out += pick({"=", " = ", "="}) + pick(values);
        }
        return out;
    }
    std::string text() {
        // The NUL is built by count, since the literal "\0" would turn into an empty string.
        static const std::vector<std::string> words = {
            "hello", "caf\u00e9", "na\u00efve", "\u0436\u0443\u0440\u043d\u0430\u043b", "\u65E5\u672C", "x", "a",
            "&amp;", "&nbsp;", "&zwnj;", "&lt;", "&gt;", "&ampx", "&notit;", "&#32;", "&#10;", "&#x41;", "&#0;", "&copy",
            "<", "<3", "< b", "a<b", ">", "\"", "'", "-", "--", "!", "?", "/", "]]>", "=", "`", ";", "#",
            "\u200B", "\u00A0", "\u00AD", "\u2028", "\uFEFF", "\xC2\x85", "\xEF\xBF\xBE", "\xFF", "\xC3", "\x01",
            std::string(1, '\0'), "\x0B", "\x7F", "\U0001F600", "e\u0301",
        };
        static const std::vector<std::string> spaces = {" ", "  ", "\n", "\r\n", "\r", "\t", "\f", " \n ", "\n\n",
                                                        "\r\n\r\n   "};
        std::string out;
        const int count = std::uniform_int_distribution<int>(1, 8)(rng_);
        for (int k = 0; k < count; ++k) {
            // More than half of the words follow the one before directly, which forms markup that
            // no single word holds: "<", "!" and "--" in a row open a comment, and "&copy" before
            // ";" becomes a complete reference.
            if (chance(45)) out += pick(spaces);
            out += pick(words);
        }
        if (chance(30)) out += pick(spaces);
        return out;
    }
    std::string piece() {
        // The 16 equally likely values weight the pieces: text has four, start tags three, end
        // tags two, and each remaining kind one, with 15 falling to the default.
        switch (std::uniform_int_distribution<int>(0, 15)(rng_)) {
            case 0: case 1: case 2: case 3:
                return text();
            case 4: case 5: case 6: {
                std::string tag = "<" + name() + attributes();
                if (chance(10)) tag += "/";
                // About three tags in a hundred lack their closing bracket, so the following text
                // is read as attributes up to the next bracket outside quotes.
                return tag + (chance(97) ? ">" : "");
            }
            case 7: case 8:
                return "</" + name() + (chance(10) ? attributes() : "") + (chance(97) ? ">" : "");
            case 9:
                // Some openers are already complete comments, which leaves the text after them
                // visible. An empty ending leaves the comment open until a later piece closes it
                // or the document ends.
                return pick({"<!--", "<!-- ", "<!-->", "<!--->", "<!---->"}) + (chance(70) ? text() : "") +
                       pick({"-->", "--!>", "--->", "-- >", "--", "", "-->"});
            case 10:
                return pick({"<!DOCTYPE html>", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
                             "<!doctype html system \"about:legacy-compat\">", "<?xml version=\"1.0\"?>", "<!x y>",
                             "</>", "</ x>", "<![CDATA[c]]>", "<!", "</"});
            case 11:
                // The start and end tags are picked independently, so they often do not match and
                // the element stays open into the next pieces.
                return pick({"<pre>", "<listing>", "<textarea>", "<pre>\n", "<textarea>\r\n", "<listing>\n\n"}) + text() +
                       pick({"</pre>", "</listing>", "</textarea>", ""});
            case 12:
                // An end tag of another name does not close a raw text element: after a style
                // start tag, "</title>" is still content, and so is all that follows up to a style
                // end tag.
                return pick({"<style>", "<script>", "<title>", "<xmp>", "<iframe>", "<noframes>", "<noembed>"}) +
                       pick({"a < b", "<!-- x", "</b>", "</titlex>", "text", "<script>", "-->"}) + text() +
                       pick({"</style>", "</script>", "</title>", "</xmp>", "</iframe>", "</noframes>", "</noembed>",
                             "</STYLE >", ""});
            case 13: {
                // Several equal formatting elements in a row, then a block and the end tag.
                const std::string formatting = pick({"b", "i", "em", "font", "a", "strong"});
                // The two titles differ only in the number of spaces inside the value. That makes
                // them different attributes, so a copy that treated them as equal would change
                // which elements the parser forgets.
                const std::string attrs = pick({"", " class=\"x\"", " class=\"x\" id=y", " title=\"a  b\"", " title=\"a b\""});
                std::string out;
                // The count is drawn once, from 1 to 5, which gives runs on both sides of the
                // limit of three equal elements.
                for (int k = std::uniform_int_distribution<int>(1, 5)(rng_); k > 0; --k)
                    out += "<" + formatting + (chance(70) ? attrs : pick({" class=\"x\"", " title=\"a b\""})) + ">";
                // The formatting end tag comes while the block is still open, as in
                // <b><b><p>x</b>y, so the elements overlap and the text after it shows which
                // formatting is still active.
                return out + "<" + pick({"p", "div", "table", "h1"}) + ">" + text() + "</" + formatting + ">" + text();
            }
            case 14:
                // Text directly inside the table or the row is the kind that gets moved before the
                // table. In four cases out of ten the table is left open, and the following pieces
                // land inside it.
                return "<table" + attributes() + ">" + (chance(50) ? text() : "") + "<tr" + attributes() + ">" +
                       (chance(50) ? text() : "") + "<td" + attributes() + ">" + text() + (chance(70) ? "</td>" : "") +
                       (chance(40) ? text() : "") + (chance(60) ? "</tr></table>" : "");
            default:
                return pick({"<html>", "<body>", "<head>", "</head>", "</body>", "</html>", "<body class=\"b\">",
                             "<html lang=en>", "<isindex prompt=\"Find: \">", "<input type=hidden>",
                             "<input type=text>", "<br/>", "</br>", "</p>", "<image src=x>"});
        }
    }

    std::mt19937 rng_;
};

TEST(CondensedHtmlTest, RandomDocumentsReadTheSameCondensed) {
    RandomDocuments documents(20240612);
    // Counts the documents that were really compared. Without it the loop would also pass if no
    // document were ever condensed; the check at the end asks for more than 2,000 of the 6,000.
    int condensed = 0;
    constexpr int kDocuments = 6000;
    for (int round = 0; round < kDocuments; ++round) {
        const std::string html = documents.next();
        const auto text = condensedDocumentVisibleText(html);
        // No reading is an allowed outcome here, unlike in the tests on fixed documents, because
        // random markup often loses a placeholder in the parse.
        if (!text) continue;
        ++condensed;
        // The first difference ends the test, and the message carries the round and the full
        // document, so that it can be copied into the fixed list above.
        ASSERT_EQ(*text, wholeDocumentVisibleText(html)) << "round " << round << ":\n" << html;
    }
    // Most random documents are condensed and confirmed (the rest hold stray table parts and the
    // like that gumbo ignores, which takes their placeholders with them).
    EXPECT_GT(condensed, kDocuments / 3);
}

}  // namespace
}  // namespace vt
