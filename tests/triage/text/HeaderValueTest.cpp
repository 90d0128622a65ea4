#include "platform/EncodedWords.h"
#include "triage/text/EmailText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt {
namespace {

struct EncodedWordCase {
    const char* input;
    const char* decoded;
};

TEST(EncodedWordsTest, DecodesEveryDecodableWordAndKeepsTheRest) {
    const EncodedWordCase cases[] = {
        {"=?UTF-8?B?SGVsbG8=?=", "Hello"},
        {"=?utf-8?Q?Caf=C3=A9_au_lait?=", "Caf\u00e9 au lait"},
        {"=?iso-8859-1?Q?caf=E9?=", "caf\u00e9"},
        {"=?utf-8?Q?50=25_off?=", "50% off"},
        {"=?utf-8?q?ends_in=?=", "ends in="},                 // a lone "=" at the end stays
        {"=?utf-8?Q?a=G1b?=", "a=G1b"},                      // "=" before non-hex digits stays
        {"=?utf-8?Q?a=4?=", "a=4"},                          // "=" before a single character
        {"=?utf-8?B?SGVs bG8=?=", "Hello"},                   // characters outside the alphabet skipped
        {"=?utf-8?B?SGVsbG8?=", "Hello"},                     // padding left out
        {"=?utf-8?B?SGVsbA?=", "Hell"},
        {"=?utf-8?B?SGVsb?=", "=?utf-8?B?SGVsb?="},           // undecodable base64 stays as written
        {"=?utf-8?B?SGVsb?= =?utf-8?B?V29ybGQ=?=", "=?utf-8?B?SGVsb?= World"},  // ... and keeps its space
        {"=?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=", "HelloWorld"},  // white space between words dropped
        {"=?utf-8?Q?Verkaufs?=\r\n =?utf-8?Q?angebot?=", "Verkaufsangebot"},
        {"=?utf-8?Q?Hello_?= =?utf-8?Q?World?=", "Hello World"},         // a space inside a word stays
        {"=?utf-8?Q?a?= and =?utf-8?Q?b?=", "a and b"},                    // other text between stays
        {"=?utf-8?Q?a?==?utf-8?Q?b?=", "ab"},
        {"Re: =?KOI8-R?B?8NLJ18XU?= again", "Re: \u041f\u0440\u0438\u0432\u0435\u0442 again"},
        {"=?x-no-such-charset?Q?caf=C3=A9?=", "caf\u00e9"},  // unknown charset: UTF-8
        {"=?x-no-such-charset?Q?caf=E9?=", "caf\u00e9"},     // ... and bytes UTF-8 rejects: ISO 8859-1
        {"=?us-ascii?Q?caf=E9?=", "caf\u00e9"},              // bytes the charset rejects: ISO 8859-1
        {"=?utf-8*en?Q?hi?=", "hi"},                          // a language suffix is no known name
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},               // not an encoded word
        {"=?\?Q?abc?=", "=?\?Q?abc?="},                         // empty charset
        {"=?utf-8?Q?\?=", ""},                                 // empty encoded text
        {"no words at all", "no words at all"},
        {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
        {"=?=?utf-8?Q?x?=", "=?x"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEncodedWords(c.input), c.decoded) << c.input;
}

struct HeaderCase {
    const char* name;
    const char* message;
    std::optional<std::string> value;
};

TEST(HeaderValueTest, FindsTheFirstMatchingLineOfTheHeaderBlock) {
    const HeaderCase cases[] = {
        {"Subject", "SUBJECT: Hello\r\n\r\nbody", "Hello"},
        {"subject", "Subject: Hello\n\nbody", "Hello"},
        {"Subject", "From: a@b.c\r\nSubject:   padded value  \r\n\r\n", "padded value"},
        {"Subject", "Subject: first part\r\n second part\r\n\r\n", "first part"},
        {"Subject", "Subject:\r\n  on the next line\r\nFrom: x\r\n\r\n", "on the next line"},
        {"Subject", "Subject:\r\nFrom: x\r\n\r\n", "From: x"},  // folded right after the colon
        {"Subject", "From: x\r\nSubject:   \r\n\r\nbody", ""},   // only white space: present, empty
        {"Subject", "From: x\r\nSubject:", std::nullopt},        // nothing at all after the colon
        {"Subject", "From: x\r\n\r\nSubject: in the body\r\n", std::nullopt},
        {"Subject", "From: x\n\nSubject: in the body\n", std::nullopt},
        {"Subject", "X-Subject: no\r\n Subject: folded\r\nSubject: yes\r\n\r\n", "yes"},
        {"Subject", "Subject : spaced colon\r\n\r\n", std::nullopt},
        {"Subject", "Subjects: plural\r\n\r\n", std::nullopt},
        {"Subject", "Subject: one\r\nSubject: two\r\n\r\n", "one"},
        {"Subject", "Subject: =?UTF-8?B?SGVsbG8=?= there\r\n\r\n", "Hello there"},
        {"List-Id", "list-id: <news.example.com>\n\n", "<news.example.com>"},
        {"X.Weird(+)*", "x.weird(+)*: literal\n\n", "literal"},  // taken literally, not as a pattern
        {"X.Weird", "XaWeird: no\n\n", std::nullopt},
        {"From", "Subject: a\rFrom: old mac line ends\r\r", "old mac line ends"},
        {"From", "Subject: a\u2028From: after a line separator\n\n", "after a line separator"},
        {"Subject", "Subject: no blank line at all", "no blank line at all"},
        {"Subject", "", std::nullopt},
        {"Subject", "From: x\r\n\nSubject: after LF LF but before CR LF CR LF\r\n\r\n",
         "after LF LF but before CR LF CR LF"},
    };
    for (const auto& c : cases) EXPECT_EQ(headerValue(c.name, c.message), c.value) << c.name << " in " << c.message;
}

TEST(HeaderValueTest, InvalidBytesComeBackAsReplacementCharacters) {
    const auto value = headerValue("Subject", "Subject: caf\xE9\r\n\r\n");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "caf\uFFFD");
}

TEST(HeaderBlockTest, CrLfSeparatorWinsOverAnEarlierLfPair) {
    EXPECT_EQ(headerBlock("a: 1\n\nb: 2\r\n\r\nbody"), "a: 1\n\nb: 2");
    EXPECT_EQ(bodyAfterHeaderBlock("a: 1\n\nb: 2\r\n\r\nbody"), "body");
    EXPECT_EQ(bodyAfterHeaderBlock("a: 1\n\nbody"), "body");
    EXPECT_EQ(bodyAfterHeaderBlock("no separator"), "no separator");
}

}  // namespace
}  // namespace vt
