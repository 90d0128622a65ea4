/*
 * Works out the running build's status from the update feed. checkVersion() gets the feed from
 * loadAppcast(), which goes through the caches and the network in turn, then compares the newest
 * offered build with the running one, and after that reads the running build's own entry. Problems
 * with the feed become log lines and empty results rather than exceptions. The mutex covers the
 * memory copy alone and is released before the disk or the network is used.
 */
#include "app/VersionManager.h"

#include "app/AppcastXMLParser.h"
#include "app/HttpsAppcastFetcher.h"
#include "app/VersionOrder.h"
#include "platform/Defaults.h"
#include "platform/Error.h"
#include "platform/InfoKeys.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace vt {

namespace {

constexpr std::string_view kVersionManagerTag = "VersionManager";

constexpr const char* kBlockedReason = "This version is no longer supported. Please update to continue using Vellumtide.";
constexpr const char* kDeprecatedReason = "A newer version is available. Please update soon.";

}  // namespace

VersionManager& VersionManager::shared() {
    // Built on the first call, which C++ makes thread-safe; with empty options each setting takes
    // its default.
    static VersionManager instance(Options{});
    return instance;
}

// The store is kept as a reference, so one passed in must outlive the manager.
VersionManager::VersionManager(Options options)
    : appcastURL_(options.appcastURL.empty() ? infoValue(kAppcastURLInfoKey) : std::move(options.appcastURL)),
      fetcher_(options.fetcher ? std::move(options.fetcher) : std::make_shared<HttpsAppcastFetcher>()),
      defaults_(options.defaults ? *options.defaults : Defaults::standard()),
      now_(options.now ? std::move(options.now) : std::function<Date()>(Date::now)),
      buildVersion_(std::move(options.buildVersion)),
      shortVersion_(std::move(options.shortVersion)) {}

std::string VersionManager::currentBuildVersion() const {
    // A given value wins even when it is an empty string; the information key is read just when
    // none was given.
    if (buildVersion_) return *buildVersion_;
    return infoString("CFBundleVersion").value_or("0");
}

std::string VersionManager::currentShortVersion() const {
    if (shortVersion_) return *shortVersion_;
    return infoString("CFBundleShortVersionString").value_or("0.0.0");
}

VersionStatus VersionManager::checkVersion(std::stop_token stop) {
    std::optional<ParsedAppcast> appcast = loadAppcast(stop);
    if (!appcast) {
        logLine(kVersionManagerTag, "Failed to fetch appcast, returning supported (fail-safe)");
        return VersionStatus::supported();
    }
    const std::string build = currentBuildVersion();
    const std::string shortVersion = currentShortVersion();
    logLine(kVersionManagerTag, "%@", "Current version: " + shortVersion + " (build " + build + ")");

    // A newer offered build is reported before the running build's own entry is looked at.
    if (appcast->latestVersion && compareVersionStrings(*appcast->latestVersion, build) > 0) {
        // A blocked or deprecated build is therefore reported as having an update when a newer one
        // is offered. With build "9" running and "10" the latest, the answer is updateAvailable
        // whatever the entry for "9" says.
        const std::string& latest = *appcast->latestVersion;
        auto item = appcast->versions.find(latest);
        // When the feed has no entry for its latest build, the build string itself is shown as the
        // version.
        std::string latestShort = item != appcast->versions.end() ? item->second.shortVersionString : latest;
        logLine(kVersionManagerTag, "%@", "Update available: " + latestShort + " build " + latest + " (current build: " + build + ")");
        return VersionStatus::updateAvailable(latestShort);
    }

    // Reached when the feed names no latest build, or one that does not rank above the running
    // build.
    auto entry = appcast->versions.find(build);
    if (entry == appcast->versions.end()) {
        logLine(kVersionManagerTag, "%@", "Build " + build + " not in appcast, no newer version, returning supported");
        return VersionStatus::supported();
    }
    const AppcastVersionInfo& info = entry->second;
    // Letter case in the feed does not matter. A status other than the two tested below falls
    // through to supported.
    std::string status = text::lowercased(info.status);
    if (status == "blocked") {
        // The feed's own text comes first; the built-in sentence serves when the feed gives none.
        std::string reason = info.statusReason.value_or(kBlockedReason);
        logLine(kVersionManagerTag, "%@", "Version " + shortVersion + " is BLOCKED: " + reason);
        return VersionStatus::blocked(reason);
    }
    if (status == "deprecated") {
        std::string reason = info.statusReason.value_or(kDeprecatedReason);
        logLine(kVersionManagerTag, "%@", "Version " + shortVersion + " is DEPRECATED: " + reason);
        return VersionStatus::deprecated(reason);
    }
    logLine(kVersionManagerTag, "%@", "Version " + shortVersion + " is supported and up to date");
    return VersionStatus::supported();
}

// Writes the age through the pointer whatever the answer. The limit itself is already stale: an
// age of 21599 seconds is fresh, 21600 is not.
bool VersionManager::isFresh(Date stored, double* age) const {
    *age = now_().timeIntervalSince(stored);
    // A time in the future is no proof of freshness (a clock set back, a copy from elsewhere).
    return *age >= 0 && *age < kCacheTTL;
}

std::optional<ParsedAppcast> VersionManager::loadAppcast(std::stop_token stop) {
    {
        // The clock function runs under this lock, through isFresh(), so it must not call back
        // into a method that takes the mutex.
        std::lock_guard lock(mutex_);
        double age = 0;
        if (memoryCache_ && memoryCacheTimestamp_ && isFresh(*memoryCacheTimestamp_, &age)) {
            logLine(kVersionManagerTag, "Using memory cache (age: %.1fs)", age);
            return memoryCache_;
        }
    }
    if (auto disk = loadDiskCache()) {
        double age = 0;
        if (isFresh(disk->second, &age)) {
            logLine(kVersionManagerTag, "Using disk cache (age: %.1fs)", age);
            std::lock_guard lock(mutex_);
            memoryCache_ = disk->first;
            // Keeps the stored time rather than the present one, so moving to memory does not
            // lengthen the copy's life: one that is five hours old on disk goes stale in memory an
            // hour later.
            memoryCacheTimestamp_ = disk->second;
            return std::move(disk->first);
        }
    }
    if (auto fetched = fetchAppcast(stop)) {
        logLine(kVersionManagerTag, "Fetched fresh appcast from network");
        {
            std::lock_guard lock(mutex_);
            memoryCache_ = *fetched;
            memoryCacheTimestamp_ = now_();
        }
        // Done after the lock is released. A failed save is logged, and the fetched feed is still
        // returned.
        saveDiskCache(*fetched);
        return fetched;
    }
    // The age is not checked this time. A disk copy that failed to decode above yields nothing
    // here either.
    if (auto stale = loadDiskCache()) {
        logLine(kVersionManagerTag, "Network failed, using stale disk cache (offline fallback)");
        std::lock_guard lock(mutex_);
        // The copy keeps its stored date, so the next call tries the network again.
        memoryCache_ = stale->first;
        memoryCacheTimestamp_ = stale->second;
        return std::move(stale->first);
    }
    logLine(kVersionManagerTag, "No cache available and network failed");
    return std::nullopt;
}

std::optional<ParsedAppcast> VersionManager::fetchAppcast(std::stop_token stop) {
    // The comparison is case-sensitive and comes before any request, so an address that does not
    // begin with exactly these characters never reaches the fetcher.
    if (!appcastURL_.starts_with("https://")) {
        logLine(kVersionManagerTag, "%@", "Error fetching appcast: " +
                                std::string(appcastURL_.empty() ? "No update feed address is configured."
                                                                : "The update feed address is not an https address."));
        return std::nullopt;
    }
    AppcastFetcher::Response response;
    try {
        response = fetcher_->fetch(appcastURL_, stop);
    } catch (const std::exception& e) {
        logLine(kVersionManagerTag, "%@", "Error fetching appcast: " + localizedDescriptionOf(e));
        return std::nullopt;
    }
    // A 304 counts as a failure here, like any other answer outside 200 to 299; loadAppcast() then
    // falls back to the disk copy.
    if (response.status < 200 || response.status > 299) {
        logLine(kVersionManagerTag, "HTTP error fetching appcast");
        return std::nullopt;
    }
    return AppcastXMLParser(std::move(response.body)).parse();
}

void VersionManager::saveDiskCache(const ParsedAppcast& appcast) {
    std::string data;
    try {
        // dump() throws on text that is not valid UTF-8. Serialising before the store is touched
        // leaves the previous disk copy as it was in that case.
        data = toJSON(appcast).dump();
    } catch (const std::exception& e) {
        logLine(kVersionManagerTag, "%@", "Failed to save appcast to disk: " + std::string(e.what()));
        return;
    }
    try {
        defaults_.setData(kCacheDataKey, data);
        defaults_.setDouble(kCacheTimestampKey, now_().timeIntervalSinceReferenceDate);
    } catch (const std::exception& e) {
        logLine(kVersionManagerTag, "%@", "Failed to save appcast to disk: " + describe(e));
        return;
    }
    logLine(kVersionManagerTag, "Saved appcast to disk cache");
}

std::optional<std::pair<ParsedAppcast, Date>> VersionManager::loadDiskCache() {
    std::optional<std::string> data = defaults_.dataValue(kCacheDataKey);
    std::optional<nlohmann::json> timestamp = defaults_.value(kCacheTimestampKey);
    // An absent or unusable timestamp gives no result but removes nothing, unlike data that fails
    // to decode.
    if (!data || !timestamp || !timestamp->is_number()) return std::nullopt;
    try {
        ParsedAppcast appcast = parsedAppcastFromJSON(nlohmann::json::parse(*data));
        return std::make_pair(std::move(appcast), Date::fromTimeIntervalSinceReferenceDate(timestamp->get<double>()));
    } catch (const std::exception& e) {
        logLine(kVersionManagerTag, "%@", "Failed to decode disk cache: " + describe(e));
    }
    // Reached after a failed decode. This empties the memory copy as well and takes the mutex, so
    // loadDiskCache() must not be called with it held.
    clearDiskCache();
    return std::nullopt;
}

void VersionManager::clearDiskCache() {
    try {
        defaults_.remove(kCacheDataKey);
        defaults_.remove(kCacheTimestampKey);
    } catch (const std::exception& e) {
        logLine(kVersionManagerTag, "%@", "Failed to clear disk cache: " + describe(e));
    }
    {
        // Runs even when removing the keys failed, so the memory copy goes in either case.
        std::lock_guard lock(mutex_);
        memoryCache_.reset();
        memoryCacheTimestamp_.reset();
    }
    logLine(kVersionManagerTag, "Cleared disk cache");
}

}  // namespace vt
