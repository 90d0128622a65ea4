/*
 * Pins down the text encodings around HTTP requests: escaping a string, joining name and value
 * pairs into a form body, and decoding again. Decoding gives either the whole text or nothing, so
 * a single bad escape anywhere rejects the input. The last check ties both directions together
 * with a round trip.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(HttpEncoding, PercentEncodesAllButUnreserved) {
    EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncode("a b+c&d=e/f?"), "a%20b%2Bc%26d%3De%2Ff%3F");
    EXPECT_EQ(percentEncode("caf\u00e9"), "caf%C3%A9");
    EXPECT_EQ(percentEncode(""), "");
}

TEST(HttpEncoding, FormBodyKeepsFieldOrder) {
    EXPECT_EQ(formURLEncode({{"grant_type", "refresh_token"}, {"refresh_token", "1//x y"}, {"client_id", "id.apps"}}),
              "grant_type=refresh_token&refresh_token=1%2F%2Fx%20y&client_id=id.apps");
    EXPECT_EQ(formURLEncode({{"empty", ""}}), "empty=");
    EXPECT_EQ(formURLEncode({}), "");
}

TEST(HttpEncoding, PercentDecodeRejectsMalformedEscapes) {
    EXPECT_EQ(percentDecode("4%2F0AX%20y"), "4/0AX y");
    // A plus stays a plus here, which still fits the encoder, since that writes a space as %20.
    EXPECT_EQ(percentDecode("a+b"), "a+b");
    EXPECT_EQ(percentDecode("caf%c3%a9"), "caf\u00e9");
    EXPECT_EQ(percentDecode("100%"), std::nullopt);
    EXPECT_EQ(percentDecode("%4"), std::nullopt);
    EXPECT_EQ(percentDecode("%zz"), std::nullopt);
    EXPECT_EQ(percentDecode("%FF"), std::nullopt);  // not UTF-8
    EXPECT_EQ(percentDecode(percentEncode("round \u00e9 trip/?&")), "round \u00e9 trip/?&");
}

}  // namespace
}  // namespace vt
