/*
 * Checks the texts an error builds from its kind and message, because callers sort errors by words
 * they find there.
 */
#include "mail/MailServerError.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

std::string lower(std::string s) {
    // The cast matters: tolower() is undefined for negative values, which a plain char above 127
    // can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(MailServerError, TextsCarryWhatCallersSortBy) {
    using K = MailServerError::Kind;
    MailServerError xoauth(K::unsupportedAuthMechanism, "XOAUTH2 not advertised by server");
    EXPECT_EQ(xoauth.localizedDescription(), "XOAUTH2 not advertised by server");
    EXPECT_NE(lower(xoauth.description()).find("xoauth2"), std::string::npos);
    EXPECT_NE(lower(xoauth.description()).find("not advertised"), std::string::npos);

    MailServerError timeout(K::timeout);
    // No message was given, so the words "timed out" must come from the kind.
    EXPECT_TRUE(timeout.message().empty());
    EXPECT_NE(lower(timeout.description()).find("timed out"), std::string::npos);

    MailServerError login(K::loginFailed, "[AUTHENTICATIONFAILED] Authentication failed.");
    // This kind puts its own words before the message, unlike the one above.
    EXPECT_EQ(login.localizedDescription(), "Login failed: [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(login.description(), "MailServerError.loginFailed(\"[AUTHENTICATIONFAILED] Authentication failed.\")");
    // Without a message the parentheses go too.
    EXPECT_EQ(MailServerError(K::emptyIdentifierSet).description(), "MailServerError.emptyIdentifierSet");
}

}  // namespace
}  // namespace vt
