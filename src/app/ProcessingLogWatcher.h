#pragma once

#include <QObject>

#include <filesystem>
#include <functional>

class QFileSystemWatcher;

namespace vt {

// Calls `changed` on the main thread after the processing log file was written (it is replaced
// by a rename, so the watch is on its folder and the file is watched again after each change).
// Main thread only.
class ProcessingLogWatcher final : public QObject {
    Q_OBJECT
public:
    ProcessingLogWatcher(std::filesystem::path file, std::function<void()> changed);
    ~ProcessingLogWatcher() override;

private:
    void rewatch();

    std::filesystem::path file_;
    std::function<void()> changed_;
    QFileSystemWatcher* watcher_;
};

}  // namespace vt
