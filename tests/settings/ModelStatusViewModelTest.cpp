/*
 * Checks what a view model shows of the status reported by a shared model manager. The fixture
 * supplies the manager, the hosting server behind it and the Qt main thread. Reports reach a view
 * model only while events are processed, so the tests act first and then run the loop until an
 * expected state appears. Recorded sequences let them check the order and number of reports as
 * well as the last one.
 */
#include "settings/ModelStatusViewModel.h"

#include "platform/Defaults.h"
#include "settings/ModelHosting.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vt {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModelStatus, outside the unnamed one.
void PrintTo(const ModelStatus& status, std::ostream* out) { *out << status.description(); }

namespace {

using Kind = ModelStatus::Kind;

class ModelStatusViewModelTest : public ::testing::Test, public test::ModelServices {
protected:
    // Every status the view model shows from now on.
    static std::shared_ptr<std::vector<ModelStatus>> record(ModelStatusViewModel& vm) {
        // Shared between the test and the connection, so the list lives as long as either needs
        // it. With vm as context object the connection ends when vm is destroyed, which keeps the
        // captured reference valid.
        auto seen = std::make_shared<std::vector<ModelStatus>>();
        QObject::connect(&vm, &ModelStatusViewModel::statusChanged, &vm, [&vm, seen] { seen->push_back(vm.status()); });
        return seen;
    }
};

TEST_F(ModelStatusViewModelTest, ShowsNothingUntilTheFirstReportThenTheManagersStatusAndVariant) {
    // The choice and the file are in place before services() first creates the manager; the
    // fixture has just removed both.
    Defaults::shared().setString("selectedModelVariant", "qwen-7b");
    hosting_.install(ModelVariant::qwen7B);
    ModelStatusViewModel vm(services());
    // No event has been processed yet, so the defaults show although the 7B model is chosen and
    // installed.
    EXPECT_EQ(vm.statusKind(), ModelStatusViewModel::StatusKind::NotDownloaded);
    EXPECT_EQ(vm.selectedVariant(), "qwen-3b");

    ASSERT_TRUE(test::processEventsUntil([&] { return vm.isDownloaded(); }));
    EXPECT_EQ(vm.modelPath().toStdString(), test::ModelHosting::installedFile(ModelVariant::qwen7B).string());
    EXPECT_EQ(vm.selectedVariant(), "qwen-7b");
    EXPECT_EQ(vm.selectedVariantName(), "Qwen 2.5 7B");
}

TEST_F(ModelStatusViewModelTest, OnlyTheOtherVariantsFileOnDiskIsNotDownloaded) {
    // No choice is stored, so the selection falls to 3B, whose file is absent.
    hosting_.install(ModelVariant::qwen7B);
    ModelStatusViewModel vm(services());
    auto seen = record(vm);
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen->empty(); }));
    EXPECT_EQ(seen->front(), ModelStatus::notDownloaded());
    EXPECT_EQ(vm.selectedVariant(), "qwen-3b");
}

TEST_F(ModelStatusViewModelTest, FollowsADownloadStartedElsewhereStepByStepAndKeepsTheVariantItFirstRead) {
    ModelStatusViewModel first(services());
    ModelStatusViewModel second(services());
    auto seenFirst = record(first);
    auto seenSecond = record(second);
    // Waiting for both first reports fixes the indexes below: entry 0 is the initial status, entry
    // 1 the start of the download.
    ASSERT_TRUE(test::processEventsUntil([&] { return seenFirst->size() == 1 && seenSecond->size() == 1; }));

    services().modelManager().downloadModel();
    ASSERT_TRUE(test::processEventsUntil([&] { return first.isDownloaded() && second.isDownloaded(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*seenFirst, *seenSecond);  // two registrations, every report in each
    // At least the initial status, the start at 0.0, one further progress step and the final
    // status.
    ASSERT_GE(seenFirst->size(), 4u);
    EXPECT_EQ((*seenFirst)[1], ModelStatus::downloading(0.0));
    // The bound leaves out the last entry, which is the finished download: with 5 entries, 2 and 3
    // are checked. Progress has to grow strictly, so a repeated value fails.
    for (std::size_t i = 2; i + 1 < seenFirst->size(); ++i) {
        EXPECT_EQ((*seenFirst)[i].kind(), Kind::downloading);
        EXPECT_GT((*seenFirst)[i].progress(), (*seenFirst)[i - 1].progress());
    }
    EXPECT_EQ(first.modelPath().toStdString(), test::ModelHosting::installedFile(ModelVariant::qwen3B).string());

    // The selection changes elsewhere: the status follows, the variant read at the start stays.
    services().modelManager().selectVariant(ModelVariant::qwen7B);
    ASSERT_TRUE(test::processEventsUntil([&] { return first.statusKind() == ModelStatusViewModel::StatusKind::NotDownloaded; }));
    EXPECT_EQ(first.selectedVariant(), "qwen-3b");
}

TEST_F(ModelStatusViewModelTest, EveryReportIsShownRepeatsIncludedAndFailuresCarryTheirMessage) {
    ModelStatusViewModel vm(services());
    auto seen = record(vm);
    ASSERT_TRUE(test::processEventsUntil([&] { return seen->size() == 1; }));
    services().modelManager().updateStatus(ModelStatus::failed("Disk full"));
    services().modelManager().updateStatus(ModelStatus::failed("Disk full"));
    // The initial report plus two equal failures make 3; if equal statuses were merged, the count
    // would stop at 2.
    ASSERT_TRUE(test::processEventsUntil([&] { return seen->size() == 3; }));
    EXPECT_EQ(vm.failureMessage(), "Disk full");
    EXPECT_EQ(vm.statusKind(), ModelStatusViewModel::StatusKind::Failed);
}

TEST_F(ModelStatusViewModelTest, RestartingDropsWhatTheOldObservationHadNotShownYet) {
    ModelStatusViewModel vm(services());
    auto seen = record(vm);
    // No event has run since vm was made, so its first observation has shown nothing yet.
    services().modelManager().updateStatus(ModelStatus::downloading(0.5));
    vm.startObserving();  // before the first observation's reports reach the main thread
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen->empty(); }));
    // The condition never holds, so this processes events for the full 200 ms and gives leftover
    // reports time to appear.
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    // One entry only: neither the initial status nor a second 0.5 from the first observation may
    // come through.
    EXPECT_EQ(*seen, std::vector<ModelStatus>{ModelStatus::downloading(0.5)});
    EXPECT_DOUBLE_EQ(vm.progress(), 0.5);
}

}  // namespace
}  // namespace vt
