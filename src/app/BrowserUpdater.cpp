#include "app/BrowserUpdater.h"

#include "app/VersionManager.h"
#include "platform/Log.h"
#include "platform/TaskRunner.h"

namespace vt {

namespace {

constexpr std::string_view kTag = "Vellumtide";

bool isHttps(const std::optional<std::string>& url) { return url && url->starts_with("https://"); }

}  // namespace

SelfUpdater::~SelfUpdater() = default;

BrowserUpdater::BrowserUpdater(VersionManager& versions, TaskRunner& tasks, WebPageOpener openWebPage)
    : versions_(versions), tasks_(tasks), openWebPage_(std::move(openWebPage)) {}

void BrowserUpdater::start() {}

void BrowserUpdater::checkForUpdates() {
    tasks_.start("Checking for updates", [this](std::stop_token stop) {
        std::optional<ParsedAppcast> appcast = versions_.loadAppcast(stop);
        if (stop.stop_requested()) return;
        if (!appcast || !appcast->latestVersion) {
            logLine(kTag, "No update information available");
            return;
        }
        auto item = appcast->versions.find(*appcast->latestVersion);
        if (item == appcast->versions.end()) {
            logLine(kTag, "No update information available");
            return;
        }
        const AppcastVersionInfo& info = item->second;
        std::optional<std::string> page = isHttps(info.downloadURL)       ? info.downloadURL
                                          : isHttps(info.releaseNotesURL) ? info.releaseNotesURL
                                                                          : std::nullopt;
        if (!page) {
            logLine(kTag, "The update feed gives no https page for version %@", info.shortVersionString);
            return;
        }
        logLine(kTag, "Opening the page of version %@ (build %@)", info.shortVersionString, info.version);
        if (!openWebPage_(*page)) logLine(kTag, "Could not open the page of version %@", info.shortVersionString);
    });
}

}  // namespace vt
