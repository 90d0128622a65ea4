#pragma once

#include "decision/ModelStatus.h"
#include "decision/ModelVariant.h"
#include "settings/AppViewModel.h"
#include "settings/ModelTabRow.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

class ModelDownloadManager;
class ModelStatusFollower;
class SerialTaskQueue;

// What one row of the Model tab shows.
struct VariantRowStatus {
    // couldNotLoad: the variant's file is in place but is not a whole model, or could not be
    // loaded (the manager's `couldNotLoad`); the row offers to download it again.
    enum class Kind { notDownloaded, downloading, downloaded, failed, couldNotLoad };
    Kind kind = Kind::notDownloaded;
    double progress = 0;  // downloading
    std::string message;  // failed, couldNotLoad

    bool operator==(const VariantRowStatus&) const = default;
};

// The Model tab: the two variants with their status and actions, over the one model manager,
// whose status it follows live. The manager keeps only its selected variant's file, so:
//  - downloading a variant while the other one's file is in use first asks for confirmation
//    (pendingDownload), since the switch deletes that file;
//  - after every call the tab makes into the manager, the set of downloaded variants is read
//    again from the disk;
//  - the "not downloaded" the manager reports for the tab's own change of selection is not taken
//    for a cancellation: the row of the variant being downloaded keeps showing its progress.
// Deleting the active model, with no other to take its place, makes the manager look at the file
// at once. A file the manager reports could not be loaded is shown with the manager's words and
// "Download Again", and counts for nothing else (no "Use", no file in use to warn about). A file
// is removed only at the path the manager gives for it, and only when it lies inside the models
// folder. The calls into the manager run one after another off the main thread and to their end
// even when the tab is gone. Main thread only.
class ModelTabViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    // "Your computer: 16 GB RAM"
    Q_PROPERTY(QString memoryText READ memoryText CONSTANT)
    // One row per variant, in order, the same objects for the tab's life: each one changes in
    // place with every change of the tab.
    Q_PROPERTY(QList<vt::ModelTabRow*> rows READ rows CONSTANT)
    Q_PROPERTY(bool hasPendingDownload READ hasPendingDownload NOTIFY changed)
    Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY changed)
    Q_PROPERTY(QString confirmationMessage READ confirmationMessage NOTIFY changed)

public:
    explicit ModelTabViewModel(QObject* parent = nullptr);
    // Starts observing at once.
    explicit ModelTabViewModel(AppServices& services, QObject* parent = nullptr);
    ~ModelTabViewModel() override;

    ModelVariant activeVariant() const { return activeVariant_; }
    std::optional<ModelVariant> downloadingVariant() const { return downloadingVariant_; }
    double downloadProgress() const { return downloadProgress_; }
    const std::vector<ModelVariant>& downloadedVariants() const { return downloadedVariants_; }
    const std::optional<std::pair<ModelVariant, std::string>>& failedVariant() const { return failedVariant_; }
    std::optional<ModelVariant> pendingDownload() const { return pendingDownload_; }
    // Whether the manager's first report has arrived and no call into it is under way.
    bool isSettled() const { return started_ && openJobs_ == 0 && queuedJobs_ == 0; }

    VariantRowStatus status(ModelVariant variant) const;
    // "Use": only for a downloaded row that is not active while both variants are downloaded.
    bool offersUse(ModelVariant variant) const;
    bool isDownloaded(ModelVariant variant) const;

    QString memoryText() const { return memoryText_; }
    QList<ModelTabRow*> rows() const { return rows_; }
    bool hasPendingDownload() const { return pendingDownload_.has_value(); }
    QString confirmationTitle() const;
    QString confirmationMessage() const;

    // 0.427 gives "42%".
    static QString percentText(double progress);

    // "Download", "Retry" and "Download Again". Asks for confirmation first when the other
    // variant is downloaded.
    void download(ModelVariant variant);
    void confirmPendingDownload();
    void dismissPendingDownload();
    void cancelDownload();
    // "Use".
    void activate(ModelVariant variant);
    // The delete button.
    void deleteModel(ModelVariant variant);

    // The same for QML, by raw value ("qwen-3b").
    Q_INVOKABLE void performAction(const QString& variant);
    Q_INVOKABLE void deleteVariant(const QString& variant);
    Q_INVOKABLE void confirmDownload() { confirmPendingDownload(); }
    Q_INVOKABLE void dismissDownload() { dismissPendingDownload(); }
    Q_INVOKABLE void startObserving();

signals:
    void changed();

protected:
    void attached() override;

private:
    void makeRows();
    ModelTabRow::State rowState(ModelVariant variant) const;
    void refreshRows();
    void startDownload(ModelVariant variant);
    // Runs `job` on the queue between two marks in the status sequence; it returns the variant
    // whose download it started, if any.
    void runJob(std::string name, std::function<std::optional<ModelVariant>(ModelDownloadManager&)> job);
    void apply(const ModelStatus& status);
    void insertDownloaded(ModelVariant variant);
    // The variant whose file the manager's last status says could not be loaded.
    std::optional<ModelVariant> unusableVariant() const;
    // The downloaded variants but that one.
    std::vector<ModelVariant> usableDownloads() const;

    QString memoryText_;
    QList<ModelTabRow*> rows_;
    ModelVariant activeVariant_ = ModelVariant::qwen3B;
    std::optional<ModelVariant> downloadingVariant_;
    double downloadProgress_ = 0;
    std::vector<ModelVariant> downloadedVariants_;
    std::optional<std::pair<ModelVariant, std::string>> failedVariant_;
    std::optional<ModelVariant> pendingDownload_;

    std::unique_ptr<ModelStatusFollower> follower_;
    std::unique_ptr<SerialTaskQueue> jobs_;
    bool started_ = false;
    int openJobs_ = 0;     // jobs whose first mark has arrived and their last not yet
    int queuedJobs_ = 0;   // jobs asked for whose first mark has not arrived yet
    std::optional<ModelStatus> lastStatus_;
};

}  // namespace vt
