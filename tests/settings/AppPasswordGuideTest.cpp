/*
 * Checks that an address leads to the right advice on app passwords. The text after the last "@",
 * in whatever letter case, picks a provider's guide, and a domain that is not known exactly gets a
 * general one. The general guide takes its link from the configured info file, so that test
 * changes the environment, while the others work on fixed data. The last test covers the text form
 * of the password types, which must read back to the same type.
 */
#include "settings/AppPasswordGuide.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// One address with the parts of the guide that tell providers apart; the address also labels a
// failing row.
struct GuideCase {
    const char* address;
    const char* providerName;
    AppPasswordType type;
};

TEST(AppPasswordGuide, AddressesFindTheirProvidersGuide) {
    const GuideCase cases[] = {
        {"someone@gmail.com", "Gmail", AppPasswordType::required},
        {"someone@GoogleMail.COM", "Gmail", AppPasswordType::required},  // letter case of the domain
        {"someone@hotmail.co.uk", "Outlook", AppPasswordType::required},
        {"someone@msn.com", "Outlook", AppPasswordType::required},
        {"someone@me.com", "iCloud", AppPasswordType::required},
        {"someone@yahoo.co.jp", "Yahoo", AppPasswordType::required},  // any Yahoo country domain
        {"someone@aol.com", "Yahoo", AppPasswordType::required},
        {"someone@fastmail.com", "Fastmail", AppPasswordType::required},
        {"someone@posteo.de", "Posteo", AppPasswordType::notNeeded},
        {"someone@proton.me", "Proton Mail", AppPasswordType::bridge},
        {"someone@protonmail.com", "Proton Mail", AppPasswordType::bridge},
        {"someone@mailbox.org", "mailbox.org", AppPasswordType::recommended},
        {"a@b@fastmail.com", "Fastmail", AppPasswordType::required},  // the text after the last "@"
        {"fastmail.com", "Fastmail", AppPasswordType::required},      // no "@": a bare domain
        {"someone@mail.gmail.com", "your email provider", AppPasswordType::recommended},  // a subdomain
        {"someone@myyahoo.com", "your email provider", AppPasswordType::recommended},
        {"someone@example.org", "your email provider", AppPasswordType::recommended},
        {"someone@", "your email provider", AppPasswordType::recommended},
        {"", "your email provider", AppPasswordType::recommended},
    };
    // Besides the row's own values, the loop checks rules that hold for every guide, so a new
    // provider needs a row here to be covered by them.
    for (const auto& c : cases) {
        auto guide = AppPasswordGuide::guideForEmail(c.address);
        EXPECT_EQ(guide.providerName, c.providerName) << c.address;
        EXPECT_EQ(guide.passwordType, c.type) << c.address;
        // Only the bridge has a note; every guide has steps without numbers.
        EXPECT_EQ(guide.note.has_value(), c.type == AppPasswordType::bridge) << c.address;
        EXPECT_EQ(guide.steps.size(), guide.providerName == "Posteo" ? 2u : 3u) << c.address;
        // The size is tested first, so an empty step fails the test instead of being indexed. A
        // digit at the start would suggest that the text carries its own numbering.
        for (auto& step : guide.steps) EXPECT_FALSE(step.empty() || (step[0] >= '0' && step[0] <= '9')) << step;
        EXPECT_TRUE(guide.appPasswordURL.empty() || guide.appPasswordURL.starts_with("https://")) << c.address;
        // Without an "@", rfind gives npos, and npos + 1 wraps to 0, so "fastmail.com" is passed
        // whole. For "someone@" the start equals the length, which substr allows, and the domain
        // is empty.
        EXPECT_EQ(AppPasswordGuide::guideForDomain(std::string(c.address).substr(std::string(c.address).rfind('@') + 1)),
                  guide)
            << c.address;
    }
}

// Picks single sentences from several guides, since the table above would not notice steps swapped
// between two providers.
TEST(AppPasswordGuide, TextsAreTheProvidersOwn) {
    auto proton = AppPasswordGuide::guideForEmail("x@proton.me");
    EXPECT_EQ(proton.note, "Proton Mail requires the Bridge app for IMAP access.");
    EXPECT_EQ(proton.steps[0], "Install and set up Proton Mail Bridge on your computer");
    auto outlook = AppPasswordGuide::guideForEmail("x@outlook.com");
    EXPECT_EQ(outlook.steps[1], "Go to Security \u2192 Advanced security options \u2192 App passwords");
    auto gmail = AppPasswordGuide::guideForEmail("x@gmail.com");
    EXPECT_EQ(gmail.steps[1], "Select \"Vellumtide\" as the app name and click \"Create\"");
    EXPECT_EQ(AppPasswordGuide::guideForEmail("x@mailbox.org").steps[0], "Sign in to mailbox.org");
}

TEST(AppPasswordGuide, FallbackLinksToTheConfiguredHelpPage) {
    // Asked before any help page is configured: the link is empty, not missing or invented.
    EXPECT_EQ(AppPasswordGuide::guideForEmail("x@example.org").appPasswordURL, "");
    test::TempDir dir("guide");
    // The file is written before the variable points to it, so the next lookup finds it complete.
    test::writeTextFile(dir / "info.json", R"({"AppPasswordHelpURL": "https://help.example.test/app-passwords"})");
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", (dir / "info.json").string());
    // The same address as before now has a link, so the configuration is read anew and not kept
    // from the first call.
    EXPECT_EQ(AppPasswordGuide::guideForEmail("x@example.org").appPasswordURL, "https://help.example.test/app-passwords");
}

TEST(AppPasswordGuide, TypesReadFromTheirRawValuesOnly) {
    // Goes through all four types, so a type whose text is missing in one direction fails here.
    for (auto type : {AppPasswordType::required, AppPasswordType::recommended, AppPasswordType::notNeeded,
                      AppPasswordType::bridge})
        EXPECT_EQ(appPasswordTypeFromRawValue(rawValue(type)), type);
    EXPECT_EQ(rawValue(AppPasswordType::notNeeded), "notNeeded");
    // Matching is exact, letter case included, and unknown text gives no type rather than a
    // default one.
    EXPECT_EQ(appPasswordTypeFromRawValue("NotNeeded"), std::nullopt);
    EXPECT_EQ(appPasswordTypeFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace vt
