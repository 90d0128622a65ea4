/*
 * Checks digests, Base64 coding, random bytes and string comparison, mostly against published
 * vectors. Binary data travels as std::string, so inputs holding a zero byte are built with an
 * explicit length. The Base64 decoders differ in strictness: one wants padding and tolerates white
 * space, one takes the URL alphabet with or without padding, and one skips unknown characters; all
 * give nullopt for text they refuse.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vt {
namespace {

TEST(Crypto, Sha256KnownVectors) {
    EXPECT_EQ(hexString(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexString(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexString(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hexString(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

TEST(Crypto, IncrementalSha256MatchesTheOneShotDigestAndCopiesGoOnAlone) {
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 h;
    h.update(text.substr(0, 7));
    // Taken after seven bytes; from here each object must keep its own running state, or the "x"
    // added below would show up in the digest of `h`.
    Sha256 copy = h;
    h.update(text.substr(7));
    EXPECT_EQ(h.digest(), sha256(text));
    EXPECT_EQ(h.digest(), sha256(text));  // digest() leaves the state alone
    copy.update("x");
    EXPECT_EQ(copy.digest(), sha256(text.substr(0, 7) + "x"));
    EXPECT_EQ(Sha256().digest(), sha256(""));
}

TEST(Crypto, Base64KnownVectors) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain) << encoded;
    }
    // The 16 bits split into 62, 63 and 60 (the last four bits plus two zeros), which covers both
    // characters that differ in the URL alphabet.
    EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64urlEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(base64Decode("Zm9v YmE="), "fooba");
}

TEST(Crypto, Base64RefusesMalformedText) {
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm=v", "-_8=", "===="})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
    // Padding may be missing altogether but not partly: "Zg" would pass, "Zg=" does not. A lone
    // "Z" carries six bits, too few for a byte.
    for (const char* bad : {"+/8", "Z", "Zm9v!", "Zg=", "Zm=v"})
        EXPECT_EQ(base64urlDecode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64urlDecode("-_8"), "\xfb\xff");
    EXPECT_EQ(base64urlDecode("Zg=="), "f");  // full padding is accepted
    EXPECT_EQ(base64urlDecode(""), "");
    // Mail decoders skip what lies outside the alphabet, between the padding characters too, but
    // what is kept must still be whole, padded groups.
    EXPECT_EQ(base64DecodeSkippingUnknown("Z g\r\n=!="), "f");
    EXPECT_EQ(base64DecodeSkippingUnknown("Zm9v*YmE=."), "fooba");
    for (const char* bad : {"Zg=!=x", "Zg", "Z g =", "Zg===", "Zm=v"})
        EXPECT_EQ(base64DecodeSkippingUnknown(bad), std::nullopt) << bad;
}

TEST(Crypto, TheBase64StartForSomeBytesHoldsTheirGroups) {
    struct StartCase {
        const char* text;
        std::size_t bytes;
        const char* start;
    };
    // Four characters hold three bytes, so the start grows in whole groups: 4 bytes need two
    // groups, hence eight characters of the alphabet, plus whatever skipped characters lie between
    // them.
    const StartCase cases[] = {
        {"Zm9vYmFy", 0, ""},
        {"Zm9vYmFy", 1, "Zm9v"},
        {"Zm9vYmFy", 3, "Zm9v"},
        {"Zm9vYmFy", 4, "Zm9vYmFy"},
        {"Zm9vYmFy", 7, "Zm9vYmFy"},            // fewer: the whole text
        {"Zm9v\r\nYmFy\r\n", 4, "Zm9v\r\nYmFy"},  // line ends are skipped
        {"Zm9v*YmE=\r\n", 5, "Zm9v*YmE="},         // so is whatever lies outside the alphabet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64StartFor(c.text, c.bytes), c.start) << c.text << ", " << c.bytes;
        // Its decoding is the start of the whole text's.
        const auto whole = base64DecodeSkippingUnknown(c.text);
        const auto start = base64DecodeSkippingUnknown(base64StartFor(c.text, c.bytes));
        // Both are dereferenced below, so a refused text must end the test here.
        ASSERT_TRUE(whole && start);
        EXPECT_TRUE(whole->starts_with(*start));
        // Rounding up to whole groups may give more bytes than asked, and a short text gives
        // fewer: asking 7 of "foobar" yields its 6.
        EXPECT_GE(start->size(), std::min(c.bytes, whole->size()));
    }
}

TEST(Crypto, PkceExampleFromRfc7636AppendixB) {
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37, 79,  250, 96,  125, 216, 173, 187, 186,
                                    22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
    std::string random(reinterpret_cast<const char*>(octets), sizeof octets);
    std::string verifier = base64urlEncode(random);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    auto digest = sha256(verifier);
    // The raw 32 digest bytes are encoded, not their hex form, which gives 43 characters without
    // padding.
    std::string challenge = base64urlEncode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    EXPECT_EQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(base64urlDecode(verifier), random);
}

TEST(Crypto, SecureRandomBytesHaveTheLengthAskedAndDiffer) {
    EXPECT_EQ(secureRandomBytes(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto bytes = secureRandomBytes(32);
        EXPECT_EQ(bytes.size(), 32u);
        seen.insert(bytes);
    }
    // A repeat among 32-byte random strings is too unlikely to matter, so a smaller set means the
    // generator repeats itself.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual("", ""));
    EXPECT_TRUE(constantTimeEqual("state-123", "state-123"));
    EXPECT_FALSE(constantTimeEqual("state-123", "state-124"));
    // A common prefix is not enough; the lengths must match too.
    EXPECT_FALSE(constantTimeEqual("state-123", "state-12"));
    EXPECT_FALSE(constantTimeEqual("", "x"));
}

}  // namespace
}  // namespace vt
