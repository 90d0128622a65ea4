/*
 * Pins down the records kept for a mail account: the IMAP settings found for an address, the JSON
 * of the account itself and the JSON of its credentials. Output is compared as exact text, so key
 * order and number format count as part of the format, and is then read back. Hand-written JSON
 * covers the reading side, where malformed input has to end in a DecodingError. The larger tests
 * loop over tables and name the current row in a trace, and sampleAccount supplies the filled
 * record that the account tests copy and alter.
 */
#include "accounts/DecodingError.h"
#include "accounts/EmailAccount.h"
#include "accounts/IMAPCredentials.h"
#include "accounts/IMAPSettings.h"
#include "accounts/StoredCredentials.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vt {
namespace {

TEST(DetectIMAPSettings, PresetsAndFallbackByWholeLowerCasedDomain) {
    struct Case {
        const char* email;
        EmailProvider provider;
        const char* host;
        std::uint16_t port;
        // True when the domain hit a preset, false when the host was merely built as "imap." plus
        // the domain. The provider can't tell these apart, since presets such as yahoo.fr also
        // report plain imap.
        bool known;
    };
    const Case cases[] = {
        {"someone@gmail.com", EmailProvider::gmail, "imap.gmail.com", 993, true},
        {"Someone@GoogleMail.COM", EmailProvider::gmail, "imap.gmail.com", 993, true},
        {"a@outlook.com", EmailProvider::outlook, "outlook.office365.com", 993, true},
        {"a@HOTMAIL.co.uk", EmailProvider::outlook, "outlook.office365.com", 993, true},
        {"a@live.de", EmailProvider::outlook, "outlook.office365.com", 993, true},
        {"a@yahoo.fr", EmailProvider::imap, "imap.mail.yahoo.com", 993, true},
        {"a@me.com", EmailProvider::imap, "imap.mail.me.com", 993, true},
        {"a@proton.me", EmailProvider::imap, "127.0.0.1", 1143, true},
        {"a@protonmail.com", EmailProvider::imap, "127.0.0.1", 1143, true},
        {"a@gmx.com", EmailProvider::imap, "imap.gmx.com", 993, true},
        {"a@gmx.de", EmailProvider::imap, "imap.gmx.net", 993, true},
        {"a@t-online.de", EmailProvider::imap, "secureimap.t-online.de", 993, true},
        {"a@posteo.de", EmailProvider::imap, "posteo.de", 993, true},
        // A subdomain of a preset is not the preset.
        {"a@mail.gmail.com", EmailProvider::imap, "imap.mail.gmail.com", 993, false},
        {"a@notgmail.com", EmailProvider::imap, "imap.notgmail.com", 993, false},
        {"Someone@Example.ORG", EmailProvider::imap, "imap.example.org", 993, false},
        // The part after the last at sign; the whole text without one; empty gives "imap.".
        {"a@b@gmx.net", EmailProvider::imap, "imap.gmx.net", 993, true},
        {"icloud.com", EmailProvider::imap, "imap.mail.me.com", 993, true},
        {"user@", EmailProvider::imap, "imap.", 993, false},
        {"", EmailProvider::imap, "imap.", 993, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.email);
        // Comparing the whole struct makes a row fail on a wrong port or known flag even when the
        // host is right.
        EXPECT_EQ(detectIMAPSettings(c.email), (IMAPSettings{c.provider, c.host, c.port, c.known}));
    }
}

// Each optional is filled, and the values sit where mistakes show: the id is lower case although
// it is written in upper case, the two flags differ, the UID is the largest 32-bit number, and the
// half second is exact in binary, so it prints without rounding noise.
EmailAccount sampleAccount() {
    EmailAccount a;
    a.id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    a.provider = EmailProvider::gmail;
    a.email = "someone@gmail.com";
    a.imapHost = "imap.gmail.com";
    a.imapPort = 993;
    a.useSSL = true;
    a.isEnabled = false;
    a.lastSyncDate = Date{757382400.5};
    a.lastProcessedUID = 4294967295u;
    a.authType = AuthType::oauth2;
    return a;
}

// A plain nlohmann::json object sorts its keys, so the order expected here depends on toJSON
// returning a type that keeps insertion order.
TEST(EmailAccount, WritesKeysInOrderWithUpperCaseIdAndOmitsAbsentOptionals) {
    auto account = sampleAccount();
    EXPECT_EQ(account.toJSON().dump(),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","provider":"gmail","email":"someone@gmail.com",)"
              R"("imapHost":"imap.gmail.com","imapPort":993,"useSSL":true,"isEnabled":false,)"
              R"("lastSyncDate":757382400.5,"lastProcessedUID":4294967295,"authType":"oauth2"})");
    // An empty optional drops its key altogether instead of writing null, while authType is
    // written even for a password account.
    account.lastSyncDate.reset();
    account.lastProcessedUID.reset();
    account.authType = AuthType::password;
    EXPECT_EQ(account.toJSON().dump(),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","provider":"gmail","email":"someone@gmail.com",)"
              R"("imapHost":"imap.gmail.com","imapPort":993,"useSSL":true,"isEnabled":false,"authType":"password"})");

    auto back = EmailAccount::fromJSON(nlohmann::json::parse(sampleAccount().toJSON().dump()));
    // The JSON forms are compared because account equality looks at the id alone and would hide a
    // field lost on the way.
    EXPECT_EQ(back.toJSON(), sampleAccount().toJSON());
}

TEST(EmailAccount, DecodingRules) {
    // The port is left out so that each row can supply, spoil or omit it. What a row appends
    // starts with a comma, or is empty, to keep the joined text valid JSON.
    const std::string base = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","provider":"imap","email":"a@b.c",)"
                             R"("imapHost":"h","useSSL":true,"isEnabled":true)";
    struct Case {
        const char* name;
        std::string extra;  // appended to the base record
        bool decodes;
        // An absent or null authType reads as password, so rows that expect this leave the
        // default. Rows that fail to decode don't use it.
        AuthType authType = AuthType::password;
    };
    // Numbers out of range must be refused, not narrowed: in 16 bits 65536 would become port 0 and
    // -1 would become 65535, and in 32 bits the UID 4294967296 would become 0. Port 0 itself is
    // accepted.
    const Case cases[] = {
        {"old record without authType", R"(,"imapPort":993)", true},
        {"authType null", R"(,"imapPort":993,"authType":null)", true},
        {"authType oauth2", R"(,"imapPort":993,"authType":"oauth2")", true, AuthType::oauth2},
        {"authType outside its values", R"(,"imapPort":993,"authType":"token")", false},
        {"authType of another type", R"(,"imapPort":993,"authType":1)", false},
        {"port above 65535", R"(,"imapPort":65536)", false},
        {"negative port", R"(,"imapPort":-1)", false},
        {"port as text", R"(,"imapPort":"993")", false},
        {"port missing", "", false},
        {"null optionals and unknown keys", R"(,"imapPort":0,"lastSyncDate":null,"lastProcessedUID":null,"x":[1])", true},
        {"UID above 32 bits", R"(,"imapPort":993,"lastProcessedUID":4294967296)", false},
        {"date as text", R"(,"imapPort":993,"lastSyncDate":"2024-01-01")", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = nlohmann::json::parse("{" + base + c.extra + "}");
        if (c.decodes) {
            auto account = EmailAccount::fromJSON(json);
            EXPECT_EQ(account.authType, c.authType);
            // No decoding row gives a date or UID other than null, so both must come back empty.
            EXPECT_FALSE(account.lastSyncDate);
            EXPECT_FALSE(account.lastProcessedUID);
        } else {
            EXPECT_THROW(EmailAccount::fromJSON(json), DecodingError);
        }
    }
    // Required keys, one at a time; an unknown provider; a lower-case id reads and writes upper case.
    for (const char* key : {"id", "provider", "email", "imapHost", "useSSL", "isEnabled"}) {
        SCOPED_TRACE(key);
        auto json = nlohmann::json::parse("{" + base + R"(,"imapPort":993})");
        // The record is complete before this, so the exception can only come from the one key
        // removed.
        json.erase(key);
        EXPECT_THROW(EmailAccount::fromJSON(json), DecodingError);
    }
    auto json = nlohmann::json::parse("{" + base + R"(,"imapPort":993})");
    json["provider"] = "yahoo";
    EXPECT_THROW(EmailAccount::fromJSON(json), DecodingError);
    // A valid provider goes back in first; otherwise the leftover "yahoo" would make the id check
    // below throw.
    json["provider"] = "outlook";
    json["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    EXPECT_EQ(EmailAccount::fromJSON(json).toJSON()["id"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(EmailAccount, EverySyncDateReadsBack) {
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        auto account = sampleAccount();
        // The edges count seconds from 1970, whereas the number given to Date{...} is the one that
        // appears in the JSON.
        account.lastSyncDate = Date::fromTimeIntervalSince1970(edge.since1970);
        EmailAccount read;
        ASSERT_NO_THROW(read = EmailAccount::fromJSON(nlohmann::json::parse(account.toJSON().dump())));
        ASSERT_TRUE(read.lastSyncDate);
        // The date read back is held against the storable form of the original, not the original
        // itself, so dates that storage has to adjust can pass too.
        EXPECT_EQ(*read.lastSyncDate, storableDate(*account.lastSyncDate));
    }
}

// Equality means the same account, not the same contents: a changed address and port leave the two
// equal, and a new id alone parts them.
TEST(EmailAccount, EqualWhenIdsAreEqual) {
    auto a = sampleAccount();
    auto b = a;
    b.email = "other@example.org";
    b.imapPort = 143;
    EXPECT_EQ(a, b);
    b.id = UUID::random();
    EXPECT_NE(a, b);
}

// The quote inside the password must be escaped, and the quarter second must survive in full, as
// 757382400.25.
TEST(StoredCredentials, WritesTypeFirstAndOnlyTheFieldsOfItsKind) {
    EXPECT_EQ(StoredCredentials(IMAPCredentials::password("user", "pa\"ss")).encode(),
              R"({"type":"password","username":"user","password":"pa\"ss"})");
    EXPECT_EQ(StoredCredentials(IMAPCredentials::oauth2("e@gmail.com", "at", "rt", Date{757382400.25})).encode(),
              R"({"type":"oauth2","email":"e@gmail.com","accessToken":"at","refreshToken":"rt","expiresAt":757382400.25})");
}

TEST(StoredCredentials, EveryExpiryReadsBack) {
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        const Date expiry = Date::fromTimeIntervalSince1970(edge.since1970);
        StoredCredentials read;
        ASSERT_NO_THROW(read = StoredCredentials::decode(StoredCredentials(IMAPCredentials::oauth2("e", "a", "r", expiry)).encode()));
        // Converting back to IMAPCredentials checks that the kind and the other three fields
        // survived along with the expiry.
        EXPECT_EQ(IMAPCredentials::fromStored(read), IMAPCredentials::oauth2("e", "a", "r", storableDate(expiry)));
    }
}

// Reading has two stages. A record with a missing or null field still decodes, and the conversion
// then yields nullopt; only a malformed record throws. Fields of the other kind are ignored.
TEST(StoredCredentials, ConvertsBackOnlyWhenComplete) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<IMAPCredentials> expected;
    };
    const Case cases[] = {
        {"password", R"({"type":"password","username":"u","password":"p"})", IMAPCredentials::password("u", "p")},
        {"password ignores OAuth fields",
         R"({"type":"password","username":"u","password":"p","accessToken":"a","refreshToken":"r","expiresAt":1})",
         IMAPCredentials::password("u", "p")},
        {"password without password", R"({"type":"password","username":"u"})", std::nullopt},
        {"oauth2", R"({"type":"oauth2","email":"e","accessToken":"a","refreshToken":"r","expiresAt":10.5,"username":"x"})",
         IMAPCredentials::oauth2("e", "a", "r", Date{10.5})},
        {"oauth2 without expiresAt", R"({"type":"oauth2","email":"e","accessToken":"a","refreshToken":"r"})",
         std::nullopt},
        {"oauth2 without refreshToken", R"({"type":"oauth2","email":"e","accessToken":"a","expiresAt":1})",
         std::nullopt},
        {"null reads as absent", R"({"type":"oauth2","email":"e","accessToken":"a","refreshToken":null,"expiresAt":1})",
         std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IMAPCredentials::fromStored(StoredCredentials::decode(c.json)), c.expected);
    }
    // These fail in the first stage: no type, an unknown type, a value of the wrong JSON type, a
    // top level that is not an object, and text that doesn't parse.
    for (const char* bad : {R"({"username":"u","password":"p"})", R"({"type":"token"})", R"({"type":"password","username":5})",
                            "[1]", "not json", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(StoredCredentials::decode(bad), DecodingError);
    }
}

TEST(StoredCredentials, DecodingErrorsQuoteNoValue) {
    try {
        // The password is an array here, so the error may name the key but not show what was found
        // under it.
        StoredCredentials::decode(R"({"type":"password","username":"u","password":["secret-value"]})");
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.key(), "password");
        EXPECT_EQ(e.description().find("secret-value"), std::string::npos);
        EXPECT_EQ(e.localizedDescription().find("secret-value"), std::string::npos);
    }
    try {
        // The string is left unterminated. The JSON library's own parse errors quote the text they
        // last read, so passing such a message on would reveal the password.
        StoredCredentials::decode(R"({"type":"password","password":"secret-value)");
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.description().find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace vt
