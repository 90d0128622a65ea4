// Well-formed base64 bodies are decoded by a block decoder instead of GMime's stream filter; for
// every body, well-formed or not, the bytes must be the ones GMime's own decoding gives.
#include "triage/text/MimeMessage.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vt {
namespace {

std::string gmimeDecodedBody(const std::string& message) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    std::string out;
    if (parsed) {
        GMimeObject* part = g_mime_message_get_mime_part(parsed);
        if (part && GMIME_IS_PART(part)) {
            GByteArray* bytes = g_byte_array_new();
            GMimeStream* sink = g_mime_stream_mem_new_with_byte_array(bytes);
            g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(sink), FALSE);
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), sink);
            g_object_unref(sink);
            out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
            g_byte_array_free(bytes, TRUE);
        }
        g_object_unref(parsed);
    }
    return out;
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

}  // namespace
}  // namespace vt
