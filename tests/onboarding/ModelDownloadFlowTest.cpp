/*
 * Drives the wizard's download screen against a real model manager that fetches small generated
 * files from a local HTTPS server. A test sets up its routes, calls show(), presses the screen's
 * controls and processes events until the manager's status reaches the screen. Server pauses hold
 * a download halfway so that states in between can be checked. The harness clock decides when the
 * wizard moves on, so that delay takes no real time. Certificate trust and hosting settings come
 * from environment variables, which must be in place before the manager is made.
 */
#include "WizardHarness.h"

#include "fixtures/GgufFile.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"
#include "onboarding/ModelDownloadController.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace vt {
namespace {

using test::WizardHarness;
using Step = OnboardingStep;
using Kind = ModelStatus::Kind;

// The paths must match what the manager requests after the base URL. The owner in the 7B path,
// "uploader", is the one the fixture writes to info.json.
const std::string k3BPath = "/Qwen/Qwen2.5-3B-Instruct-GGUF/resolve/main/qwen2.5-3b-instruct-q4_k_m.gguf";
const std::string k7BPath = "/uploader/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf";

// Retry waits of the model manager pass at once.
class InstantSleeper final : public Sleeper {
public:
    // Time stands still, so nothing measured with this clock ever grows.
    double now() override { return 0; }
    // Answers at once: true as if the full wait had passed, false if a stop was requested, so a
    // cancel between retries is still noticed.
    bool sleep(double, std::stop_token stop) override { return !stop.stop_requested(); }
};

// The download screen over a real model manager that downloads from a local HTTPS server.
struct DownloadFlow {
    // Members are built in this order, and it matters: the directory holds the certificates and
    // info.json, the server needs the CA, and the sleeper must outlive the manager that points to
    // it.
    test::TempDir dir{"download"};
    test::TestCA ca = test::TestCA::make(dir / "ca");
    // OpenSSL reads its trusted certificates from the file named here, which makes the local
    // server's certificate acceptable.
    test::ScopedEnv trust{"SSL_CERT_FILE", ca.caCert.string()};
    test::ScopedEnv info{"VELLUMTIDE_INFO_FILE", (dir / "info.json").string()};
    test::HttpsServer server{ca};
    InstantSleeper sleeper;
    std::unique_ptr<ModelDownloadManager> models;
    std::unique_ptr<WizardHarness> harness;
    std::unique_ptr<OnboardingCoordinator> coordinator;
    std::unique_ptr<ModelDownloadController> screen;
    std::atomic<int> requests{0};

    DownloadFlow() {
        // Written in the constructor's body because the base URL is known only once the server
        // member exists.
        test::writeTextFile(dir / "info.json",
                            nlohmann::json{{"ModelHostingBaseURL", server.baseURL() + "/"},
                                           {"ModelQwen7BOwner", "uploader"},
                                           {"SupportEmailAddress", "help@vellumtide.test"}}
                                .dump());
        // The container and the defaults are shared between tests. A model file or saved choice
        // left by an earlier test would change what the screen starts with.
        std::filesystem::remove_all(*sharedContainerDirectory() / "models");
        Defaults::shared().remove("selectedModelVariant");
        ModelDownloadManager::Options options;
        options.sleeper = &sleeper;
        options.stallSeconds = 3;
        models = std::make_unique<ModelDownloadManager>(options);
        WizardHarness::Parts parts;
        parts.models = models.get();
        harness = std::make_unique<WizardHarness>(parts);
        coordinator = harness->makeCoordinator();
        // Only walks to the step. The screen is made later by show(), so a test can add its routes
        // first.
        WizardHarness::walkTo(*coordinator, Step::modelDownload);
    }
    // Users go before what they use: the screen before its coordinator, the harness before the
    // manager it was given. The server stops last, when no manager is left to download from it.
    ~DownloadFlow() {
        screen.reset();
        coordinator.reset();
        harness.reset();
        models.reset();
        server.stop();
    }

    // A model file of `size` bytes served at `path`, sent in two halves with a pause between.
    void serveModel(const std::string& path, std::size_t size, std::chrono::milliseconds pause) {
        const auto file = dir / (std::to_string(size) + ".gguf");
        test::writeTextFile(file, test::wholeGgufBytes(size));
        // The handler runs long after this function has returned, so the path, size and pause are
        // captured by value.
        server.route("GET", path, [this, file, size, pause](const test::HttpsRequest& request) {
            ++requests;
            test::HttpsResponse response = test::HttpsServer::fileResponse(request, file);
            // For 1 << 20 bytes the first 524288 are sent, then the pause begins with the progress
            // at about a half.
            response.pauseAfterBytes = size / 2;
            response.pauseFor = pause;
            return response;
        });
    }
    void show() { screen = harness->show<ModelDownloadController>(*coordinator); }
    bool until(const std::function<bool()>& done) { return test::processUntil(done, std::chrono::seconds(30)); }
};

TEST(ModelDownloadFlow, DownloadShowsPreparingThenProgressThenAdvancesOnceWhenReady) {
    DownloadFlow f;
    // The pause of 1.5 seconds leaves time to see a progress above 0 before the download
    // completes.
    f.serveModel(k7BPath, 1 << 20, std::chrono::milliseconds(1500));
    f.show();
    ASSERT_TRUE(f.until([&] { return f.screen->showCards(); }));
    f.screen->selectVariant("qwen-7b");
    // No events are processed between this call and the three checks below, so they see what the
    // press alone has changed.
    f.screen->download();
    // At once, before the manager answers.
    EXPECT_FALSE(f.screen->showCards());
    EXPECT_EQ(f.screen->statusArea(), "preparing");
    EXPECT_EQ(f.screen->button(), "none");

    ASSERT_TRUE(f.until([&] { return f.screen->statusKind() == "downloading" && f.screen->progress() > 0; }));
    EXPECT_EQ(f.screen->title(), "Downloading AI Model");
    EXPECT_EQ(f.screen->button(), "continue");
    EXPECT_EQ(f.models->selectedVariant(), ModelVariant::qwen7B);
    EXPECT_EQ(ModelDownloadManager::savedVariant(), ModelVariant::qwen7B);

    ASSERT_TRUE(f.until([&] { return f.screen->statusKind() == "downloaded"; }));
    EXPECT_EQ(f.screen->title(), "AI Model Ready");
    EXPECT_EQ(f.coordinator->currentStep(), Step::modelDownload);
    f.harness->clock().advance(ModelDownloadController::kAdvanceDelay);
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    // A second advance would leave the account step, so more time on the clock shows that the
    // screen moves on just once.
    f.harness->clock().advance(5);
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
    EXPECT_TRUE(ModelDownloadManager::modelPath(ModelVariant::qwen7B));
}

TEST(ModelDownloadFlow, ACancelFromTheModelTabOffersTheCardsAgain) {
    DownloadFlow f;
    // The long pause keeps the download unfinished until the cancel. No variant is selected, so
    // the route is the one for the default, the 3B.
    f.serveModel(k3BPath, 1 << 20, std::chrono::seconds(30));
    f.show();
    ASSERT_TRUE(f.until([&] { return f.screen->showCards(); }));
    f.screen->download();
    ASSERT_TRUE(f.until([&] { return f.screen->statusKind() == "downloading"; }));
    EXPECT_FALSE(f.screen->showCards());

    f.models->cancelDownload();  // as the Model tab does
    ASSERT_TRUE(f.until([&] { return f.screen->showCards(); }));
    // The flag has to be dropped with the cancel: while it is set, a notDownloaded status reads as
    // a download about to start and the cards stay hidden.
    EXPECT_FALSE(f.screen->userStartedDownload());
    EXPECT_EQ(f.screen->button(), "download");
    EXPECT_EQ(f.coordinator->currentStep(), Step::modelDownload);
}

TEST(ModelDownloadFlow, TheSelectionsOwnNotDownloadedKeepsPreparing) {
    DownloadFlow f;
    f.serveModel(k7BPath, 1 << 20, std::chrono::seconds(30));
    f.show();
    ASSERT_TRUE(f.until([&] { return f.screen->showCards(); }));
    f.screen->selectVariant("qwen-7b");
    std::vector<std::string> seen;  // (status, cards shown) after each change
    QObject::connect(f.screen.get(), &ModelDownloadController::stateChanged, [&] {
        seen.push_back(f.screen->statusKind().toStdString() + (f.screen->showCards() ? "+cards" : ""));
    });
    // Subscribed before the press, so the stream holds the current status first and then the one
    // published by the switch of variant.
    auto stream = f.models->statusStream();
    f.screen->download();
    ASSERT_TRUE(f.until([&] { return f.screen->statusKind() == "downloading"; }));
    // The switch to the 7B variant published notDownloaded before the download began.
    EXPECT_EQ(stream->tryPop(), ModelStatus::notDownloaded());
    EXPECT_EQ(stream->tryPop(), ModelStatus::notDownloaded());
    // The press, the switch's own status (and the subscription's first value): all of them
    // "Preparing download…", never the cards, until the download runs.
    const auto firstDownloading = std::find(seen.begin(), seen.end(), "downloading");
    ASSERT_NE(firstDownloading, seen.end());
    // At least two changes must come before the download, for example notDownloaded,
    // notDownloaded, downloading, where the distance is 2.
    EXPECT_GE(firstDownloading - seen.begin(), 2);
    // If the cards had shown even once, the entry would read "notDownloaded+cards" and fail the
    // comparison.
    for (auto it = seen.begin(); it != firstDownloading; ++it) EXPECT_EQ(*it, "notDownloaded");
    EXPECT_EQ(f.screen->statusArea(), "progress");
}

TEST(ModelDownloadFlow, AFailureOffersRetryWhichDownloadsTheSameVariantAgain) {
    DownloadFlow f;
    // The flag and the counter are atomic because the server's handler uses them while the test
    // does.
    std::atomic<bool> broken{true};
    const auto file = f.dir / "model.gguf";
    test::writeTextFile(file, test::wholeGgufBytes(64 << 10));
    std::atomic<int> hits{0};
    f.server.route("GET", k7BPath, [&](const test::HttpsRequest& request) {
        ++hits;
        if (broken) return test::HttpsResponse::text(404, "not here");
        return test::HttpsServer::fileResponse(request, file);
    });
    f.show();
    ASSERT_TRUE(f.until([&] { return f.screen->showCards(); }));
    f.screen->selectVariant("qwen-7b");
    f.screen->download();
    // The sleeper lets the manager's retry waits pass at once, so the failure shows without real
    // delays.
    ASSERT_TRUE(f.until([&] { return f.screen->statusKind() == "failed"; }));
    EXPECT_EQ(f.screen->button(), "retry");
    EXPECT_FALSE(f.screen->failureMessage().isEmpty());
    EXPECT_EQ(f.screen->supportLine(), "If this keeps happening, contact help@vellumtide.test");
    EXPECT_FALSE(f.screen->showCards());

    broken = false;
    // The count is taken here because the manager may have asked more than once before giving up;
    // only requests beyond it belong to the retry.
    const int before = hits;
    f.screen->retry();
    ASSERT_TRUE(f.until([&] { return f.screen->statusKind() == "downloaded"; }));
    EXPECT_GT(hits, before);
    // The variant wasn't selected again before the retry, so a 7B file shows that the earlier
    // choice was kept.
    EXPECT_TRUE(ModelDownloadManager::modelPath(ModelVariant::qwen7B));
    f.harness->clock().advance(ModelDownloadController::kAdvanceDelay);
    EXPECT_EQ(f.coordinator->currentStep(), Step::accountConnection);
}

}  // namespace
}  // namespace vt
