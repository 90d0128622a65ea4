// Well-formed base64 bodies are decoded by a block decoder instead of GMime's stream filter; for
// every body, well-formed or not, the bytes must be the ones GMime's own decoding gives.
#include "triage/text/MimeMessage.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vt {
namespace {

// What `read` makes of the body of `message` as GMime alone parses it.
template <class Read>
std::string readGMimeBody(const std::string& message, Read read) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    std::string out;
    if (parsed) {
        if (GMimeObject* part = g_mime_message_get_mime_part(parsed)) out = read(part);
        g_object_unref(parsed);
    }
    return out;
}

std::string gmimeDecodedBody(const std::string& message) {
    return readGMimeBody(message, [](GMimeObject* part) {
        std::string out;
        if (!GMIME_IS_PART(part)) return out;
        GByteArray* bytes = g_byte_array_new();
        GMimeStream* sink = g_mime_stream_mem_new_with_byte_array(bytes);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(sink), FALSE);
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), sink);
        g_object_unref(sink);
        out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_byte_array_free(bytes, TRUE);
        return out;
    });
}

// The message that `message`'s body forwards (message/rfc822), as GMime writes it out whole.
std::string gmimeEmbeddedMessage(const std::string& message) {
    return readGMimeBody(message, [](GMimeObject* part) {
        std::string out;
        if (!GMIME_IS_MESSAGE_PART(part)) return out;
        char* text = g_mime_object_to_string(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(part))), nullptr);
        out = text;
        g_free(text);
        return out;
    });
}

std::string encode(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(BodyDecodingTest, Base64BodiesDecodeAsGMimeDecodesThem) {
    g_mime_init();
    std::mt19937 rng(5150);
    const auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    for (int round = 0; round < 1500; ++round) {
        std::string bytes(static_cast<std::size_t>(number(0, 3000)), '\0');
        for (char& b : bytes) b = static_cast<char>(number(0, 255));
        const std::string encoded = encode(bytes);

        // Lines of any width with CR LF or LF ends, sometimes with trailing spaces or a blank line.
        const std::size_t width = static_cast<std::size_t>(std::vector<int>{76, 64, 60, 4, 7, 1000}[round % 6]);
        const std::string lineEnd = round % 3 == 0 ? "\n" : "\r\n";
        std::string body;
        for (std::size_t at = 0; at < encoded.size(); at += width) {
            body += encoded.substr(at, width);
            if (round % 7 == 0) body += "  ";
            body += lineEnd;
        }
        if (round % 5 == 0) body += lineEnd;
        // And every few rounds a flaw: garbage, a tab, padding in the middle or missing, a cut.
        if (!body.empty()) {
            const std::size_t at = static_cast<std::size_t>(number(0, static_cast<int>(body.size()) - 1));
            switch (round % 9) {
                case 1: body.insert(at, "*"); break;
                case 2: body.insert(at, "\t"); break;
                case 3: body.insert(at, "="); break;
                case 4: body.insert(at, "=="); break;
                case 5: body.erase(body.find_last_not_of("\r\n= ") + 1); break;
                case 6: body.resize(at); break;
                case 7: body += "QQ==QQ==" + lineEnd; break;
                default: break;
            }
        }
        const std::string message = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
                                    "Content-Transfer-Encoding: " +
                                    std::string(round % 11 == 0 ? "BASE64" : "base64") + "\r\n\r\n" + body;
        const auto parsed = MimeMessage::parse(message);
        ASSERT_TRUE(parsed.has_value());
        const auto decoded = parsed->body()->decodedBytes();
        ASSERT_TRUE(decoded.has_value());
        ASSERT_EQ(*decoded, gmimeDecodedBody(message)) << "round " << round << ":\n" << body;
        if (round % 9 == 0 || round % 9 == 8) {
            ASSERT_EQ(*decoded, bytes) << "round " << round;
        }
    }
}

// A window of the decoded content is the start of what the whole content decodes to, and says
// whether it is all of it, whichever way the body is encoded and wherever the window ends.
TEST(BodyDecodingTest, AWindowOfTheContentIsTheStartOfTheWholeDecoding) {
    g_mime_init();
    std::mt19937 rng(6262);
    std::string bytes(5000, '\0');
    for (char& b : bytes) b = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    std::string lines;
    const std::string encoded = encode(bytes);
    for (std::size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";

    struct Body {
        const char* name;
        std::string encoding;
        std::string content;
    };
    const std::vector<Body> bodies = {
        {"base64", "base64", lines},
        {"base64 with a flaw past the start", "base64", lines + "*QQ==\r\n"},
        {"base64 with padding in the middle", "base64", "QQ==" + lines},
        {"base64 with padding in the middle", "base64", lines.substr(0, 78) + "QQ==\r\n" + lines.substr(78)},
        {"quoted-printable", "quoted-printable", "caf=C3=A9 =\r\nlong line\r\n" + std::string(3000, 'q') + "=3D\r\n"},
        {"8bit", "8bit", "Hello\r\n" + std::string(3000, 'e') + "\r\n"},
        {"none", "", "Hello\r\n" + std::string(300, 'n')},
    };
    for (const auto& body : bodies) {
        const std::string message = "From: a@example.com\r\nContent-Type: application/octet-stream\r\n" +
                                    (body.encoding.empty() ? std::string() : "Content-Transfer-Encoding: " + body.encoding + "\r\n") +
                                    "\r\n" + body.content;
        const std::string whole = gmimeDecodedBody(message);
        const auto parsed = MimeMessage::parse(message);
        ASSERT_TRUE(parsed.has_value()) << body.name;
        for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                                   std::size_t{57}, std::size_t{58}, std::size_t{1000}, whole.size() - 1, whole.size(),
                                   whole.size() + 1, MimeMessage::kWhole}) {
            const auto decoded = parsed->body()->decodedBytes(window);
            ASSERT_TRUE(decoded.has_value()) << body.name << ", window " << window;
            EXPECT_EQ(decoded->bytes, whole.substr(0, window)) << body.name << ", window " << window;
            EXPECT_EQ(decoded->whole, window >= whole.size()) << body.name << ", window " << window;
        }
    }
}

// A forwarded message is written out no further than the window it is read in, and its window is
// the start of the whole, whatever the forwarded message holds.
TEST(BodyDecodingTest, AWindowOfAForwardedMessageIsTheStartOfTheWholeMessage) {
    g_mime_init();
    std::string lines;
    for (int i = 0; lines.size() < 200000; ++i) lines += "Ligne " + std::to_string(i) + " caf\xE9 cr\xE8me\r\n";
    const std::string inner = "From: Bob <bob@example.test>\r\nSubject: inner\r\n";
    const std::vector<std::pair<const char*, std::string>> forwarded = {
        {"plain text in ISO 8859-1",
         inner + "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + lines},
        {"a multipart with an attachment",
         inner + "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
                 "--i\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             encode(lines) + "\r\n--i--\r\n"},
    };
    for (const auto& [name, message] : forwarded) {
        const std::string outer = "From: a@example.com\r\nSubject: Fwd: inner\r\nContent-Type: message/rfc822\r\n\r\n" + message;
        const std::string whole = gmimeEmbeddedMessage(outer);
        ASSERT_GT(whole.size(), 150000u) << name;  // written with LF line ends
        const auto parsed = MimeMessage::parse(outer);
        ASSERT_TRUE(parsed.has_value()) << name;
        const auto body = parsed->body();
        ASSERT_TRUE(body.has_value()) << name;
        EXPECT_EQ(body->rawBody(), whole) << name;
        for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{70000}, whole.size() - 1,
                                   whole.size(), whole.size() + 1, MimeMessage::kWhole}) {
            for (const auto& read : {body->rawBody(window), body->decodedBytes(window)}) {
                ASSERT_TRUE(read.has_value()) << name << ", window " << window;
                EXPECT_TRUE(read->bytes == whole.substr(0, window)) << name << ", window " << window;
                EXPECT_EQ(read->whole, window >= whole.size()) << name << ", window " << window;
            }
        }
    }
}

// The text of a window leaves out the character the window cuts short, and is the start of the
// whole text in every charset; the rest of the content is not judged.
TEST(BodyDecodingTest, TheTextOfAWindowEndsAtTheLastWholeCharacter) {
    const auto windowText = [](const std::string& headers, const std::string& body,
                               std::size_t window) -> std::optional<MimeMessage::Decoded> {
        const std::string message = "From: a@example.com\r\n" + headers + "\r\n" + body;
        const auto parsed = MimeMessage::parse(message);
        return parsed ? parsed->body()->decodedText(window) : std::nullopt;
    };
    const std::string utf8 = "Content-Type: text/plain; charset=utf-8\r\n";
    // "é" is two bytes, "👍" four.
    for (std::size_t window = 0; window <= 6; ++window) {
        const auto text = windowText(utf8, "\xC3\xA9\xF0\x9F\x91\x8D", window);
        ASSERT_TRUE(text.has_value()) << window;
        EXPECT_EQ(text->bytes, std::string("\xC3\xA9\xF0\x9F\x91\x8D").substr(0, window < 2 ? 0 : window < 6 ? 2 : 6));
        EXPECT_EQ(text->whole, window == 6);
    }
    // Without a charset the bytes must be UTF-8 within the window only.
    const auto unlabelled = windowText("", "plain start \xC3\xA9\xFF\xFF", 14);
    ASSERT_TRUE(unlabelled.has_value());
    EXPECT_EQ(unlabelled->bytes, "plain start \xC3\xA9");
    EXPECT_FALSE(unlabelled->whole);
    EXPECT_FALSE(windowText("", "plain start \xC3\xA9\xFF\xFF", 15).has_value());
    // A charset of two bytes a character, cut after an odd byte; and one of one byte a character.
    const auto utf16 = windowText("Content-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: base64\r\n",
                                  encode(std::string("h\0i\0!\0", 6)), 5);
    ASSERT_TRUE(utf16.has_value());
    EXPECT_EQ(utf16->bytes, "hi");
    EXPECT_FALSE(utf16->whole);
    const auto latin = windowText("Content-Type: text/plain; charset=iso-8859-1\r\n", "caf\xE9 cr\xE8me", 5);
    ASSERT_TRUE(latin.has_value());
    EXPECT_EQ(latin->bytes, "caf\xC3\xA9 ");
    EXPECT_FALSE(latin->whole);
}

// A single body is read where it lies in the text it was parsed from.
TEST(BodyDecodingTest, TheRawBodyIsAStretchOfTheParsedText) {
    const std::string message = "From: a@example.com\r\nContent-Type: text/plain\r\n\r\nThe body itself.\r\n";
    const auto parsed = MimeMessage::parse(message);
    ASSERT_TRUE(parsed.has_value());
    const auto raw = parsed->body()->rawBodyInText();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, "The body itself.\r\n");
    EXPECT_EQ(raw->data(), message.data() + message.find("The body"));
    EXPECT_EQ(parsed->body()->rawBody(), std::string(*raw));

    const auto multipart = MimeMessage::parse(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nOne.\r\n--b--\r\n");
    ASSERT_TRUE(multipart.has_value());
    EXPECT_EQ(multipart->body()->rawBodyInText(), std::nullopt);
    const auto children = multipart->body()->children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].rawBodyInText(), std::optional<std::string_view>("One."));
}

}  // namespace
}  // namespace vt
