/*
 * Drives ModelTabViewModel against the download manager and test hosting that the fixture
 * supplies, from the first click on a row to the file left on disk. Most tests act twice: a check
 * straight after the call shows what the tab displays before the event loop has run, and a check
 * after a wait shows what it displays once the manager has answered. Waiting goes through
 * isSettled(), since a row's kind alone can be the tab's own early display. Rows, manager status,
 * directory contents and request counts are then compared, so that the four agree.
 */
#include "settings/ModelTabViewModel.h"

#include "platform/Defaults.h"
#include "settings/ModelHosting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vt {

// GoogleTest finds this by argument-dependent lookup, so it stands in namespace vt and outside the
// anonymous namespace below. Without it a failed comparison would print the status as raw bytes.
void PrintTo(const VariantRowStatus& s, std::ostream* out) {
    // Indexed by the numeric value of the kind, so the names must keep the order of the
    // enumerators; a kind added without a name here would read past the end.
    static const char* names[] = {"notDownloaded", "downloading", "downloaded", "failed", "couldNotLoad"};
    *out << names[static_cast<int>(s.kind)] << "(" << s.progress << ", " << s.message << ")";
}

namespace {

using Row = VariantRowStatus::Kind;
constexpr ModelVariant k3B = ModelVariant::qwen3B;
constexpr ModelVariant k7B = ModelVariant::qwen7B;
// An upper bound for waits that depend on a transfer. A wait ends as soon as its condition holds,
// so a fast download does not cost this time.
constexpr auto kDownloadWait = std::chrono::seconds(30);

class ModelTabViewModelTest : public ::testing::Test, public test::ModelServices {
protected:
    ModelDownloadManager& manager() { return services().modelManager(); }

    // Hands out a tab that has finished its first reading of disk and manager. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<ModelTabViewModel> open() {
        auto vm = std::make_unique<ModelTabViewModel>(services());
        EXPECT_TRUE(settle(*vm));
        return vm;
    }
    static bool settle(ModelTabViewModel& vm) { return test::processEventsUntil([&] { return vm.isSettled(); }); }
    // Waits for both conditions in the same turn: a row can show the wanted kind at once on a
    // click, before the manager has confirmed it, and that early display must not end the wait.
    static bool until(ModelTabViewModel& vm, ModelVariant variant, Row kind) {
        return test::processEventsUntil([&] { return vm.isSettled() && vm.status(variant).kind == kind; }, kDownloadWait);
    }
    // Every status a row shows from now on.
    static std::shared_ptr<std::vector<VariantRowStatus>> record(ModelTabViewModel& vm, ModelVariant variant) {
        auto seen = std::make_shared<std::vector<VariantRowStatus>>();
        // The view model is also the context object, so the connection ends with it. The lambda
        // holds its own share of the vector, which therefore stays valid even if the caller drops
        // the result.
        QObject::connect(&vm, &ModelTabViewModel::changed, &vm, [&vm, variant, seen] {
            auto now = vm.status(variant);
            // Only a change of kind adds an entry: downloading at 0, 0.2 and 0.5 leaves one entry,
            // while downloading, notDownloaded, downloading leaves three. That makes a brief
            // flicker visible without the noise of progress.
            if (seen->empty() || seen->back().kind != now.kind) seen->push_back(now);
        });
        return seen;
    }
    // Drops progress and message, which vary from run to run, so that a recorded sequence can be
    // compared exactly.
    static std::vector<Row> kinds(const std::vector<VariantRowStatus>& statuses) {
        std::vector<Row> out;
        for (const auto& s : statuses) out.push_back(s.kind);
        return out;
    }
};

TEST_F(ModelTabViewModelTest, DownloadShowsItsProgressAtOnceAndEndsActiveAndDownloaded) {
    auto vm = open();
    EXPECT_EQ(vm->status(k3B).kind, Row::notDownloaded);
    EXPECT_EQ(vm->rows()[0]->action(), "download");
    EXPECT_EQ(vm->rows()[1]->source(), "uploader/Qwen2.5-7B-Instruct-GGUF");
    EXPECT_THAT(vm->memoryText().toStdString(), ::testing::MatchesRegex("Your computer: [0-9]+ GB RAM"));
    std::vector<double> progress;
    // Connected before the download starts, so the samples include the zero shown at once. That is
    // why the later check asks for something above zero at the end and not merely for samples.
    QObject::connect(vm.get(), &ModelTabViewModel::changed, vm.get(), [&] {
        if (vm->status(k3B).kind == Row::downloading) progress.push_back(vm->status(k3B).progress);
    });
    // The rows stay the same objects and change in place.
    const QList<ModelTabRow*> rows = vm->rows();
    std::vector<QString> percents;
    QObject::connect(rows[0], &ModelTabRow::changed, vm.get(), [&] { percents.push_back(rows[0]->percentText()); });

    vm->performAction("qwen-3b");
    // No events have been processed since the click, so this is the tab's own answer and not the
    // manager's.
    EXPECT_EQ(vm->status(k3B), (VariantRowStatus{Row::downloading, 0, {}}));
    EXPECT_EQ(vm->rows()[0]->action(), "cancel");
    ASSERT_TRUE(until(*vm, k3B, Row::downloaded));
    EXPECT_GE(progress.size(), 3u);
    // Progress may repeat a value but must not go back, even where the tab's early zero meets the
    // first figure from the manager.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), 0.0);
    EXPECT_EQ(vm->activeVariant(), k3B);
    // Compares pointers: a rebuilt list with equal contents would fail. The connection to rows[0]
    // above depends on this too.
    EXPECT_EQ(vm->rows(), rows);
    EXPECT_GE(percents.size(), 3u);
    const ModelTabRow* row = vm->rows()[0];
    EXPECT_TRUE(row->isActive());
    EXPECT_TRUE(row->canDelete());
    EXPECT_EQ(row->action(), "");  // no "Use" with a single model
    EXPECT_TRUE(std::filesystem::exists(test::ModelHosting::installedFile(k3B)));
}

TEST_F(ModelTabViewModelTest, CancelEndsTheDownloadAndTheRowOffersDownloadAgain) {
    // The slow transfer keeps the download running long enough to be cancelled; a fast one could
    // finish before the click.
    hosting_.serveSlowly(k3B);
    auto vm = open();
    vm->download(k3B);
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && vm->downloadProgress() > 0; }, kDownloadWait));
    EXPECT_EQ(vm->status(k3B).kind, Row::downloading);
    // The same call that starts a download elsewhere cancels here: what it does follows from the
    // row's current state, not from the argument.
    vm->performAction("qwen-3b");  // "Cancel"
    ASSERT_TRUE(until(*vm, k3B, Row::notDownloaded));
    EXPECT_EQ(manager().status(), ModelStatus::notDownloaded());
    EXPECT_EQ(vm->rows()[0]->action(), "download");
    // The folder is polled, not checked once, so a partial file may disappear a little after the
    // status has changed.
    EXPECT_TRUE(test::eventually([&] { return hosting_.modelsDirEntries().empty(); }));
}

TEST_F(ModelTabViewModelTest, AFailedDownloadShowsTheMessageAndRetryClearsItAtOnce) {
    // The failure is set before the tab opens and replaced by serve() further down, so the same
    // row first fails and then succeeds on retry.
    hosting_.failWith(k3B, 404);
    auto vm = open();
    vm->download(k3B);
    ASSERT_TRUE(until(*vm, k3B, Row::failed));
    EXPECT_EQ(vm->status(k3B).message, "Server returned HTTP 404");
    EXPECT_EQ(vm->rows()[0]->action(), "retry");
    EXPECT_EQ(vm->status(k7B).kind, Row::notDownloaded);  // only the row being downloaded

    hosting_.serve(k3B);
    vm->performAction("qwen-3b");  // "Retry"
    // Checked before any event is processed: the old failure must be gone with the click, not only
    // when the manager reports the new download.
    EXPECT_EQ(vm->status(k3B).kind, Row::downloading);
    EXPECT_FALSE(vm->failedVariant());
    ASSERT_TRUE(until(*vm, k3B, Row::downloaded));

    // A failure of a download this tab did not start changes nothing.
    manager().updateStatus(ModelStatus::failed("elsewhere"));
    // The condition is never true, so this runs the event loop for the full 100 ms and gives a
    // wrong change time to arrive. The result is false by design and is ignored.
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(vm->status(k3B).kind, Row::downloaded);
    EXPECT_EQ(vm->status(k7B).kind, Row::notDownloaded);
}

// Hands what is posted to the main thread on, each post after the first a moment late, as on a
// machine whose other threads are slow to be given a turn.
class LatePostingMainThread final : public MainThread {
public:
    // The wrapped main thread is held by reference and must outlive this object.
    explicit LatePostingMainThread(MainThread& inner) : inner_(inner) {}
    void post(std::function<void()> fn) override {
        // The old value is tested, so the first post passes undelayed and each later one waits 300
        // ms. The sleep happens in the posting thread, before the function is handed on, which
        // widens the gap between two posts that belong together.
        if (posts_++ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        inner_.post(std::move(fn));
    }
    bool isMainThread() const override { return inner_.isMainThread(); }

private:
    MainThread& inner_;
    // Atomic because posts can come from several threads at once.
    std::atomic<int> posts_{0};
};

// The tab is settled only once it knows what the manager says of the files it finds on disk:
// a file that could not be loaded is never shown, even for a moment, as one ready to use.
TEST_F(ModelTabViewModelTest, TheFilesOnDiskAreShownWithWhatTheManagerSaysOfThem) {
    hosting_.installCutShort(k3B);
    LatePostingMainThread late(mainThread_);
    test::TestAppServices::Parts parts;
    parts.mainThread = &late;
    parts.scheduler = &scheduler_;
    parts.modelManager = &hosting_.manager();
    // Services are built anew so that they post through the late main thread, while scheduler and
    // manager stay those of the fixture.
    services_ = std::make_unique<test::TestAppServices>(parts);
    auto vm = open();
    EXPECT_EQ(vm->status(k3B).kind, Row::couldNotLoad);
    EXPECT_EQ(vm->rows()[0]->actionTitle(), "Download Again");
    // The tab goes first because it uses the services, then the services because they hold a
    // pointer to the local late main thread. Left to the fixture, the services would outlive it.
    vm.reset();
    services_.reset();
}

// A model file in place that is no whole model, or that the decision maker could not load: its
// row says so in the manager's words and offers the download again, which replaces the file.
TEST_F(ModelTabViewModelTest, AModelFileThatCouldNotBeLoadedIsShownSoAndDownloadedAgain) {
    hosting_.installCutShort(k3B);
    const auto file = test::ModelHosting::installedFile(k3B).string();
    const auto size = std::filesystem::file_size(hosting_.sourceFile(k3B));
    auto vm = open();
    // The expected text relies on installCutShort leaving half of the source file, rounded down: a
    // source of 1001 bytes gives "500 bytes of the 1001".
    const std::string cutShort = "The model file could not be loaded: it is cut short (it holds " +
                                 std::to_string(size / 2) + " bytes of the " + std::to_string(size) + " its weights need)";
    EXPECT_EQ(vm->status(k3B), (VariantRowStatus{Row::couldNotLoad, 0, cutShort}));
    const ModelTabRow* row = vm->rows()[0];
    EXPECT_EQ(row->status(), "failed");
    EXPECT_EQ(row->message().toStdString(), cutShort);
    EXPECT_EQ(row->action(), "retry");
    EXPECT_EQ(row->actionTitle(), "Download Again");
    // The file is on disk, yet the row offers no deletion: only the new download deals with it.
    // The variant also stays the active one.
    EXPECT_FALSE(row->canDelete());
    EXPECT_TRUE(row->isActive());
    EXPECT_EQ(vm->status(k7B).kind, Row::notDownloaded);
    // The file is in use by nobody: the other variant's download asks nothing.
    vm->download(k7B);
    EXPECT_FALSE(vm->hasPendingDownload());
    ASSERT_TRUE(until(*vm, k7B, Row::downloaded));
    // The switch to the 7B removed the damaged 3B file as well, so activating the 3B next has to
    // fetch it.
    EXPECT_EQ(hosting_.modelsDirEntries(), std::vector<std::string>{"Qwen2.5-7B-Instruct-Q4_K_M.gguf"});
    vm->activate(k3B);
    ASSERT_TRUE(until(*vm, k3B, Row::downloaded));
    EXPECT_EQ(test::readTextFile(file), test::readTextFile(hosting_.sourceFile(k3B)));

    // The decision maker finds it cannot load the file: the row says so at once.
    manager().modelCouldNotBeLoaded(file, ModelFileIdentity::of(file), "");
    // The identity passed above is that of the file now in place. With an empty reason the message
    // ends after "loaded", without the colon and detail seen in the cut-short case.
    ASSERT_TRUE(until(*vm, k3B, Row::couldNotLoad));
    EXPECT_EQ(vm->status(k3B).message, "The model file could not be loaded");
    EXPECT_FALSE(vm->offersUse(k3B));
    vm->performAction("qwen-3b");  // "Download Again"
    EXPECT_EQ(vm->status(k3B).kind, Row::downloading);
    ASSERT_TRUE(until(*vm, k3B, Row::downloaded));
    EXPECT_EQ(manager().status(), ModelStatus::downloaded(file));
    // One request for the 7B, one for the 3B when it was activated and one for "Download Again".
    EXPECT_EQ(hosting_.server().requestCount(), 3u);
}

TEST_F(ModelTabViewModelTest, DownloadingTheOtherVariantAsksFirstThenSwitchesWithoutShowingACancel) {
    hosting_.install(k3B);
    hosting_.serveSlowly(k7B);
    auto vm = open();
    ASSERT_EQ(vm->status(k3B).kind, Row::downloaded);
    EXPECT_EQ(vm->activeVariant(), k3B);

    vm->performAction("qwen-7b");
    // With a usable 3B in place the click only asks. Nothing is sent and the row does not change
    // until the question is confirmed.
    ASSERT_TRUE(vm->hasPendingDownload());
    EXPECT_EQ(vm->pendingDownload(), k7B);
    EXPECT_EQ(vm->confirmationTitle(), "Switch to Qwen 2.5 7B?");
    EXPECT_THAT(vm->confirmationMessage().toStdString(), ::testing::HasSubstr("deletes the model file of Qwen 2.5 3B"));
    EXPECT_EQ(vm->status(k7B).kind, Row::notDownloaded);
    vm->dismissDownload();
    EXPECT_FALSE(vm->hasPendingDownload());
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    // Counted after a further 100 ms of events, so a request sent late in spite of the dismissal
    // would show here.
    EXPECT_EQ(hosting_.server().requestCount(), 0u);
    EXPECT_EQ(manager().selectedVariant(), k3B);

    vm->download(k7B);
    // Recording starts after the question is raised and before it is confirmed, so it covers the
    // whole switch.
    auto seen7B = record(*vm, k7B);
    vm->confirmDownload();
    EXPECT_EQ(vm->status(k7B).kind, Row::downloading);
    EXPECT_EQ(vm->activeVariant(), k7B);
    // The manager's "not downloaded" for the switch does not read as a cancel.
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->isSettled() && vm->downloadProgress() > 0.1; }, kDownloadWait));
    EXPECT_EQ(vm->status(k7B).kind, Row::downloading);
    EXPECT_EQ(vm->status(k3B).kind, Row::notDownloaded);  // its file went with the switch: read again
    EXPECT_FALSE(std::filesystem::exists(test::ModelHosting::installedFile(k3B)));
    // A single entry means the row went to downloading and stayed there; a short return to
    // notDownloaded would have added more.
    EXPECT_EQ(kinds(*seen7B), std::vector<Row>{Row::downloading});
}

TEST_F(ModelTabViewModelTest, DeletingTheActiveModelHandsOverToTheOtherOrLeavesItToDownloadAgain) {
    hosting_.install(k3B);
    hosting_.install(k7B);
    auto vm = open();
    ASSERT_EQ(vm->downloadedVariants(), (std::vector<ModelVariant>{k3B, k7B}));
    // "use" appears only on the row that is downloaded and not active; the active row has no
    // action at all.
    EXPECT_EQ(vm->rows()[1]->action(), "use");
    EXPECT_EQ(vm->rows()[0]->action(), "");

    vm->deleteVariant("qwen-3b");
    // The handover shows at once, while the manager is checked only after settling because it
    // follows later.
    EXPECT_EQ(vm->activeVariant(), k7B);
    EXPECT_EQ(vm->status(k3B).kind, Row::notDownloaded);
    ASSERT_TRUE(settle(*vm));
    EXPECT_EQ(manager().selectedVariant(), k7B);
    EXPECT_EQ(manager().status(), ModelStatus::downloaded(test::ModelHosting::installedFile(k7B).string()));
    EXPECT_EQ(hosting_.modelsDirEntries(), std::vector<std::string>{"Qwen2.5-7B-Instruct-Q4_K_M.gguf"});
    EXPECT_EQ(vm->rows()[1]->action(), "");

    // No other model: the row offers the download at once and the manager knows the file is gone.
    vm->deleteModel(k7B);
    EXPECT_EQ(vm->status(k7B).kind, Row::notDownloaded);
    EXPECT_EQ(vm->activeVariant(), k7B);
    ASSERT_TRUE(settle(*vm));
    EXPECT_EQ(manager().status(), ModelStatus::notDownloaded());
    EXPECT_TRUE(hosting_.modelsDirEntries().empty());
    vm->performAction("qwen-7b");
    ASSERT_TRUE(until(*vm, k7B, Row::downloaded));
    // Handing over to the installed 7B fetched nothing; the one request is the download asked for
    // at the end.
    EXPECT_EQ(hosting_.server().requestCount(), 1u);
}

TEST_F(ModelTabViewModelTest, DeletingANonActiveModelTellsTheManagerNothingAndNeverRemovesAFileOutsideTheModelsFolder) {
    hosting_.install(k3B);
    hosting_.install(k7B);
    auto vm = open();
    vm->deleteModel(k7B);
    ASSERT_TRUE(settle(*vm));
    EXPECT_EQ(vm->activeVariant(), k3B);
    EXPECT_EQ(manager().status().kind(), ModelStatus::Kind::downloaded);
    EXPECT_EQ(hosting_.modelsDirEntries(), std::vector<std::string>{"qwen2.5-3b-instruct-q4_k_m.gguf"});

    // A link under the model's name that leads elsewhere: the file it points at stays.
    test::TempDir elsewhere("elsewhere");
    const auto precious = elsewhere / "precious.gguf";
    test::writeTextFile(precious, "GGUF not ours");
    // The link stands where the model file would be and is opened through to its target, so the
    // tab counts the variant as downloaded and accepts the deletion.
    std::filesystem::create_symlink(precious, test::ModelHosting::installedFile(k7B));
    auto reopened = open();
    ASSERT_TRUE(reopened->isDownloaded(k7B));
    reopened->deleteModel(k7B);
    ASSERT_TRUE(settle(*reopened));
    EXPECT_EQ(test::readTextFile(precious), "GGUF not ours");
}

TEST_F(ModelTabViewModelTest, UseSelectsTheVariantAndFetchesItsFileWhenItHasGone) {
    hosting_.install(k3B);
    hosting_.install(k7B);
    auto vm = open();
    vm->performAction("qwen-7b");  // "Use"
    EXPECT_EQ(vm->activeVariant(), k7B);
    ASSERT_TRUE(settle(*vm));
    EXPECT_EQ(manager().selectedVariant(), k7B);
    // The manager keeps one model: the switch took the 3B's file, and the tab has read it again.
    EXPECT_EQ(vm->downloadedVariants(), std::vector<ModelVariant>{k7B});
    // The choice is stored as well, under the key that a newly opened tab starts from.
    EXPECT_EQ(Defaults::shared().stringValue("selectedModelVariant"), "qwen-7b");

    hosting_.install(k3B);
    auto reopened = open();
    ASSERT_EQ(reopened->downloadedVariants().size(), 2u);
    // Removed after the tab has read the folder, so the tab still believes the file is there.
    // Activating it then has to turn into a download instead of ending as downloaded.
    std::filesystem::remove(test::ModelHosting::installedFile(k3B));
    reopened->activate(k3B);
    ASSERT_TRUE(test::processEventsUntil([&] { return reopened->isSettled() && reopened->status(k3B).kind == Row::downloading; }));
    ASSERT_TRUE(until(*reopened, k3B, Row::downloaded));
    EXPECT_EQ(reopened->activeVariant(), k3B);
}

TEST_F(ModelTabViewModelTest, OpeningShowsTheSavedVariantAndADownloadStartedElsewhereOnlyOnceAsked) {
    Defaults::shared().setString("selectedModelVariant", "qwen-7b");
    hosting_.install(k7B);
    {
        auto vm = open();
        EXPECT_EQ(vm->activeVariant(), k7B);
        EXPECT_EQ(vm->status(k7B).kind, Row::downloaded);
        EXPECT_TRUE(vm->rows()[1]->isActive());
        EXPECT_EQ(vm->status(k3B).kind, Row::notDownloaded);
        EXPECT_EQ(vm->rows()[0]->action(), "download");
        EXPECT_EQ(vm->rows()[1]->action(), "");
    }
    // The manager is made to look at the disk again after the removal, so that the download below
    // starts from a missing file.
    std::filesystem::remove(test::ModelHosting::installedFile(k7B));
    manager().validatedStatus();
    hosting_.serveSlowly(k7B);
    manager().downloadModel();
    test::LogCapture log;
    auto vm = open();
    test::processEventsUntil([&] { return false; }, std::chrono::milliseconds(200));
    // The manager is already downloading, but this tab did not ask for it, so the row still offers
    // the download.
    EXPECT_EQ(vm->status(k7B).kind, Row::notDownloaded);
    // Asking now joins the running transfer: the manager logs that one is in progress, and the row
    // takes over its progress.
    vm->download(k7B);
    ASSERT_TRUE(settle(*vm));
    EXPECT_TRUE(log.contains("[Vellumtide Model] Download already in progress"));
    EXPECT_EQ(vm->status(k7B).kind, Row::downloading);
    ASSERT_TRUE(test::processEventsUntil([&] { return vm->status(k7B).progress > 0; }, kDownloadWait));
}

// Cutting off instead of rounding keeps "100%" for a finished download: 0.999 is 99.9 percent and
// shows as 99.
TEST(ModelTabPercentText, TruncatesToAWholeNumber) {
    EXPECT_EQ(ModelTabViewModel::percentText(0.427), "42%");
    EXPECT_EQ(ModelTabViewModel::percentText(1.0), "100%");
    EXPECT_EQ(ModelTabViewModel::percentText(0.0), "0%");
    EXPECT_EQ(ModelTabViewModel::percentText(0.999), "99%");
}

}  // namespace
}  // namespace vt
