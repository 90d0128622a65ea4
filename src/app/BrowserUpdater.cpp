/*
 * Answers an update check by sending the user to a web page. checkForUpdates queues one task that
 * loads the feed through the version manager, looks up the latest build, chooses an https address
 * and passes it to the page opener. Each step that fails logs a line and reports its own message
 * through the callback. The running version is not compared here, so a page opens even when the
 * newest build is already installed.
 */
#include "app/BrowserUpdater.h"

#include "app/VersionManager.h"
#include "platform/Log.h"
#include "platform/TaskRunner.h"

namespace vt {

namespace {

constexpr std::string_view kBrowserUpdaterTag = "Vellumtide";

bool isHttps(const std::optional<std::string>& url) { return url && url->starts_with("https://"); }

}  // namespace

SelfUpdater::~SelfUpdater() = default;

BrowserUpdater::BrowserUpdater(VersionManager& versions, TaskRunner& tasks, WebPageOpener openWebPage)
    : versions_(versions), tasks_(tasks), openWebPage_(std::move(openWebPage)) {}

void BrowserUpdater::start() {}

void BrowserUpdater::checkForUpdates(UpdateCheckDone done) {
    // The task captures `this` and uses its members later on a worker, so the updater must outlive
    // the tasks it starts.
    tasks_.start("Checking for updates", [this, done = std::move(done)](std::stop_token stop) {
        const auto finish = [&done](UpdateCheckResult result) {
            if (done) done(result);
        };
        std::optional<ParsedAppcast> appcast = versions_.loadAppcast(stop);
        // A cancelled check ends silently, without calling `done`, so shutting down is not
        // reported as a failed download of the feed.
        if (stop.stop_requested()) return;
        const AppcastVersionInfo* newest = nullptr;
        // Covers a failed load and a feed without builds alike: both leave `newest` null.
        if (appcast && appcast->latestVersion)
            if (auto item = appcast->versions.find(*appcast->latestVersion); item != appcast->versions.end())
                newest = &item->second;
        if (!newest) {
            logLine(kBrowserUpdaterTag, "No update information available");
            finish({false, "No update information could be loaded. Check your internet connection and try again."});
            return;
        }
        const AppcastVersionInfo& info = *newest;
        // The download address is the update's file itself; the release notes are a page.
        const bool isFile = isHttps(info.downloadURL);
        // The file wins over the notes. With an http download and https notes, the notes page
        // opens; with neither on https, there is no page.
        std::optional<std::string> page = isFile                          ? info.downloadURL
                                          : isHttps(info.releaseNotesURL) ? info.releaseNotesURL
                                                                          : std::nullopt;
        if (!page) {
            logLine(kBrowserUpdaterTag, "The update feed gives no https page for version %@", info.shortVersionString);
            finish({false,
                    "The update feed gives no secure (https) download page for version " + info.shortVersionString +
                        ". Please try again later.",
                    "", true});
            return;
        }
        logLine(kBrowserUpdaterTag, "Opening the page of version %@ (build %@)", info.shortVersionString, info.version);
        if (!openWebPage_(*page)) {
            logLine(kBrowserUpdaterTag, "Could not open the page of version %@", info.shortVersionString);
            // The address goes along with the message so that the user can still reach it by hand,
            // and the wording follows whether it is the file or the notes.
            finish({false,
                    isFile ? "No web browser could be opened. The update's file is at this address:"
                           : "No web browser could be opened. The update's page is at this address:",
                    *page});
            return;
        }
        finish({true, ""});
    });
}

}  // namespace vt
