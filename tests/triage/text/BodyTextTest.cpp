#include "platform/Text.h"
#include "triage/text/EmailText.h"
#include "triage/text/HeaderSignals.h"
#include "triage/text/HtmlText.h"
#include "triage/text/MimeMessage.h"

#include "SampleMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vt {
namespace {

namespace fs = std::filesystem;

const fs::path kMessages = fs::path(VT_TRIAGE_TEST_DATA) / "messages";

std::string readMessageFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// CR is shown, so that the dump says which line ends a text kept.
std::string visible(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// What the triage makes of one message: the body text as extracted, the text the decision maker
// reads, and the signals line.
std::string dump(const std::string& message) {
    const BodyText body = extractBody(message);
    std::string out;
    out += "== body\n" + visible(body.text) + "\n";
    out += "== text\n" + visible(plainBodyText(message)) + "\n";
    out += "== signals\n" + signalsLine(detectHeaderSignals(message)).value_or("(none)") + "\n";
    return out;
}

std::vector<fs::path> fixtureMessages() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(kMessages))
        if (entry.path().extension() == ".eml") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each fixture message has its expected dump beside it (name.expected). VELLUMTIDE_UPDATE_GOLDEN=1
// rewrites the expectations; review the difference before committing it.
TEST(BodyTextGoldenTest, EveryFixtureMessageGivesItsExpectedText) {
    const bool update = std::getenv("VELLUMTIDE_UPDATE_GOLDEN") != nullptr;
    const auto messages = fixtureMessages();
    ASSERT_GE(messages.size(), 20u);
    for (const auto& path : messages) {
        const std::string actual = dump(readMessageFile(path));
        fs::path expectedPath = path;
        expectedPath.replace_extension(".expected");
        if (update) {
            std::ofstream(expectedPath, std::ios::binary) << actual;
            continue;
        }
        ASSERT_TRUE(fs::exists(expectedPath)) << expectedPath;
        EXPECT_EQ(actual, readMessageFile(expectedPath)) << path.filename();
    }
}

std::string multipartWith(const std::string& plainText) {
    return "Subject: cap\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           plainText + "\r\n--b--\r\n";
}

TEST(BodyTextTest, MultipartTextIsCappedAtSixThousandCharacters) {
    // "é" as e + combining acute is one character of three bytes: the cap counts characters.
    std::string exact;
    for (int i = 0; i < 6000; ++i) exact += "e\u0301";
    EXPECT_EQ(extractBodyText(multipartWith(exact)), exact);

    const std::string over = exact + "x";
    const std::string capped = extractBodyText(multipartWith(over));
    EXPECT_EQ(capped, exact + std::string(kTruncationMarker));
    EXPECT_EQ(text::characterCount(capped), 6043u);
}

TEST(BodyTextTest, SingleBodyIsReturnedWholeWithoutCapOrCut) {
    const std::string longText(10000, 'a');
    EXPECT_EQ(extractBodyText("Subject: long\r\n\r\n" + longText), longText);
    EXPECT_EQ(extractBodyText("Subject: x\n\nHi Anna,\n\nSee you at ten."), "Hi Anna,\n\nSee you at ten.");
    EXPECT_EQ(extractBodyText("Subject: x\n\nno blank line"), "no blank line");
}

TEST(BodyTextTest, Base64PlainTextSectionsOfASingleBody) {
    const std::string hello = "SGVsbG8gdGhlcmUh";  // "Hello there!"
    EXPECT_EQ(extractBase64PlainText("--a\nContent-Type: text/plain\n\n" + hello + "\n--a--\n"), "Hello there!");
    // The first section that decodes wins; a later one is not read.
    EXPECT_EQ(extractBase64PlainText("--a\nContent-Type: text/plain\n\nSGVsbG8\n--a\nContent-Type: text/plain\n\n" +
                                     hello + "\n--a--"),
              "Hello there!");
    // Lines are joined, CRs and characters outside the alphabet are skipped.
    EXPECT_EQ(extractBase64PlainText("--a\r\nContent-Type: text/plain\r\n\r\nSGVsbG8g\r\ndGhlcmUh\r\n--a--"),
              "Hello there!");
    EXPECT_EQ(extractBase64PlainText("--a\nContent-Type: text/html\n\n" + hello + "\n--a--"), std::nullopt);
    EXPECT_EQ(extractBase64PlainText("--a\nContent-Type: text/plain\n" + hello), std::nullopt);  // no blank line
    EXPECT_EQ(extractBase64PlainText("--a\nContent-Type: text/plain\n\n/w==\n"), std::nullopt);   // not UTF-8
}

TEST(BodyTextTest, UndecodableMessagesGiveTheFailureText) {
    EXPECT_EQ(extractBodyText(""), kUndecodableBodyText);
    EXPECT_EQ(extractBodyText("no header block at all"), kUndecodableBodyText);
}

// An HTML document whose visible text comes after `head` characters of markup: a head of style
// sheets, as transactional and marketing mail has, then the body.
std::string documentWithHead(std::size_t head, const std::string& visible) {
    if (head == 0) return visible + "</p></body></html>";
    const std::string open = "<html><head><style>", close = "</style></head><body><p>";
    std::string css;
    for (int i = 0; css.size() < head; ++i) css += ".c" + std::to_string(i) + "{color:#a0b0c0;margin:0 auto;}\n";
    css.resize(head - open.size() - close.size());
    return open + css + close + visible + "</p></body></html>";
}

// HTML-only mail as senders wrap it, around `html`.
std::string htmlOnlyMessage(const std::string& shape, const std::string& html) {
    const std::string header = "From: Shop <orders@shop.example>\r\nSubject: Your order\r\nMIME-Version: 1.0\r\n";
    const std::string htmlPart = "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html + "\r\n";
    const std::string logo = samples::base64(std::string("\x89PNG\r\n\x1A\n") + std::string(3000, '\x07'));
    if (shape == "single body") return header + htmlPart;
    if (shape == "multipart/related with an inline image")
        return header + "Content-Type: multipart/related; boundary=r; type=\"text/html\"\r\n\r\n--r\r\n" + htmlPart +
               "--r\r\nContent-Type: image/png\r\nContent-ID: <logo@shop.example>\r\nContent-Disposition: inline\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + logo + "\r\n--r--\r\n";
    if (shape == "multipart/mixed")
        return header + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n" + htmlPart +
               "--m\r\nContent-Type: application/pdf; name=invoice.pdf\r\nContent-Disposition: attachment; filename=invoice.pdf\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + samples::base64("%PDF-1.4 " + std::string(3000, 'x')) + "\r\n--m--\r\n";
    // An empty plain alternative, as some mailers send beside the HTML.
    return header + "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n\r\n--a\r\n" + htmlPart + "--a--\r\n";
}

// Whatever the head before it, an HTML-only message gives its visible text, never its markup; the
// cap of a multipart counts the characters of that text, and its marker stands where it cut.
TEST(BodyTextTest, HtmlOnlyMailGivesItsVisibleTextWhateverItsHead) {
    const std::string shipped = "Your order 1234 has shipped.";
    std::string longText;  // 7,000 characters that the conversion gives back as they are
    for (int i = 0; longText.size() < 7000; ++i) longText += "Item " + std::to_string(i) + " is on its way. ";
    longText.resize(7000);
    ASSERT_EQ(text::characterCount(longText), 7000u);
    for (const char* shape : {"single body", "multipart/related with an inline image", "multipart/mixed",
                              "multipart/alternative with an empty plain part"}) {
        for (std::size_t head : {0, 5999, 6001, 30000}) {
            SCOPED_TRACE(std::string(shape) + ", head of " + std::to_string(head));
            const std::string html = documentWithHead(head, shipped);
            ASSERT_EQ(html.find(shipped), head);
            const std::string text = plainBodyText(htmlOnlyMessage(shape, html));
            EXPECT_EQ(text, shipped);
            EXPECT_EQ(text.find('<'), std::string::npos);

            const std::string longBody = plainBodyText(htmlOnlyMessage(shape, documentWithHead(head, longText)));
            const bool single = std::string_view(shape) == "single body";
            EXPECT_EQ(longBody, single ? longText : longText.substr(0, kBodyCharacterCap) + std::string(kTruncationMarker));
        }
    }
}

// UTF-16LE of ASCII and Latin-1 text (each character one code unit).
std::string utf16le(const std::string& latin1) {
    std::string out;
    for (char c : latin1) {
        out += c;
        out += '\0';
    }
    return out;
}

// A message of megabytes gives the text it gave when it was read whole, cut to its first
// kBodyTextBytes bytes: its start does not depend on how much of it is read.
TEST(BodyTextTest, TheTextOfALargeMessageBeginsAsTheWholeMessageReadsAndIsBounded) {
    constexpr std::size_t kLarge = 3 * 512 * 1024;  // past the window of four times kBodyTextBytes
    std::string utf8Lines, latinLines, markupLines;
    for (int i = 0; utf8Lines.size() < kLarge; ++i)
        utf8Lines += "Gr\u00fc\u00dfe \U0001F44D\U0001F3FD line " + std::to_string(i) + " see https://example.test/track?id=" +
                     std::to_string(i) + "&utm_source=news&utm_medium=mail&utm_campaign=large&x=" + std::string(40, 'q') + "\r\n";
    for (int i = 0; latinLines.size() < kLarge; ++i) latinLines += "Caf\xE9 cr\xE8me line " + std::to_string(i) + "\r\n";
    for (int i = 0; markupLines.size() < kLarge; ++i)
        markupLines += "<p>Paragraph " + std::to_string(i) + " of the <b>report</b> &amp; more</p>\r\n";
    const std::string latinAsUtf8 = *text::decode(latinLines, "iso-8859-1");
    const std::string utf16Text = utf16le(latinLines.substr(0, kLarge / 2 + 1000));

    const std::string header = "From: a@example.com\r\nSubject: large\r\nMIME-Version: 1.0\r\n";
    const auto single = [&](const std::string& type, const std::string& encoding, const std::string& content) {
        return header + "Content-Type: " + type + "\r\n" +
               (encoding.empty() ? std::string() : "Content-Transfer-Encoding: " + encoding + "\r\n") + "\r\n" + content;
    };
    const auto alternative = [&](const std::string& type, const std::string& content) {
        return header + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: " + type +
               "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + content + "\r\n--b--\r\n";
    };

    const auto forwarding = [&](const std::string& charset, const std::string& content) {
        return header + "Content-Type: message/rfc822\r\n\r\nFrom: b@example.com\r\nSubject: forwarded\r\n"
                        "Content-Type: text/plain; charset=" + charset + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + content;
    };
    // A forwarded message as text: as GMime writes it out whole, in the byte decoding order.
    const auto forwardedText = [](const std::string& message) {
        return text::decodeWithFallbacks(MimeMessage::parse(message)->body()->rawBody().value_or("")).value_or("");
    };
    const std::string forwardedUtf8 = forwarding("utf-8", utf8Lines), forwardedLatin = forwarding("iso-8859-1", latinLines);

    struct LargeCase {
        const char* name;
        std::string message;
        std::string wholeText;  // the body text of the message read whole
        bool isHtml;
        bool capsVisibleText = false;  // the HTML part of a multipart: its visible text is capped
    };
    const std::string html = samples::newsletterHtml(kLarge);
    const std::string builderHtml = samples::builderNewsletterHtml(kLarge);
    const std::vector<LargeCase> cases = {
        {"plain, 8bit", single("text/plain; charset=utf-8", "8bit", utf8Lines), utf8Lines, false},
        {"plain, quoted-printable", single("text/plain; charset=utf-8", "quoted-printable", samples::quotedPrintable(utf8Lines)),
         "", false},
        {"plain, base64", single("text/plain; charset=utf-8", "base64", samples::base64(utf8Lines)), utf8Lines, false},
        {"plain, no charset", single("text/plain", "", utf8Lines), utf8Lines, false},
        {"plain, ISO 8859-1", single("text/plain; charset=iso-8859-1", "8bit", latinLines), latinAsUtf8, false},
        {"plain, UTF-16LE in base64", single("text/plain; charset=utf-16le", "base64", samples::base64(utf16Text)),
         *text::decode(utf16Text, "utf-16le"), false},
        {"plain that holds HTML", single("text/plain; charset=utf-8", "8bit", markupLines), markupLines, false},
        {"HTML", single("text/html; charset=utf-8", "8bit", html), html, true},
        {"HTML from a builder, quoted-printable",
         single("text/html; charset=utf-8", "quoted-printable", samples::quotedPrintable(builderHtml)), "", true},
        {"a JSON document", single("application/json", "8bit", "[\"" + utf8Lines + "\"]"), "[\"" + utf8Lines + "\"]", false},
        {"the plain part of a multipart", alternative("text/plain; charset=utf-8", utf8Lines), capBodyText(utf8Lines), false},
        {"the HTML part of a multipart", alternative("text/html; charset=utf-8", html), html, true, true},
        {"a forwarded message", forwardedUtf8, forwardedText(forwardedUtf8), false},
        {"a forwarded message in ISO 8859-1", forwardedLatin, forwardedText(forwardedLatin), false},
        {"base64 text in a single body",
         single("text/plain", "", "--a\r\nContent-Type: text/plain\r\n\r\n" + samples::base64(utf8Lines) + "--a--\r\n"),
         capBodyText(utf8Lines), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wholeText = c.wholeText;
        if (wholeText.empty()) {
            // The content GMime decodes from the whole body.
            const auto parsed = MimeMessage::parse(c.message);
            ASSERT_TRUE(parsed.has_value());
            wholeText = parsed->body()->decodedText().value_or("");
            ASSERT_GT(wholeText.size(), 4 * kBodyTextBytes);
        }
        const std::string whole = c.capsVisibleText ? capBodyText(htmlToText(wholeText, true)) : htmlToText(wholeText, c.isHtml);
        // A single body's text is longer than the bound; a part's is capped far below it.
        ASSERT_TRUE(whole.size() > kBodyTextBytes || whole.ends_with(kTruncationMarker));
        const std::string expected = text::prefixWithinBytes(whole, kBodyTextBytes);
        const std::string actual = plainBodyText(c.message);
        EXPECT_EQ(actual.size(), expected.size());
        EXPECT_TRUE(actual == expected) << "first difference at byte "
                                        << std::distance(actual.begin(), std::mismatch(actual.begin(), actual.end(),
                                                                                       expected.begin(), expected.end())
                                                                             .first);
    }
}

// A single body is given whole up to its window, which a large one fills with its start.
TEST(BodyTextTest, ASingleBodyIsReadAsFarAsItsWindow) {
    std::string lines;
    for (int i = 0; lines.size() < 3 * 1024 * 1024; ++i) lines += "\u00e9t\u00e9 " + std::to_string(i) + "\r\n";
    const std::string message = "Subject: large\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + lines;
    const ExtractionLimits limits;
    const std::string text = extractBodyText(message, limits);
    EXPECT_TRUE(lines.starts_with(text));
    EXPECT_LE(text.size(), limits.textWindow);
    EXPECT_GT(text.size(), limits.textWindow - 4);
    ExtractionLimits unbounded;
    unbounded.textWindow = MimeMessage::kWhole;
    EXPECT_EQ(extractBodyText(message, unbounded), lines);
}

TEST(BodyTextTest, SeveralThreadsExtractAtOnce) {
    std::vector<std::string> messages;
    for (const auto& path : fixtureMessages()) messages.push_back(readMessageFile(path));
    std::vector<std::string> expected;
    for (const auto& m : messages) expected.push_back(extractBodyText(m));

    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < messages.size(); ++i)
                    if (extractBodyText(messages[i]) != expected[i]) ++mismatches[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// `levels` multiparts, each the only child of the one above, around one plain part.
std::string nestedMultiparts(int levels, const std::string& innermost,
                             const std::string& contentType = "Content-Type:") {
    std::string out = "Subject: deep\r\n";
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        out += contentType + " multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    }
    out += "Content-Type: text/plain\r\n\r\n" + innermost;
    for (int i = levels - 1; i >= 0; --i) out += "\r\n--b" + std::to_string(i) + "--";
    return out + "\r\n";
}

TEST(HostileMessageTest, NestedMultipartsAreSearchedDownToEightLevels) {
    EXPECT_EQ(extractBodyText(nestedMultiparts(2, "two levels")), "two levels");
    EXPECT_EQ(extractBodyText(nestedMultiparts(8, "eight levels")), "eight levels");
    EXPECT_EQ(extractBodyText(nestedMultiparts(9, "nine levels")), kUndecodableBodyText);
    // Far deeper nesting is cut before the parser sees it, and still ends in an answer.
    const std::string deep = nestedMultiparts(20000, "bottom");
    EXPECT_LT(MimeMessage::boundedText(deep, {}).size(), 20000u);
    EXPECT_EQ(extractBodyText(deep), kUndecodableBodyText);
    // Spellings the parser accepts count as well.
    for (const char* spelling : {"content-type\t:", "Content-Type :", "Content-Type: (note)"})
        EXPECT_LT(MimeMessage::boundedText(nestedMultiparts(20000, "bottom", spelling), {}).size(), 20000u) << spelling;
}

TEST(HostileMessageTest, PartsPastTheLimitAreNotRead) {
    std::string message =
        "Subject: many\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
        "--m\r\nContent-Type: text/html\r\n\r\n<p>first</p>\r\n";
    for (int i = 0; i < 200000; ++i) message += "--m\r\n\r\n\r\n";
    const std::string tail = "--m\r\nContent-Type: text/plain\r\n\r\nlast\r\n--m--\r\n";
    message += tail;
    const std::string bounded = MimeMessage::boundedText(message, {});
    EXPECT_LT(bounded.size(), 60000u);
    // The plain part stands past the limit, so the HTML part before it is the answer. (A budget
    // that a sanitizer build on a busy machine cannot exhaust: this test is about the part bound.)
    ExtractionLimits limits;
    limits.timeBudget = std::chrono::minutes(5);
    EXPECT_EQ(extractBodyText(message, limits), "<p>first</p>");
}

TEST(HostileMessageTest, OverlongParameterListsAreCut) {
    std::string type = "Content-Type: text/plain; charset=koi8-r";
    for (int i = 0; i < 100000; ++i) type += "; p" + std::to_string(i) + "=v";
    const std::string message = "Subject: params\r\n" + type + "\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4\r\n";
    const std::string bounded = MimeMessage::boundedText(message, {});
    EXPECT_LT(bounded.size(), 2000u);
    EXPECT_NE(bounded.find("charset=koi8-r; p0=v"), std::string::npos);
    EXPECT_NE(bounded.find("\r\n\r\n\xF0\xD2"), std::string::npos);  // the body is kept
    EXPECT_EQ(extractBodyText(message), "\u041f\u0440\u0438\u0432\u0435\u0442\r\n");
}

TEST(HostileMessageTest, AnExhaustedTimeBudgetEndsInTheFailureText) {
    ExtractionLimits limits;
    limits.timeBudget = std::chrono::milliseconds(0);
    EXPECT_EQ(extractBodyText(multipartWith("readable"), limits), kUndecodableBodyText);
    EXPECT_EQ(extractBodyText(multipartWith("readable")), "readable");
}

}  // namespace
}  // namespace vt
