/*
 * Checks how an appcast feed becomes a set of versions keyed by build, with one of them named the
 * latest, and how two version strings compare. Item fragments go through feed(), which wraps them
 * in a whole document, and parsed(), which expects that document to parse; the cases on malformed
 * text and on entities give the parser documents of their own. Table rows are parsed one by one,
 * so no row depends on another. The comparison at the end orders digit runs by value, the order
 * the latest-version rows also expect, as with 1.10 above 1.9.
 */
#include "app/AppcastXMLParser.h"
#include "app/VersionOrder.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vt {
namespace {

std::string feed(const std::string& items) {
    // The raw string opens right at the XML declaration because a declaration is allowed only at
    // the very start of a document; a line break before it would make every feed malformed. The
    // root binds both prefixes, so items can use them undeclared.
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="https://updater.invalid/ns" xmlns:vellumtide="https://vellumtide.invalid/ns">
  <channel>
    <title>Vellumtide</title>
)" + items + R"(
  </channel>
</rss>)";
}

ParsedAppcast parsed(const std::string& items) {
    auto result = AppcastXMLParser(feed(items)).parse();
    EXPECT_TRUE(result.has_value());
    // A failed parse is recorded by the expectation above, and the caller then gets an empty
    // appcast instead of a read from an empty optional.
    return result.value_or(ParsedAppcast{});
}

// Build and short version come from the enclosure's attributes here, while the table in the next
// test gives them as elements. The padding around the description and the status must be gone from
// the results.
TEST(AppcastXMLParser, ReadsEveryFieldOfAnItem) {
    ParsedAppcast appcast = parsed(R"(
    <item>
      <title>Version 1.2</title>
      <pubDate>Tue, 03 Jun 2025 10:00:00 +0000</pubDate>
      <description>  Faster triage.
      </description>
      <sparkle:releaseNotesLink>https://example.test/notes/12</sparkle:releaseNotesLink>
      <sparkle:minimumSystemVersion>15.0</sparkle:minimumSystemVersion>
      <vellumtide:status>  Deprecated </vellumtide:status>
      <vellumtide:statusReason>Please move to 1.3.</vellumtide:statusReason>
      <enclosure url="https://example.test/Vellumtide-1.2.tar.gz" sparkle:version="12" sparkle:shortVersionString="1.2" length="100" type="application/octet-stream"/>
    </item>)");
    // Fatal on purpose: the lookup by build on the next line needs the item to be there.
    ASSERT_EQ(appcast.versions.size(), 1u);
    const AppcastVersionInfo& info = appcast.versions.at("12");
    EXPECT_EQ(info.version, "12");
    EXPECT_EQ(info.shortVersionString, "1.2");
    EXPECT_EQ(info.status, "deprecated");
    EXPECT_EQ(info.statusReason, "Please move to 1.3.");
    EXPECT_EQ(info.downloadURL, "https://example.test/Vellumtide-1.2.tar.gz");
    EXPECT_EQ(info.releaseNotesURL, "https://example.test/notes/12");
    EXPECT_EQ(info.releaseNotes, "Faster triage.");
    EXPECT_EQ(info.minimumSystemVersion, "15.0");
    ASSERT_TRUE(info.pubDate.has_value());
    EXPECT_EQ(info.pubDate->timeIntervalSince1970(), test::utcSeconds(2025, 6, 3, 10, 0, 0));
    EXPECT_EQ(appcast.latestVersion, "12");  // no supported item: the highest
}

TEST(AppcastXMLParser, FieldRules) {
    struct Row {
        const char* name;
        const char* item;
        const char* key;  // nullptr: the item is dropped
        // Left empty where the key alone shows the rule; the loop tests it first, since calling an
        // empty std::function throws.
        std::function<void(const AppcastVersionInfo&)> check;
    };
    const Row rows[] = {
        {"no version at all is dropped", "<item><title>x</title><enclosure url=\"https://e.test/a\"/></item>", nullptr, {}},
        {"only a short version keys the item",
         "<item><sparkle:shortVersionString>2.0</sparkle:shortVersionString></item>", "2.0",
         [](const AppcastVersionInfo& i) {
             // With no build given, the short version serves as the build and as the key too.
             EXPECT_EQ(i.version, "2.0");
             EXPECT_EQ(i.shortVersionString, "2.0");
         }},
        {"no status is supported", "<item><sparkle:version>5</sparkle:version></item>", "5",
         [](const AppcastVersionInfo& i) {
             EXPECT_EQ(i.status, "supported");
             // The fallback works in the other direction as well: a build with no short version is
             // shown as its own short version.
             EXPECT_EQ(i.shortVersionString, "5");
         }},
        {"status is trimmed and lower-cased",
         "<item><sparkle:version>5</sparkle:version><vellumtide:status>\n  Blocked  \n</vellumtide:status></item>", "5",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.status, "blocked"); }},
        {"a status in CDATA counts",
         "<item><sparkle:version>5</sparkle:version><vellumtide:status><![CDATA[blocked]]></vellumtide:status></item>", "5",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.status, "blocked"); }},
        {"a description in CDATA is read as text",
         "<item><sparkle:version>5</sparkle:version><description><![CDATA[<b>New</b> &amp; better]]></description></item>", "5",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.releaseNotes, "<b>New</b> &amp; better"); }},
        {"an unknown status stays as written, lower-cased",
         "<item><sparkle:version>5</sparkle:version><vellumtide:status>Beta</vellumtide:status></item>", "5",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.status, "beta"); }},
        {"empty reason and description are none",
         "<item><sparkle:version>5</sparkle:version><vellumtide:statusReason> </vellumtide:statusReason>"
         "<description></description></item>",
         "5",
         [](const AppcastVersionInfo& i) {
             // Text that is blank after trimming counts as absent here, unlike an empty version
             // element, which the next row expects to be kept under the key "".
             EXPECT_EQ(i.statusReason, std::nullopt);
             EXPECT_EQ(i.releaseNotes, std::nullopt);
         }},
        {"an empty version element gives the empty version", "<item><sparkle:version></sparkle:version></item>", "",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.version, ""); }},
        {"the later of attribute and element wins",
         "<item><sparkle:version>7</sparkle:version><enclosure url=\"https://e.test/a\" sparkle:version=\"8\"/></item>", "8",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.downloadURL, "https://e.test/a"); }},
        {"an element after the enclosure wins",
         "<item><enclosure url=\"https://e.test/a\" sparkle:version=\"8\"/><sparkle:version>9</sparkle:version></item>", "9",
         {}},
        {"an invalid URL is none",
         "<item><sparkle:version>5</sparkle:version><enclosure url=\"https://exa mple.test/a\"/>"
         "<sparkle:releaseNotesLink>http://[::1</sparkle:releaseNotesLink></item>",
         "5",
         [](const AppcastVersionInfo& i) {
             // A space in the host and an unclosed IPv6 bracket each cost only their own field;
             // the item itself stays under build 5.
             EXPECT_EQ(i.downloadURL, std::nullopt);
             EXPECT_EQ(i.releaseNotesURL, std::nullopt);
         }},
        {"an ISO 8601 date is none",
         "<item><sparkle:version>5</sparkle:version><pubDate>2025-06-03</pubDate></item>", "5",
         [](const AppcastVersionInfo& i) { EXPECT_EQ(i.pubDate, std::nullopt); }},
        {"a date with a numeric zone other than UTC",
         "<item><sparkle:version>5</sparkle:version><pubDate>Tue, 03 Jun 2025 12:30:00 +0200</pubDate></item>", "5",
         [](const AppcastVersionInfo& i) {
             // This assertion leaves only the lambda, which is enough to keep the next line from
             // reading an empty date.
             ASSERT_TRUE(i.pubDate.has_value());
             // 12:30 at +0200 is 10:30 UTC, so the offset has to be subtracted.
             EXPECT_EQ(i.pubDate->timeIntervalSince1970(), test::utcSeconds(2025, 6, 3, 10, 30, 0));
         }},
        {"names are matched with their prefix as written",
         "<item xmlns:s=\"https://updater.invalid/ns\"><s:version>5</s:version>"
         "<sparkle:shortVersionString>0.5</sparkle:shortVersionString></item>",
         "0.5", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ParsedAppcast appcast = parsed(row.item);
        if (!row.key) {
            EXPECT_TRUE(appcast.versions.empty());
            EXPECT_EQ(appcast.latestVersion, std::nullopt);
            continue;
        }
        ASSERT_EQ(appcast.versions.size(), 1u);
        // The key tells which source won. In the last row s:version is bound to the same namespace
        // as sparkle:version yet is not taken, so the item stands under its short version 0.5, not
        // under 5.
        auto it = appcast.versions.find(row.key);
        ASSERT_NE(it, appcast.versions.end());
        if (row.check) row.check(it->second);
    }
}

// Both values are pasted in unescaped, so they must be plain text without markup characters.
std::string item(const std::string& version, const std::string& status) {
    return "<item><sparkle:version>" + version + "</sparkle:version><vellumtide:status>" + status +
           "</vellumtide:status></item>";
}

TEST(AppcastXMLParser, LatestVersionIsTheHighestSupportedBuild) {
    struct Row {
        std::string items;
        std::optional<std::string> latest;
    };
    // Supported builds come first: 9 beats a blocked 10, and 2 beats a beta 3. Only when none is
    // supported does the highest of the rest count, as with two deprecated builds giving 10.
    // "Supported" qualifies because the status is lower-cased, and the order of the items makes no
    // difference.
    const Row rows[] = {
        {item("9", "supported") + item("10", "blocked"), "9"},
        {item("9", "deprecated") + item("10", "deprecated"), "10"},
        {item("1.9", "supported") + item("1.10", "supported"), "1.10"},
        {item("10", "supported") + item("9", "supported") + item("100", "Supported"), "100"},
        {item("3", "beta") + item("2", "supported"), "2"},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.items);
        EXPECT_EQ(parsed(row.items).latestVersion, row.latest);
    }
}

TEST(AppcastXMLParser, ALaterItemWithTheSameBuildReplacesTheEarlier) {
    ParsedAppcast appcast = parsed(item("10", "supported") + item("10", "blocked"));
    // One entry, not two: the second item takes the place of the first, status included.
    ASSERT_EQ(appcast.versions.size(), 1u);
    EXPECT_EQ(appcast.versions.at("10").status, "blocked");
}

TEST(AppcastXMLParser, DocumentThatIsNotWellFormedGivesNoneAndTwoLines) {
    const std::string full = feed(item("10", "supported"));
    // A feed cut before its closing tags, text without markup, a mismatched end tag, and no input
    // at all.
    const std::string broken[] = {full.substr(0, full.size() / 2), "not xml at all", "<rss><channel></rss>", ""};
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        // A fresh capture for each text, begun before the parse, so the two lines counted below
        // belong to this text alone.
        test::LogCapture log;
        EXPECT_EQ(AppcastXMLParser(text).parse(), std::nullopt);
        auto lines = log.lines();
        // Fatal because the next two lines index into the result; their order matters too, the
        // parser's error first and the summary after it.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with("[AppcastXMLParser] Parse error: ")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("[AppcastXMLParser] Failed to parse XML: ")) << lines[1];
    }
}

TEST(AppcastXMLParser, EntitiesFromOutsideTheDocumentAreNeverRead) {
    test::TempDir dir("appcast");
    // The file holds a status word that differs from the one in the document, so reading it would
    // show up in the parsed status.
    test::writeTextFile(dir / "secret.txt", "blocked");
    test::writeTextFile(dir / "params.dtd", "<!ENTITY status \"blocked\">");
    // An external general entity stays unexpanded, and so does a parameter entity's content.
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY ext SYSTEM \"file://" +
                                 (dir / "secret.txt").string() + "\"> <!ENTITY % p SYSTEM \"file://" +
                                 (dir / "params.dtd").string() + "\"> %p;]>\n"
                                 "<rss xmlns:sparkle=\"s\" xmlns:vellumtide=\"v\"><channel>"
                                 "<item><sparkle:version>5</sparkle:version><vellumtide:status>&ext;supported</vellumtide:status></item>"
                                 "</channel></rss>";
    auto appcast = AppcastXMLParser(external).parse();
    ASSERT_TRUE(appcast.has_value());
    // The reference &ext; adds nothing and is no error; had the file been read, the status would
    // be "blockedsupported".
    EXPECT_EQ(appcast->versions.at("5").status, "supported");

    // Internal entities are plain XML and expand; expat bounds their amplification.
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity from b to j is ten references to the one before it. Starting from ten characters
    // in a, nine such levels make j 10 x 10^9, or 10^10 characters, out of a document of well
    // under a kilobyte.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        bomb += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) bomb += "&" + prev + ";";
        bomb += "\">";
    }
    bomb += "]><rss><channel><item><description>&j;</description></item></channel></rss>";
    test::LogCapture log;
    // The whole parse has to fail: an item without a version would merely be dropped, and that
    // gives an empty appcast, not none.
    EXPECT_EQ(AppcastXMLParser(bomb).parse(), std::nullopt);
}

TEST(AppcastXMLParser, ItemsOutsideAnyTextAreNotConfusedWithChannelText) {
    // The channel's own description and title are not an item's.
    ParsedAppcast appcast = parsed("<description>Channel</description>" + item("4", "supported"));
    // The item has no description of its own, so any value here could only have come from the
    // channel.
    EXPECT_EQ(appcast.versions.at("4").releaseNotes, std::nullopt);
}

TEST(VersionOrder, DigitRunsCompareByValue) {
    struct Row {
        const char* a;
        const char* b;
        int order;
    };
    // Leading zeros carry no weight (01 equals 1), a longer string follows its own prefix, and the
    // empty string precedes "0". The 20-digit run is beyond a signed 64-bit integer and must still
    // compare by value.
    const Row rows[] = {
        {"9", "10", -1},     {"1.9", "1.10", -1}, {"10", "10", 0},    {"1.0.1", "1.0", 1},
        {"01", "1", 0},      {"2a", "2b", -1},    {"1.10b", "1.10a", 1}, {"", "0", -1},
        {"100", "99", 1},    {"1.2.3", "1.2.3", 0}, {"0", "000", 0},   {"12345678901234567890", "9", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        int c = compareVersionStrings(row.a, row.b);
        // Only the sign is compared, so the function may return any magnitude: 5 folds to 1 - 0 =
        // 1, and -3 to 0 - 1 = -1.
        EXPECT_EQ((c > 0) - (c < 0), row.order);
        // Swapping the arguments must flip the sign, and equal strings must stay equal both ways;
        // an order without this could not be used for sorting or picking a highest.
        int r = compareVersionStrings(row.b, row.a);
        EXPECT_EQ((r > 0) - (r < 0), -row.order);
    }
}

}  // namespace
}  // namespace vt
