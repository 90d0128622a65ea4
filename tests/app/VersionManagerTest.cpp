/*
 * Tests how the version manager turns an appcast feed into a status for the running build, and
 * whether it takes the feed from memory, disk or the network. The fixture runs a local HTTPS
 * server whose feed answer a test replaces with serve(), and supplies a settable clock and a
 * defaults file in a temporary directory. Each manager from make() starts without a memory copy
 * but shares that defaults file, so a new one behaves like a restarted process. Log lines and the
 * server's request count show which source answered.
 */
#include "app/VersionManager.h"

#include "app/HttpsAppcastFetcher.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"
#include "platform/Defaults.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vt {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionStatus and outside the unnamed one. Failed comparisons then show the case and its text.
void PrintTo(const VersionStatus& status, std::ostream* out) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, VersionStatus::Supported>) *out << "supported";
            if constexpr (std::is_same_v<T, VersionStatus::UpdateAvailable>) *out << "updateAvailable(" << v.latestVersion << ")";
            if constexpr (std::is_same_v<T, VersionStatus::Deprecated>) *out << "deprecated(" << v.reason << ")";
            if constexpr (std::is_same_v<T, VersionStatus::Blocked>) *out << "blocked(" << v.reason << ")";
        },
        status.value());
}

namespace {

// Builds one feed entry. Empty status and reason leave their elements out, which is how a row
// describes a build without them. Values go in unescaped, so they must not contain XML markup.
std::string item(const std::string& build, const std::string& shortVersion, const std::string& status,
                 const std::string& reason = "") {
    std::string s = "<item><enclosure url=\"https://example.test/" + build + "\" sparkle:version=\"" + build +
                    "\" sparkle:shortVersionString=\"" + shortVersion + "\"/>";
    if (!status.empty()) s += "<vellumtide:status>" + status + "</vellumtide:status>";
    if (!reason.empty()) s += "<vellumtide:statusReason>" + reason + "</vellumtide:statusReason>";
    return s + "</item>";
}

std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:sparkle=\"https://updater.invalid/ns\" "
           "xmlns:vellumtide=\"https://vellumtide.invalid/ns\"><channel>" +
           items + "</channel></rss>";
}

class VersionManagerTest : public ::testing::Test {
protected:
    VersionManagerTest() {
        server_.route("GET", "/appcast.xml", [this](const test::HttpsRequest&) {
            std::lock_guard lock(mutex_);
            return answer_;
        });
        serve(feed(item("10", "1.0", "supported")));
    }
    ~VersionManagerTest() override { server_.stop(); }

    // Replaces the answer for later requests to the feed. The lock pairs with the one in the
    // route's handler, so a request gets one whole answer even if the server is running.
    void serve(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        answer_ = test::HttpsResponse::text(status, std::move(body), "application/xml");
    }

    // The options point at the fixture's clock and defaults, so a manager must not outlive the
    // fixture. Build "10" gets the short version "v10", which can't be confused with the feed's
    // "1.0" in a log line.
    std::unique_ptr<VersionManager> make(std::string build = "10", std::string url = "") {
        VersionManager::Options options;
        options.appcastURL = url.empty() ? server_.url("/appcast.xml") : url;
        options.defaults = &defaults_;
        options.now = [this] { return Date::fromTimeIntervalSinceReferenceDate(now_.load()); };
        options.buildVersion = build;
        options.shortVersion = "v" + build;
        return std::make_unique<VersionManager>(options);
    }

    void advance(double seconds) { now_ = now_.load() + seconds; }

    // The order of declaration matters: the directory comes before the CA made in it, the CA
    // before the trust setting and the server that use it, and the mutex and answer before the
    // server whose handler reads them.
    test::TempDir dir_{"version"};
    test::TestCA ca_ = test::TestCA::make(dir_ / "ca");
    test::ScopedEnv trust_{"SSL_CERT_FILE", ca_.caCert.string()};
    Defaults& defaults_ = Defaults::forFile(dir_ / "standard.json");
    std::atomic<double> now_{770000000};
    std::mutex mutex_;
    test::HttpsResponse answer_;
    test::HttpsServer server_{ca_};
};

TEST_F(VersionManagerTest, PolicyForTheRunningBuild) {
    struct Row {
        const char* name;
        std::string items;
        std::string build;
        VersionStatus expected;
        const char* line;
    };
    const Row rows[] = {
        {"newer supported build offered over a blocked running build",
         item("12", "1.2", "supported") + item("10", "1.0", "blocked", "Broken."), "10",
         VersionStatus::updateAvailable("1.2"), "[VersionManager] Update available: 1.2 build 12 (current build: 10)"},
        {"blocked without a reason", item("10", "1.0", "blocked"), "10",
         VersionStatus::blocked("This version is no longer supported. Please update to continue using Vellumtide."),
         "[VersionManager] Version v10 is BLOCKED: This version is no longer supported. Please update to continue using Vellumtide."},
        {"blocked with a reason, status in capitals", item("10", "1.0", "BLOCKED", "Data loss bug."), "10",
         VersionStatus::blocked("Data loss bug."), "[VersionManager] Version v10 is BLOCKED: Data loss bug."},
        {"deprecated without a reason", item("10", "1.0", "deprecated"), "10",
         VersionStatus::deprecated("A newer version is available. Please update soon."),
         "[VersionManager] Version v10 is DEPRECATED: A newer version is available. Please update soon."},
        {"running build absent and not older", item("9", "0.9", "supported"), "10", VersionStatus::supported(),
         "[VersionManager] Build 10 not in appcast, no newer version, returning supported"},
        {"latest 10 against running 9", item("10", "1.0", "supported"), "9", VersionStatus::updateAvailable("1.0"),
         "[VersionManager] Update available: 1.0 build 10 (current build: 9)"},
        {"1.10 against 1.9", item("1.10", "1.10", "supported"), "1.9", VersionStatus::updateAvailable("1.10"),
         "[VersionManager] Update available"},
        {"supported and up to date", item("10", "1.0", ""), "10", VersionStatus::supported(),
         "[VersionManager] Version v10 is supported and up to date"},
        {"unknown status counts as supported", item("10", "1.0", "beta"), "10", VersionStatus::supported(),
         "[VersionManager] Version v10 is supported and up to date"},
        {"only blocked builds, the newest offered", item("11", "1.1", "blocked") + item("10", "1.0", "blocked"), "10",
         VersionStatus::updateAvailable("1.1"), "[VersionManager] Update available: 1.1 build 11"},
        {"empty feed", "", "10", VersionStatus::supported(),
         "[VersionManager] Build 10 not in appcast, no newer version, returning supported"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The clock doesn't move between rows, so without this the copy saved by the row before
        // would still be fresh and would answer in place of the new feed.
        defaults_.remove(VersionManager::kCacheDataKey);
        defaults_.remove(VersionManager::kCacheTimestampKey);
        serve(feed(row.items));
        test::LogCapture log;
        EXPECT_EQ(make(row.build)->checkVersion(), row.expected);
        EXPECT_TRUE(log.contains(row.line)) << log.joined();
        EXPECT_TRUE(log.contains("[VersionManager] Current version: v" + row.build + " (build " + row.build + ")"));
    }
}

TEST_F(VersionManagerTest, NoNetworkAndNoCacheIsSupported) {
    // With the server stopped and nothing on disk, both sources fail. The status is then
    // supported, so a user who is offline isn't locked out.
    server_.stop();
    test::LogCapture log;
    EXPECT_EQ(make()->checkVersion(), VersionStatus::supported());
    EXPECT_TRUE(log.contains("[VersionManager] Error fetching appcast: "));
    EXPECT_TRUE(log.contains("[VersionManager] No cache available and network failed"));
    EXPECT_TRUE(log.contains("[VersionManager] Failed to fetch appcast, returning supported (fail-safe)"));
}

TEST_F(VersionManagerTest, CachesServeForSixHoursThenTheNetworkThenTheStaleCopy) {
    serve(feed(item("10", "1.0", "blocked")));
    auto first = make();
    EXPECT_TRUE(first->checkVersion().isBlocked());
    EXPECT_EQ(server_.requestCount(), 1u);
    EXPECT_TRUE(defaults_.contains(VersionManager::kCacheDataKey));
    EXPECT_EQ(defaults_.doubleValue(VersionManager::kCacheTimestampKey), now_.load());

    // The same manager answers from memory.
    {
        test::LogCapture log;
        EXPECT_TRUE(first->checkVersion().isBlocked());
        EXPECT_TRUE(log.contains("[VersionManager] Using memory cache (age: 0.0s)")) << log.joined();
    }
    // A new process reads the disk copy until it is six hours old.
    advance(5 * 3600 + 59 * 60);
    {
        test::LogCapture log;
        // The age is now 5 h 59 min, or 21540 seconds, one minute short of the limit, so the
        // request count below stays at 1.
        EXPECT_TRUE(make()->checkVersion().isBlocked());
        EXPECT_TRUE(log.contains("[VersionManager] Using disk cache (age: 21540.0s)")) << log.joined();
    }
    EXPECT_EQ(server_.requestCount(), 1u);

    // At six hours the network is asked; when it fails the old copy serves.
    advance(60);
    // The extra minute makes the age exactly 21600 seconds, and the limit itself already counts as
    // expired.
    serve("gone", 404);
    {
        test::LogCapture log;
        auto manager = make();
        EXPECT_TRUE(manager->checkVersion().isBlocked());
        EXPECT_EQ(server_.requestCount(), 2u);
        EXPECT_TRUE(log.contains("[VersionManager] HTTP error fetching appcast"));
        EXPECT_TRUE(log.contains("[VersionManager] Network failed, using stale disk cache (offline fallback)"));
        // The memory copy keeps the old date: the next call asks the network again.
        serve(feed(item("10", "1.0", "supported")));
        EXPECT_EQ(manager->checkVersion(), VersionStatus::supported());
        EXPECT_EQ(server_.requestCount(), 3u);
    }
    EXPECT_EQ(defaults_.doubleValue(VersionManager::kCacheTimestampKey), now_.load());
}

TEST_F(VersionManagerTest, BadAnswersGiveNoFreshResult) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        const char* line;
    };
    // The 404 row carries a valid feed that would block the build, so it shows that the body of an
    // error answer isn't used. The oversize row fills the channel with exactly 1048576 spaces, the
    // whole limit, and the markup around them takes it over.
    const Row rows[] = {
        {"404", 404, feed(item("10", "1.0", "blocked")), "[VersionManager] HTTP error fetching appcast"},
        {"500", 500, "", "[VersionManager] HTTP error fetching appcast"},
        {"200 that is not XML", 200, "{\"versions\": []}", "[AppcastXMLParser] Failed to parse XML: "},
        {"a body over 1 MiB", 200, feed(std::string(HttpsAppcastFetcher::kMaxBodyBytes, ' ')),
         "[VersionManager] Error fetching appcast: The response is larger than 1048576 bytes."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_.remove(VersionManager::kCacheDataKey);
        defaults_.remove(VersionManager::kCacheTimestampKey);
        serve(row.body, row.status);
        test::LogCapture log;
        auto manager = make();
        // loadAppcast() is asked directly because checkVersion() would turn a missing feed into
        // supported and hide the failure.
        EXPECT_EQ(manager->loadAppcast(), std::nullopt);
        EXPECT_TRUE(log.contains(row.line)) << log.joined();
        EXPECT_FALSE(defaults_.contains(VersionManager::kCacheDataKey));
    }
    // Any 2xx answer is taken.
    serve(feed(item("10", "1.0", "deprecated")), 203);
    // No row above left a disk copy, so a value here must come from the 203 answer.
    EXPECT_TRUE(make()->loadAppcast().has_value());
}

TEST_F(VersionManagerTest, FeedOnlyOverHttps) {
    test::LogCapture log;
    // The scheme is checked before the fetch: the error names the address, and the server counts
    // no request.
    auto manager = make("10", "http://127.0.0.1:" + std::to_string(server_.port()) + "/appcast.xml");
    EXPECT_EQ(manager->checkVersion(), VersionStatus::supported());
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_TRUE(log.contains("[VersionManager] Error fetching appcast: The update feed address is not an https address."));

    // A redirect to plain http is refused too.
    server_.route("GET", "/moved", [&](const test::HttpsRequest&) {
        return test::HttpsResponse::redirect(302, "http://127.0.0.1:" + std::to_string(server_.port()) + "/appcast.xml");
    });
    EXPECT_EQ(make("10", server_.url("/moved"))->loadAppcast(), std::nullopt);
    // The one request is the fetch of /moved itself; the redirect was not followed.
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(VersionManagerTest, CopyDatedInTheFutureIsStale) {
    // This load saves a copy dated now. With the clock then set back 3600 seconds its age is
    // -3600, and a negative age counts as stale; a plain "younger than six hours" test would
    // accept it.
    EXPECT_TRUE(make()->loadAppcast().has_value());
    EXPECT_EQ(server_.requestCount(), 1u);
    advance(-3600);  // the clock was set back an hour
    test::LogCapture log;
    EXPECT_TRUE(make()->loadAppcast().has_value());
    EXPECT_EQ(server_.requestCount(), 2u);
    EXPECT_FALSE(log.contains("Using disk cache")) << log.joined();
}

TEST_F(VersionManagerTest, UndecodableDiskCopyIsRemovedAndTheNetworkAsked) {
    // Three ways to fail: bytes that aren't JSON, a build entry whose version is a number instead
    // of a string, and an object without its versions.
    const std::string rows[] = {"\xff\xfe not json", "{\"versions\": {\"10\": {\"version\": 10}}}", "{\"latestVersion\": \"1\"}"};
    for (const std::string& bytes : rows) {
        SCOPED_TRACE(bytes);
        defaults_.setData(VersionManager::kCacheDataKey, bytes);
        defaults_.setDouble(VersionManager::kCacheTimestampKey, now_.load());
        server_.clearRequests();
        test::LogCapture log;
        auto manager = make();
        EXPECT_EQ(manager->loadDiskCache(), std::nullopt);
        EXPECT_TRUE(log.contains("[VersionManager] Failed to decode disk cache: "));
        EXPECT_TRUE(log.contains("[VersionManager] Cleared disk cache"));
        EXPECT_FALSE(defaults_.contains(VersionManager::kCacheDataKey));
        EXPECT_FALSE(defaults_.contains(VersionManager::kCacheTimestampKey));

        // loadDiskCache() has just removed both keys, so the bad copy is put back to test the
        // whole path: loadAppcast() must reject it and go on to the network, which makes one
        // request since the count was cleared.
        defaults_.setData(VersionManager::kCacheDataKey, bytes);
        defaults_.setDouble(VersionManager::kCacheTimestampKey, now_.load());
        EXPECT_TRUE(make()->loadAppcast().has_value());
        EXPECT_EQ(server_.requestCount(), 1u);
    }
    // A timestamp that is not a date leaves both keys as they are.
    defaults_.setData(VersionManager::kCacheDataKey, "junk");
    defaults_.setString(VersionManager::kCacheTimestampKey, "yesterday");
    EXPECT_EQ(make()->loadDiskCache(), std::nullopt);
    EXPECT_TRUE(defaults_.contains(VersionManager::kCacheDataKey));
}

TEST_F(VersionManagerTest, DiskCopyRoundTripsEveryField) {
    // The first item carries optional fields that the second leaves out, so the round trip covers
    // both forms.
    serve(feed("<item><title>x</title><pubDate>Tue, 03 Jun 2025 10:00:00 +0000</pubDate><description>Notes</description>"
               "<sparkle:releaseNotesLink>https://example.test/n</sparkle:releaseNotesLink>"
               "<sparkle:minimumSystemVersion>12</sparkle:minimumSystemVersion>"
               "<vellumtide:statusReason>Why</vellumtide:statusReason>"
               "<enclosure url=\"https://example.test/d\" sparkle:version=\"10\" sparkle:shortVersionString=\"1.0\"/></item>" +
               item("9", "0.9", "")));
    auto fetched = make()->fetchAppcast();
    ASSERT_TRUE(fetched.has_value());
    auto manager = make();
    manager->saveDiskCache(*fetched);
    auto loaded = manager->loadDiskCache();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->first, *fetched);
    EXPECT_EQ(loaded->second.timeIntervalSinceReferenceDate, now_.load());

    // The stored form: optional keys only when present, dates as seconds since 2001.
    auto json = nlohmann::json::parse(*defaults_.dataValue(VersionManager::kCacheDataKey));
    EXPECT_EQ(json["latestVersion"], "10");
    EXPECT_EQ(json["versions"]["9"], nlohmann::json({{"version", "9"}, {"shortVersionString", "0.9"}, {"status", "supported"},
                                                      {"downloadURL", "https://example.test/9"}}));
    // 1748944800 is 3 June 2025, 10:00:00 UTC, in Unix seconds. Taking away the Unix time of the
    // reference date gives the stored seconds since 2001.
    EXPECT_DOUBLE_EQ(json["versions"]["10"]["pubDate"].get<double>(), 1748944800.0 - Date::kReferenceDateUnix);
}

TEST_F(VersionManagerTest, RunningBuildComesFromTheInformationKeys) {
    test::writeTextFile(dir_ / "info.json", R"({"CFBundleVersion": "42", "CFBundleShortVersionString": "4.2"})");
    test::ScopedEnv info("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string());
    // Neither version is set in the options, so the manager takes both from the file that the
    // environment variable names.
    VersionManager::Options options;
    options.defaults = &defaults_;
    VersionManager manager(options);
    EXPECT_EQ(manager.currentBuildVersion(), "42");
    EXPECT_EQ(manager.currentShortVersion(), "4.2");
    // The same manager sees the rewritten file, so the values are not kept from the first read. A
    // value that isn't a string, here a number and a list, gives the fallbacks "0" and "0.0.0".
    test::writeTextFile(dir_ / "info.json", R"({"CFBundleVersion": 42, "CFBundleShortVersionString": ["4"]})");
    EXPECT_EQ(manager.currentBuildVersion(), "0");
    EXPECT_EQ(manager.currentShortVersion(), "0.0.0");
}

}  // namespace
}  // namespace vt
