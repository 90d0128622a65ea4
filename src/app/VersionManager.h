#pragma once

#include "app/AppcastFetcher.h"
#include "app/ParsedAppcast.h"
#include "app/VersionStatus.h"
#include "platform/Dates.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace vt {

class Defaults;

// The version policy: is there a newer build to offer, is the running build deprecated or
// blocked, or is all well. The answer comes from the update feed, cached in memory and in the
// standard defaults ("vt_appcast_cache_data", the feed as JSON, and "vt_appcast_cache_timestamp",
// seconds since 2001-01-01 UTC) for six hours; a stale copy serves when the network fails, and
// with no feed at all the answer is `supported`: a build is never blocked for want of a feed.
// A cached copy whose time lies in the future counts as stale.
//
// An actor: every method is safe from any thread. The blocking ones (checkVersion, loadAppcast,
// fetchAppcast) reach the network and must not run on the main thread; the lock is never held
// across the fetch, so two callers without a fresh cache each fetch, and the later one's result
// stays in both caches.
class VersionManager {
public:
    static constexpr double kCacheTTL = 21600;
    static constexpr std::string_view kCacheDataKey = "vt_appcast_cache_data";
    static constexpr std::string_view kCacheTimestampKey = "vt_appcast_cache_timestamp";
    // The information key holding the update feed's address (https; empty: no feed).
    static constexpr std::string_view kAppcastURLInfoKey = "AppcastURL";

    struct Options {
        // The feed's address; the information key when empty.
        std::string appcastURL;
        // HttpsAppcastFetcher over the shared HTTP client when null.
        std::shared_ptr<AppcastFetcher> fetcher;
        // The disk cache's store; the standard defaults when null.
        Defaults* defaults = nullptr;
        // The wall clock (Date::now when empty).
        std::function<Date()> now;
        // The running build; the information keys "CFBundleVersion" ("0" when absent) and
        // "CFBundleShortVersionString" ("0.0.0") when empty.
        std::optional<std::string> buildVersion;
        std::optional<std::string> shortVersion;
    };

    // The process-wide manager: the information key's feed over the shared HTTP client.
    static VersionManager& shared();

    explicit VersionManager(Options options);
    VersionManager(const VersionManager&) = delete;
    VersionManager& operator=(const VersionManager&) = delete;

    // The status of the running build. Never fails: every feed problem ends in `supported`.
    VersionStatus checkVersion(std::stop_token stop = {});
    // The feed from the first source that answers: a fresh memory copy, a fresh disk copy, the
    // network, a disk copy of any age; none when all fail.
    std::optional<ParsedAppcast> loadAppcast(std::stop_token stop = {});
    // The feed from the network (any 2xx answer, well-formed XML); none otherwise, logged.
    std::optional<ParsedAppcast> fetchAppcast(std::stop_token stop = {});

    void saveDiskCache(const ParsedAppcast& appcast);
    // The stored feed with the date it was stored; none when either key is missing or the
    // timestamp is not a number. A copy that does not decode is removed (clearDiskCache).
    std::optional<std::pair<ParsedAppcast, Date>> loadDiskCache();
    // Removes both keys and empties the memory copy.
    void clearDiskCache();

    std::string currentBuildVersion() const;
    std::string currentShortVersion() const;
    const std::string& appcastURL() const { return appcastURL_; }

private:
    bool isFresh(Date stored, double* age) const;

    std::string appcastURL_;
    std::shared_ptr<AppcastFetcher> fetcher_;
    Defaults& defaults_;
    std::function<Date()> now_;
    std::optional<std::string> buildVersion_;
    std::optional<std::string> shortVersion_;

    mutable std::mutex mutex_;  // guards the memory copy
    std::optional<ParsedAppcast> memoryCache_;
    std::optional<Date> memoryCacheTimestamp_;
};

}  // namespace vt
