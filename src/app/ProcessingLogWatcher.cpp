/*
 * Watches the log's folder and, while it exists, the log itself, and runs the callback when either
 * changes. Each change first renews the watch on the file, so that the next write is noticed as
 * well.
 */
#include "app/ProcessingLogWatcher.h"

#include <QFileSystemWatcher>

namespace vt {

namespace {
QString qt(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }
}  // namespace

ProcessingLogWatcher::ProcessingLogWatcher(std::filesystem::path file, std::function<void()> changed)
    : file_(std::move(file)), changed_(std::move(changed)), watcher_(new QFileSystemWatcher(this)) {
    watcher_->addPath(qt(file_.parent_path()));
    rewatch();
    // A file added to or removed from the folder under another name also ends here, so the
    // callback can run without any change to the log.
    auto onChange = [this] {
        rewatch();
        changed_();
    };
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, onChange);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, onChange);
}

ProcessingLogWatcher::~ProcessingLogWatcher() = default;

void ProcessingLogWatcher::rewatch() {
    // After a rename over it the old watch is gone; watch the new file.
    if (!watcher_->files().contains(qt(file_)) && std::filesystem::exists(file_)) watcher_->addPath(qt(file_));
}

}  // namespace vt
