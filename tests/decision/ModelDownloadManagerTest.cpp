/*
 * Drives a ModelDownloadManager against a local HttpsServer and judges it by its status stream,
 * its log, the requests the server recorded and the names left in the models folder. The fixture
 * points environment variables at a temporary certificate authority and info file, clears what
 * earlier tests left, and serves one generated file per variant. The manager is built at the first
 * manager() call, so a setting or file that it must find at start has to be there before that;
 * resetting manager_ and calling manager() again stands for a restart. Retry waits go to
 * RecordingSleeper, so the tests can check their lengths without living through them.
 */
#include "decision/ModelDownloadManager.h"

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"

#include "ModelFiles.h"
#include "fixtures/GgufFile.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vt {

// GoogleTest finds this by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it has to stand directly in vt. Failed comparisons then print the
// description instead of the object's bytes.
void PrintTo(const ModelStatus& status, std::ostream* out) { *out << status.description(); }

namespace {

using ::testing::HasSubstr;
using Kind = ModelStatus::Kind;

// The server's routes for the two variants. ModelVariantTest ties this one to the public download
// address, while the fixture swaps the host for the local server through ModelHostingBaseURL.
const std::string k3BPath = "/Qwen/Qwen2.5-3B-Instruct-GGUF/resolve/main/qwen2.5-3b-instruct-q4_k_m.gguf";
// The first segment has to match the ModelQwen7BOwner that writeInfo() stores; change one without
// the other and requests for the 7B file miss this route.
const std::string k7BPath = "/uploader/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf";

// Records the retry waits; they pass at once unless held, then last until stop.
class RecordingSleeper final : public Sleeper {
public:
    // Time stands still for whoever asks this clock; what the tests look at is the lengths handed
    // to sleep().
    double now() override { return 0; }
    // Returns true when the wait counts as having passed and false when a stop cut it short. The
    // length is recorded before either path is taken, so a held wait shows up in delays() while it
    // is still going on.
    bool sleep(double seconds, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        delays_.push_back(seconds);
        cv_.notify_all();
        if (!hold_) return !stop.stop_requested();
        // The predicate is constantly false, so the notifications sent for new delays do not end
        // this wait; a stop request does. While it waits, the lock is released and the test can
        // read the delays.
        cv_.wait(lock, stop, [] { return false; });
        return false;
    }
    // Works on waits that begin afterwards, since sleep() looks at the flag once per wait. Call it
    // before the download starts, or the first retry may already have slipped through.
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    // Hands out a copy made under the lock, because the download may append a delay while the test
    // is comparing.
    std::vector<double> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    // Waits up to 20 seconds for at least n recorded waits and returns false if they do not come.
    // The count runs from construction, so earlier waits are included. With hold() set, true also
    // means that the sleeper already sits in its held wait: it gives up the mutex there, not
    // between recording and waiting.
    bool waitForSleeps(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return delays_.size() >= n; });
    }

private:
    // Mutable so that the const delays() can lock it.
    mutable std::mutex mutex_;
    // The wait that takes a stop token exists for condition_variable_any, not for
    // std::condition_variable. One variable serves both sides: the test waiting for a delay to be
    // recorded and the held sleep waiting for its stop.
    std::condition_variable_any cv_;
    std::vector<double> delays_;
    bool hold_ = false;
};

// A whole model file as far as the manager can tell (a GGUF file with its weights).
std::string modelBytes(std::size_t size, unsigned seed = 1) { return test::wholeGgufBytes(size, seed); }

// Gives a test its own temporary folder, certificate authority, server and sleeper, while the
// models folder and the defaults belong to the process and have to be cleaned by hand. Helpers
// that touch just the shared folder or a stream are static; the others work on the members.
class ModelDownloadManagerTest : public ::testing::Test {
protected:
    // SSL_CERT_FILE names the test authority's certificate, which is how the TLS client comes to
    // accept the server's. Both variables are set in the initialiser list, before manager() can be
    // called. The info file is written in the body because it holds the server's address, which is
    // known once the server exists.
    ModelDownloadManagerTest()
        : ca_(test::TestCA::make(dir_ / "ca")),
          certEnv_("SSL_CERT_FILE", ca_.caCert.string()),
          infoEnv_("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string()),
          server_(std::make_unique<test::HttpsServer>(ca_)) {
        writeInfo({});
        // Tests of one process share their home: start each from nothing.
        std::filesystem::remove_all(modelsDir());
        // Without this, the variant chosen by an earlier test would still be stored, and the first
        // start would not have to choose one itself.
        Defaults::shared().remove("selectedModelVariant");
        model3B_ = dir_ / "3b.gguf";
        model7B_ = dir_ / "7b.gguf";
        // The two files differ in size and seed, so one saved under the other's name fails the
        // comparison of contents. Both are larger than the 1 MiB after which several tests cut or
        // pause an answer, so such an answer is truly incomplete.
        test::writeTextFile(model3B_, modelBytes(3 << 20, 3));
        test::writeTextFile(model7B_, modelBytes(2 << 20, 7));
        server_->serveFile(k3BPath, model3B_);
        server_->serveFile(k7BPath, model7B_);
    }
    // The manager goes first, so that a transfer still running is ended by its owner and does not
    // meet a server that is shutting down, which would look like a broken connection worth
    // retrying.
    ~ModelDownloadManagerTest() override {
        manager_.reset();
        server_->stop();
    }

    // Writes the whole file anew: the two basic keys, then `extra`, whose entries replace those of
    // the same name. A later call therefore drops extras of an earlier one; writing with an empty
    // object is how a loop gets rid of the previous round's checksum.
    void writeInfo(const nlohmann::json& extra) {
        nlohmann::json info = {{"ModelHostingBaseURL", server_ ? server_->baseURL() + "/" : ""},
                               {"ModelQwen7BOwner", "uploader"}};
        // writeInfo({}) passes a JSON null, on which update() would throw; hence the check for an
        // object.
        if (extra.is_object()) info.update(extra);
        test::writeTextFile(dir_ / "info.json", info.dump());
    }

    // Builds the manager on first use and again after manager_.reset(). The options are read at
    // that moment, so maximumFileBytes_ has to be set earlier; changing it later has no effect on
    // a manager that already exists. The sleeper is handed over by address and keeps its recorded
    // delays across such restarts.
    ModelDownloadManager& manager() {
        if (!manager_) {
            ModelDownloadManager::Options options;
            options.sleeper = &sleeper_;
            // Short enough for the stall test, long enough that a loaded machine's pauses
            // between chunks on loopback never count as one.
            options.stallSeconds = 3;
            options.maximumFileBytes = maximumFileBytes_;
            manager_ = std::make_unique<ModelDownloadManager>(options);
        }
        return *manager_;
    }

    static std::filesystem::path modelsDir() { return *sharedContainerDirectory() / "models"; }

    // Statuses until one of the final kinds arrives.
    static std::vector<ModelStatus> until(Channel<ModelStatus>& stream, std::initializer_list<Kind> final,
                                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
        // Takes statuses off the stream and returns them in order, the final one last; what comes
        // after it stays in the stream for the next call. A new stream begins with the current
        // status, so a test that starts from a final kind must take that one off first, or this
        // returns at once with old news.
        std::vector<ModelStatus> seen;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto s = stream.popFor(std::chrono::milliseconds(100));
            // Nothing within 100 ms just means no news yet; the short wait lets the loop look at
            // its deadline regularly.
            if (!s) continue;
            seen.push_back(*s);
            if (std::find(final.begin(), final.end(), s->kind()) != final.end()) return seen;
        }
        // A non-fatal failure: the caller still gets what was seen, and its own expectations add
        // to the report.
        ADD_FAILURE() << "no final status; last " << (seen.empty() ? "none" : seen.back().description());
        return seen;
    }

    // validatedStatus() gives `expected`, which `stream` is sent when `published`, and logs
    // `logged` (a line of the manager's; empty: nothing). Once: a second check keeps the status
    // as it is, and neither reads the file again nor tells anything.
    void expectValidatedOnce(Channel<ModelStatus>& stream, const ModelStatus& expected, bool published,
                             const std::string& logged) {
        // Captures from before the check, so that a line logged by the check itself is seen. The
        // caller must already have taken the stream's opening status, or that would be mistaken
        // for the published one.
        test::LogCapture log;
        EXPECT_EQ(manager().validatedStatus(), expected);
        if (published) {
            EXPECT_EQ(stream.popFor(std::chrono::seconds(1)), expected);
        }
        // The expected status has been taken by now, so this catches one that was sent twice or
        // one that should not have been sent at all.
        EXPECT_FALSE(stream.popFor(std::chrono::milliseconds(50)));
        if (logged.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.joined();
        } else {
            EXPECT_THAT(log.joined(), HasSubstr("[Vellumtide Model] " + logged));
        }
        // A fresh capture, since the first one already holds the line that the first check logged.
        // An unchanged file must leave this one empty.
        test::LogCapture later;
        EXPECT_EQ(manager().validatedStatus(), expected);
        EXPECT_FALSE(stream.popFor(std::chrono::milliseconds(50)));
        EXPECT_TRUE(later.lines().empty()) << later.joined();
    }

    // Lists partial files as well as finished ones, so an empty result shows that a failed or
    // cancelled download cleaned up. A folder that does not exist also gives an empty list,
    // because the error goes to `ec` instead of being thrown. Sorted, as directory order is
    // unspecified.
    static std::vector<std::string> modelsDirEntries() {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(modelsDir(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these members matters. dir_ comes first because the authority's files and
    // info.json are written under it, and the server needs ca_. Members are destroyed in reverse,
    // so manager_, being last, goes before sleeper_, whose address it was given.
    test::TempDir dir_;
    test::TestCA ca_;
    test::ScopedEnv certEnv_;
    test::ScopedEnv infoEnv_;
    std::unique_ptr<test::HttpsServer> server_;
    std::filesystem::path model3B_, model7B_;
    RecordingSleeper sleeper_;
    std::optional<std::uint64_t> maximumFileBytes_;
    std::unique_ptr<ModelDownloadManager> manager_;
};

TEST(ModelVariantTest, CasesCarryTheirFixedValues) {
    const ModelVariant small = ModelVariant::qwen3B, large = ModelVariant::qwen7B;
    EXPECT_EQ(small.rawValue(), "qwen-3b");
    EXPECT_EQ(large.rawValue(), "qwen-7b");
    EXPECT_EQ(small.fileName(), "qwen2.5-3b-instruct-q4_k_m.gguf");
    EXPECT_EQ(large.fileName(), "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(small.displayName(), "Qwen 2.5 3B");
    EXPECT_EQ(large.displayName(), "Qwen 2.5 7B");
    EXPECT_EQ(small.subtitle(), "Recommended");
    EXPECT_EQ(large.downloadSizeText(), "~4.7 GB");
    EXPECT_EQ(ModelVariant::fromRawValue("qwen-7b"), large);
    // The lookup is exact, including case. An unknown value gives nullopt, which lets the manager
    // treat a stored value it does not know as none.
    EXPECT_EQ(ModelVariant::fromRawValue("Qwen-7B"), std::nullopt);
    EXPECT_EQ(small.downloadURL(), "https://huggingface.co" + k3BPath);
    // The limits are binary gigabytes: 3 × 2^30 is 3221225472 bytes. The ull suffix is needed, as
    // the shifted value does not fit into a 32-bit int.
    EXPECT_EQ(small.maximumFileBytes(), 3ull << 30);
    EXPECT_EQ(large.maximumFileBytes(), 6ull << 30);
}

TEST(ModelStatusTest, EqualOnlyForTheSameCaseAndPayload) {
    EXPECT_EQ(ModelStatus::downloading(0.5), ModelStatus::downloading(0.5));
    EXPECT_NE(ModelStatus::downloading(0.5), ModelStatus::downloading(0.25));
    // The same text in two different cases: comparing payloads alone would call these equal.
    EXPECT_NE(ModelStatus::downloaded("/a"), ModelStatus::failed("/a"));
    EXPECT_EQ(ModelStatus::notDownloaded(), ModelStatus::notDownloaded());
}

TEST(ModelMemoryTest, WholeGigabytesAndRoundedOnes) {
    // 17179869184 is 16 × 2^30. The next line takes 18.4 × 2^30 bytes and expects 18, so the
    // amount is rounded to whole binary gigabytes.
    EXPECT_EQ(ModelDownloadManager::physicalMemoryDescription(17179869184ull), "16 GB");
    EXPECT_EQ(ModelDownloadManager::physicalMemoryDescription(static_cast<std::uint64_t>(18.4 * 1073741824.0)), "18 GB");
    // Without an argument the result depends on the machine running the test, so just its unit can
    // be checked.
    EXPECT_THAT(ModelDownloadManager::physicalMemoryDescription(), ::testing::EndsWith(" GB"));
}

TEST_F(ModelDownloadManagerTest, FirstStartSelectsAndStores3B) {
    EXPECT_EQ(manager().selectedVariant(), ModelVariant::qwen3B);
    // The choice has to be written down as well as returned: the constructor removed the key, so
    // this value can have come from nowhere but the manager.
    EXPECT_EQ(Defaults::shared().stringValue("selectedModelVariant"), "qwen-3b");
    EXPECT_EQ(manager().status(), ModelStatus::notDownloaded());
}

TEST_F(ModelDownloadManagerTest, UnknownStoredValueCountsAsNothingAndAPresentFileIsDownloaded) {
    // Set before the first manager() call, because the stored variant and the folder are examined
    // when the manager starts. The fallback to 3B must also overwrite the unknown value.
    Defaults::shared().setString("selectedModelVariant", "qwen-13b");
    std::filesystem::create_directories(modelsDir());
    std::filesystem::copy_file(model3B_, modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf");
    // A partial file from an earlier run, its name made of the model's name and a suffix. The
    // start must remove it and keep the finished file beside it, which has the same beginning.
    test::writeTextFile(modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf.part-3", "left behind");
    EXPECT_EQ(manager().selectedVariant(), ModelVariant::qwen3B);
    EXPECT_EQ(Defaults::shared().stringValue("selectedModelVariant"), "qwen-3b");
    EXPECT_EQ(manager().status(), ModelStatus::downloaded((modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf").string()));
    EXPECT_THAT(modelsDirEntries(), ::testing::ElementsAre("qwen2.5-3b-instruct-q4_k_m.gguf"));
}

TEST_F(ModelDownloadManagerTest, DownloadReportsProgressToEverySubscriberAndSavesTheFile) {
    test::LogCapture log;
    // Both streams are opened before the download begins, so both start with notDownloaded and
    // must then carry identical sequences.
    auto first = manager().statusStream();
    auto second = manager().statusStream();
    manager().downloadModel();
    auto a = until(*first, {Kind::downloaded, Kind::failed});
    auto b = until(*second, {Kind::downloaded, Kind::failed});
    EXPECT_EQ(a, b);
    // Four is the least a reported download can have: notDownloaded, downloading at 0, one step of
    // progress, downloaded. Fatal, because the lines below index into the list.
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a.front(), ModelStatus::notDownloaded());
    EXPECT_EQ(a[1], ModelStatus::downloading(0.0));
    const auto path = (modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf").string();
    EXPECT_EQ(a.back(), ModelStatus::downloaded(path));
    // Looks at what lies between downloading(0.0) and the final status; for six statuses these are
    // indices 2 to 4. Progress must strictly rise, so a repeated value fails too.
    for (std::size_t i = 2; i + 1 < a.size(); ++i) {
        EXPECT_EQ(a[i].kind(), Kind::downloading);
        EXPECT_GT(a[i].progress(), a[i - 1].progress());
    }
    EXPECT_EQ(test::readTextFile(path), test::readTextFile(model3B_));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    EXPECT_TRUE(log.contains("[Vellumtide Model] Starting download of Qwen 2.5 3B (attempt 1) from " + server_->url(k3BPath)));
    EXPECT_TRUE(log.contains("[Vellumtide Model] Qwen 2.5 3B saved to " + path));
    EXPECT_EQ(ModelDownloadManager::modelPath(), path);

    // With the file in place the call returns after logging, without a request: the count of 1
    // below is still that of the first download.
    manager().downloadModel();
    EXPECT_TRUE(log.contains("[Vellumtide Model] Model already downloaded"));
    EXPECT_EQ(server_->requestCount(), 1u);
}

// Private like every other folder of ours, whatever the umask; one made open by an earlier
// version is tightened at the next start.
TEST_F(ModelDownloadManagerTest, TheModelsFolderIsPrivate) {
    // Sets the process's umask for the test and restores it when the scope ends, also when an
    // ASSERT leaves early. Under 022 an ordinary mkdir gives 0755, so finding 0700 shows that the
    // manager sets the mode itself.
    struct Umask {
        mode_t previous = ::umask(022);
        ~Umask() { ::umask(previous); }
    } umask;
    const auto mode = [] { return std::filesystem::status(modelsDir()).permissions() & std::filesystem::perms::all; };
    auto stream = manager().statusStream();
    stream->pop();
    manager().downloadModel();
    ASSERT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back().kind(), Kind::downloaded);
    EXPECT_EQ(mode(), std::filesystem::perms(0700));

    // The old manager must be gone before the mode is loosened: the tightening under test happens
    // when the next one starts, which the status() call below brings about.
    manager_.reset();
    std::filesystem::permissions(modelsDir(), std::filesystem::perms(0755));
    EXPECT_EQ(manager().status().kind(), Kind::downloaded);
    EXPECT_EQ(mode(), std::filesystem::perms(0700));
}

TEST_F(ModelDownloadManagerTest, HttpErrorStatusFailsWithoutRetryAndALaterDownloadSucceeds) {
    for (int code : {500, 404}) {
        SCOPED_TRACE(code);
        server_->route("GET", k3BPath, [code](const test::HttpsRequest&) { return test::HttpsResponse::text(code, "no"); });
        // Without this the count would include the previous round's request and the check for
        // exactly one would fail in the second round.
        server_->clearRequests();
        auto stream = manager().statusStream();
        stream->pop();  // the status now, perhaps the previous round's failure
        manager().downloadModel();
        EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back(),
                  ModelStatus::failed("Server returned HTTP " + std::to_string(code)));
        EXPECT_EQ(server_->requestCount(), 1u);
        EXPECT_TRUE(modelsDirEntries().empty());
    }
    server_->serveFile(k3BPath, model3B_);
    auto stream = manager().statusStream();
    stream->pop();
    manager().downloadModel();
    EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back().kind(), Kind::downloaded);
    // Covers the two failures and the success: an HTTP error status is an answer, not a broken
    // transfer, and must not lead to a retry wait.
    EXPECT_TRUE(sleeper_.delays().empty());
}

TEST_F(ModelDownloadManagerTest, StallAndCutAreRetriedAndResumedWithARange) {
    struct Case {
        const char* name;
        std::function<void(test::HttpsResponse&)> misbehave;
    };
    // Both cases deliver 1 MiB of the 3 MiB file. The stall keeps the connection open for 20
    // seconds, well past the 3 seconds of stallSeconds, so the manager has to give up by itself;
    // the cut ends the connection.
    const std::vector<Case> cases = {
        {"stall", [](test::HttpsResponse& r) { r.pauseAfterBytes = 1 << 20; r.pauseFor = std::chrono::seconds(20); }},
        {"cut", [](test::HttpsResponse& r) { r.cutAfterBytes = 1 << 20; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        std::filesystem::remove_all(modelsDir());
        server_->clearRequests();
        int calls = 0;
        // Only the first request misbehaves; the retry gets a proper answer from fileResponse(),
        // which sees its Range header. `c` is copied into the handler, while `calls` is shared
        // with this round.
        server_->route("GET", k3BPath, [&, c](const test::HttpsRequest& request) {
            auto response = test::HttpsServer::fileResponse(request, model3B_);
            if (calls++ == 0) c.misbehave(response);
            return response;
        });
        test::LogCapture log;
        auto stream = manager().statusStream();
        manager().downloadModel();
        auto statuses = until(*stream, {Kind::downloaded, Kind::failed});
        ASSERT_EQ(statuses.back().kind(), Kind::downloaded) << statuses.back().description();
        EXPECT_EQ(test::readTextFile(statuses.back().path()), test::readTextFile(model3B_));
        auto requests = server_->requests();
        ASSERT_EQ(requests.size(), 2u);
        // 1 << 20 is 1048576, so the retry asks for "bytes=1048576-": byte positions count from 0,
        // and the first byte still missing has exactly the index of the number received.
        EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(1 << 20) + "-");
        // The last delay is compared, not the whole list, because the sleeper keeps its record
        // across both cases.
        EXPECT_THAT(sleeper_.delays().back(), 3.0);
        EXPECT_TRUE(log.contains("[Vellumtide Model] Starting download of Qwen 2.5 3B (attempt 2)"));
        EXPECT_THAT(log.joined(), HasSubstr("), retrying in 3s (attempt 2/4)"));
        EXPECT_THAT(modelsDirEntries(), ::testing::ElementsAre("qwen2.5-3b-instruct-q4_k_m.gguf"));
    }
}

TEST_F(ModelDownloadManagerTest, ResumeContinuesOnlyTheFileThatWasBegun) {
    // The address serves a file cut after 1 MiB, then perhaps another one of the same size: the
    // retry may continue the part only under the validator of the answer that began it.
    const auto oldFile = model3B_, newFile = dir_ / "3b-new.gguf";
    // Same size as the old file but another seed, so a mixture of the two would have the right
    // length and be found by its contents or checksum alone.
    test::writeTextFile(newFile, modelBytes(3 << 20, 4));
    const auto now = std::filesystem::file_time_type::clock::now();
    // Last-Modified has a resolution of one second, so the files are dated an hour apart. Both
    // dates also lie well before the answers' Date, which lets the date count as a firm validator
    // in the cases that rely on it.
    std::filesystem::last_write_time(oldFile, now - std::chrono::hours(2));
    std::filesystem::last_write_time(newFile, now - std::chrono::hours(1));

    using Offer = std::function<void(test::HttpsResponse&)>;
    auto drop = [](test::HttpsResponse& r, std::string_view name) {
        std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    };
    // Returns a reference into the answer so that a header can be changed in place. The header
    // must be present, and its name is compared exactly, case included.
    auto value = [](test::HttpsResponse& r, std::string_view name) -> std::string& {
        return std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; })->second;
    };
    const Offer asServed = [](test::HttpsResponse&) {};
    const Offer dateOnly = [&](test::HttpsResponse& r) { drop(r, "ETag"); };
    // A weak tag promises equivalent content, not identical bytes, so HTTP does not let it vouch
    // for joining two ranges. The retry must start from the beginning.
    const Offer weakTag = [&](test::HttpsResponse& r) { value(r, "ETag") = "W/" + value(r, "ETag"); };
    // When Last-Modified equals Date, the file could have changed again within that same second
    // without its date showing it. Such a date cannot vouch for the part either.
    const Offer dateOfTheAnswer = [&](test::HttpsResponse& r) {
        drop(r, "ETag");
        value(r, "Date") = value(r, "Last-Modified");
    };
    const Offer noValidator = [&](test::HttpsResponse& r) {
        drop(r, "ETag");
        drop(r, "Last-Modified");
    };
    enum class Sent { etag, lastModified, nothing };  // the retry's If-Range; nothing: no Range either
    struct Case {
        const char* name;
        Offer offer;
        bool changed;       // the retry finds the other file
        bool ignoresRange;  // the server answers every request with the whole file
        Sent sent;
    };
    const std::vector<Case> cases = {
        {"changed file, strong ETag", asServed, true, false, Sent::etag},
        {"same file, strong ETag", asServed, false, false, Sent::etag},
        {"changed file, Last-Modified", dateOnly, true, false, Sent::lastModified},
        {"same file, Last-Modified", dateOnly, false, false, Sent::lastModified},
        {"weak ETag", weakTag, true, false, Sent::nothing},
        {"Last-Modified within the second of the answer", dateOfTheAnswer, true, false, Sent::nothing},
        {"no validator", noValidator, true, false, Sent::nothing},
        {"range ignored", asServed, false, true, Sent::etag},
    };
    for (const auto& c : cases) {
        // Runs each case with and without a checksum. With one, a part that is thrown away must
        // also be dropped from the running hash: hashing the old megabyte followed by the whole
        // new file would never match.
        for (bool checked : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (checked ? ", with SHA-256" : ""));
            // What must end up on disk is the file served by the second request: the new one if it
            // changed, otherwise the old one.
            const auto expected = test::readTextFile(c.changed ? newFile : oldFile);
            manager_.reset();
            std::filesystem::remove_all(modelsDir());
            server_->clearRequests();
            writeInfo(checked ? nlohmann::json{{"ModelSHA256Qwen3B", hexString(sha256(expected))}} : nlohmann::json::object());
            int calls = 0;
            server_->route("GET", k3BPath, [&, c](const test::HttpsRequest& request) {
                // To play a server that ignores ranges, Range is removed from a copy of the
                // request before fileResponse() sees it. The manager then gets the whole file
                // though it asked for the rest, and has to write from byte 0 instead of appending.
                // The recorded request keeps its header for the checks below.
                auto asked = request;
                if (c.ignoresRange) std::erase_if(asked.headers, [](const auto& h) { return h.first == "Range"; });
                auto response = test::HttpsServer::fileResponse(asked, calls > 0 && c.changed ? newFile : oldFile);
                c.offer(response);
                // The counter rises here, after the choice of file above: request one gets the old
                // file and is cut, later ones find calls > 0 and get the new file when the case
                // says so.
                if (calls++ == 0) response.cutAfterBytes = 1 << 20;
                return response;
            });
            auto stream = manager().statusStream();
            manager().downloadModel();
            auto last = until(*stream, {Kind::downloaded, Kind::failed}).back();
            EXPECT_EQ(last.kind(), Kind::downloaded) << last.description();
            if (last.kind() == Kind::downloaded) {
                // EXPECT_TRUE on the comparison rather than EXPECT_EQ, which would print megabytes
                // of binary data on a mismatch.
                EXPECT_TRUE(test::readTextFile(last.path()) == expected) << "the saved file is not the one served last";
                EXPECT_THAT(modelsDirEntries(), ::testing::ElementsAre("qwen2.5-3b-instruct-q4_k_m.gguf"));
            }
            auto requests = server_->requests();
            EXPECT_EQ(requests.size(), 2u);
            if (requests.size() < 2) continue;
            EXPECT_EQ(requests[0].header("Range"), std::nullopt);
            const auto retry = requests[1];
            switch (c.sent) {
            // The validator must be that of the old file, which began the part, even when the
            // server now holds the new one. That mismatch is what makes the server send the whole
            // file instead of the rest.
            case Sent::etag: EXPECT_EQ(retry.header("If-Range"), test::HttpsServer::etagOf(oldFile)); break;
            case Sent::lastModified: EXPECT_EQ(retry.header("If-Range"), test::HttpsServer::lastModifiedOf(oldFile)); break;
            case Sent::nothing: EXPECT_EQ(retry.header("If-Range"), std::nullopt); break;
            }
            // Without a usable validator there must be no Range either. A bare range would be
            // honoured for the changed file too, and its tail would be joined to the old
            // beginning.
            EXPECT_EQ(retry.header("Range"), c.sent == Sent::nothing ? std::nullopt
                                                                    : std::optional<std::string>("bytes=" + std::to_string(1 << 20) + "-"));
        }
    }
}

TEST_F(ModelDownloadManagerTest, FourthTransientFailureFailsAndTheNextDownloadStartsAtAttemptOne) {
    server_->route("GET", k3BPath, [&](const test::HttpsRequest& request) {
        auto response = test::HttpsServer::fileResponse(request, model3B_);
        // Applies to each answer, resumed ones included: four attempts bring at most 4000 of
        // 3145728 bytes, so the download cannot succeed by resuming.
        response.cutAfterBytes = 1000;
        return response;
    });
    test::LogCapture log;
    auto stream = manager().statusStream();
    manager().downloadModel();
    auto last = until(*stream, {Kind::downloaded, Kind::failed}).back();
    EXPECT_EQ(last.kind(), Kind::failed);
    EXPECT_FALSE(last.message().empty());
    // Three waits lie between four attempts. After the fourth failure the manager gives up at
    // once, so no further delay appears.
    EXPECT_EQ(sleeper_.delays(), (std::vector<double>{3, 8, 20}));
    EXPECT_EQ(server_->requestCount(), 4u);
    for (const char* n : {"(attempt 2/4)", "(attempt 3/4)", "(attempt 4/4)"}) EXPECT_THAT(log.joined(), HasSubstr(n));
    EXPECT_TRUE(log.contains("[Vellumtide Model] Download failed: " + last.message()));
    EXPECT_TRUE(modelsDirEntries().empty());

    server_->serveFile(k3BPath, model3B_);
    // The same stream goes on: its failure has been taken off above, so the next final status
    // belongs to this download. Counting two "attempt 1" lines below shows that the attempt
    // counter began anew.
    manager().downloadModel();
    EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back().kind(), Kind::downloaded);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("(attempt 1) from") != std::string::npos; }),
              2);
}

TEST_F(ModelDownloadManagerTest, CancelStopsTheTransferAndLeavesNoFile) {
    server_->route("GET", k3BPath, [&](const test::HttpsRequest& request) {
        auto response = test::HttpsServer::fileResponse(request, model3B_);
        // Silence after 1 MiB keeps the transfer open while the test cancels it, so the
        // cancellation cannot lose a race against the end of the download.
        response.pauseAfterBytes = 1 << 20;
        response.pauseFor = std::chrono::seconds(30);
        return response;
    });
    test::LogCapture log;
    auto stream = manager().statusStream();
    stream->pop();
    manager().downloadModel();
    // Progress above 0 means that bytes have arrived, so there is a transfer to stop and a partial
    // file to remove.
    ASSERT_TRUE(test::eventually([&] {
        auto s = manager().status();
        return s.kind() == Kind::downloading && s.progress() > 0;
    }));
    manager().downloadModel();
    EXPECT_TRUE(log.contains("[Vellumtide Model] Download already in progress"));
    manager().cancelDownload();
    // The status and the first log line are due as soon as cancelDownload() returns. The
    // transfer's own message and the removal of its file come when it notices the stop, hence
    // eventually() for those.
    EXPECT_EQ(manager().status(), ModelStatus::notDownloaded());
    EXPECT_TRUE(log.contains("[Vellumtide Model] Download cancelled"));
    EXPECT_TRUE(test::eventually([&] { return log.contains("[Vellumtide Model] Download was cancelled"); }));
    EXPECT_TRUE(test::eventually([&] { return modelsDirEntries().empty(); }));
    EXPECT_EQ(until(*stream, {Kind::notDownloaded}, std::chrono::seconds(1)).back(), ModelStatus::notDownloaded());
    EXPECT_FALSE(stream->popFor(std::chrono::milliseconds(300)));  // nothing of the old download arrives later
}

TEST_F(ModelDownloadManagerTest, CancelDuringTheRetryWaitStartsNothingAgain) {
    // Keeps the first retry wait from passing, so the cancellation surely falls into it.
    sleeper_.hold();
    server_->route("GET", k3BPath, [&](const test::HttpsRequest& request) {
        auto response = test::HttpsServer::fileResponse(request, model3B_);
        response.cutAfterBytes = 1000;
        return response;
    });
    manager().downloadModel();
    ASSERT_TRUE(sleeper_.waitForSleeps(1));
    // A wait between attempts is still part of the download; the broken transfer is not reported
    // as a failure yet.
    EXPECT_EQ(manager().status().kind(), Kind::downloading);
    manager().cancelDownload();
    // Gives a wrongly started second attempt time to reach the server. If the manager took the
    // interrupted sleep for a finished one, the request count would now be 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server_->requestCount(), 1u);
    EXPECT_EQ(manager().status(), ModelStatus::notDownloaded());
    EXPECT_TRUE(test::eventually([&] { return modelsDirEntries().empty(); }));
}

TEST_F(ModelDownloadManagerTest, VariantSwitchMidDownloadSavesOnlyTheNewVariant) {
    server_->route("GET", k3BPath, [&](const test::HttpsRequest& request) {
        auto response = test::HttpsServer::fileResponse(request, model3B_);
        response.pauseAfterBytes = 1 << 20;
        response.pauseFor = std::chrono::seconds(30);
        return response;
    });
    auto stream = manager().statusStream();
    manager().downloadModel();
    ASSERT_TRUE(test::eventually([&] { return manager().status().progress() > 0; }));
    manager().selectVariantAndDownload(ModelVariant::qwen7B);
    EXPECT_EQ(Defaults::shared().stringValue("selectedModelVariant"), "qwen-7b");
    // Stops at the first final status, so a failure published for the abandoned 3B transfer would
    // end up last here and fail the comparison.
    auto statuses = until(*stream, {Kind::downloaded, Kind::failed});
    const auto path7B = (modelsDir() / "Qwen2.5-7B-Instruct-Q4_K_M.gguf").string();
    EXPECT_EQ(statuses.back(), ModelStatus::downloaded(path7B));
    EXPECT_EQ(test::readTextFile(path7B), test::readTextFile(model7B_));
    // The 3B transfer removes its partial file in its own time after being stopped, which may be
    // later than the 7B file's arrival.
    EXPECT_TRUE(test::eventually([&] { return modelsDirEntries() == std::vector<std::string>{"Qwen2.5-7B-Instruct-Q4_K_M.gguf"}; }));
}

TEST_F(ModelDownloadManagerTest, SwitchingFromADownloadedVariantDeletesItsFile) {
    std::filesystem::create_directories(modelsDir());
    std::filesystem::copy_file(model3B_, modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf");
    test::LogCapture log;
    ASSERT_EQ(manager().status().kind(), Kind::downloaded);
    // Choosing the variant already selected must leave its file alone; the deletion is for a real
    // change. The empty log confirms that nothing was done.
    manager().selectVariant(ModelVariant::qwen3B);
    EXPECT_TRUE(log.lines().empty());
    manager().selectVariant(ModelVariant::qwen7B);
    EXPECT_TRUE(log.contains("[Vellumtide Model] Deleted old model for variant switch"));
    EXPECT_EQ(manager().status(), ModelStatus::notDownloaded());
    EXPECT_TRUE(modelsDirEntries().empty());
    EXPECT_EQ(ModelDownloadManager::savedVariant(), ModelVariant::qwen7B);

    // A variant whose file is there is downloaded at once, and nothing is fetched.
    std::filesystem::copy_file(model3B_, modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf");
    // The file was copied in while 7B was selected, so the switch itself has to look at the disk.
    // It finds the 3B file there and the download part has nothing to do.
    manager().selectVariantAndDownload(ModelVariant::qwen3B);
    EXPECT_EQ(manager().status().kind(), Kind::downloaded);
    EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(ModelDownloadManagerTest, AnExistingFileAtTheDestinationIsReplaced) {
    Defaults::shared().setString("selectedModelVariant", "qwen-7b");
    // This call builds the manager while the folder is still missing, so it starts as not
    // downloaded. Had the stale file been there already, the start would have judged it and this
    // would be another scenario.
    auto stream = manager().statusStream();
    std::filesystem::create_directories(modelsDir());
    // The 3B file stands where nothing should be: the 7B's name, written by hand after start.
    test::writeTextFile(modelsDir() / "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "stale");
    manager().downloadModel();
    auto last = until(*stream, {Kind::downloaded, Kind::failed}).back();
    ASSERT_EQ(last.kind(), Kind::downloaded);
    EXPECT_EQ(test::readTextFile(last.path()), test::readTextFile(model7B_));
}

TEST_F(ModelDownloadManagerTest, FileIsCheckedBeforeItGoesIntoPlace) {
    struct Case {
        std::string body;
        std::optional<std::string> sha256;
        bool cutOnce;
        std::optional<std::string> failure;  // nullopt: downloaded
        bool wholeAs206 = false;             // a plain request gets its file as a range from byte 0
    };
    const std::string good = modelBytes(2 << 20, 5);
    const std::string goodHash = hexString(sha256(good));
    const std::string model = test::readTextFile(test::randomModelFile());
    const std::string randomAfterTheMagic = test::ggufMagicThenRandomBytes(2 << 20, 12);
    // Takes 1 MiB off the end, which leaves the header readable and the weights incomplete. That
    // separates the "cut short" message from the "header cannot be read" one of the neighbouring
    // cases.
    const std::string cutInItsWeights = model.substr(0, model.size() - (1 << 20));
    const std::vector<Case> cases = {
        {"<html>not a model</html>" + std::string(5000, 'x'), std::nullopt, false, "Downloaded file is not a GGUF model"},
        // Served whole, as far as the answer tells: its Content-Length is what it sends.
        {model.substr(0, 4 << 20), std::nullopt, false,
         "Downloaded file is not a whole model: its header cannot be read (the file is cut short or damaged)"},
        {cutInItsWeights, std::nullopt, false,
         "Downloaded file is not a whole model: it is cut short (it holds " + std::to_string(cutInItsWeights.size()) +
             " bytes of the "},
        {randomAfterTheMagic, std::nullopt, false,
         "Downloaded file is not a whole model: its header cannot be read (the file is cut short or damaged)"},
        {model, std::nullopt, false, std::nullopt},
        {good, std::string(64, '0'), false, "Downloaded file does not match its expected SHA-256 checksum"},
        {good, goodHash, false, std::nullopt},
        {good, goodHash, true, std::nullopt},  // the hash goes on across the resumed part
        {good, goodHash, false, std::nullopt, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        // i is raised here, before the file name is built: the trace shows 0 for the case that
        // uses case1.bin.
        SCOPED_TRACE(i++);
        manager_.reset();
        std::filesystem::remove_all(modelsDir());
        server_->clearRequests();
        const auto file = dir_ / ("case" + std::to_string(i) + ".bin");
        test::writeTextFile(file, c.body);
        writeInfo(c.sha256 ? nlohmann::json{{"ModelSHA256Qwen3B", *c.sha256}} : nlohmann::json::object());
        int calls = 0;
        server_->route("GET", k3BPath, [&, file, c](const test::HttpsRequest& request) {
            auto response = test::HttpsServer::fileResponse(request, file);
            if (c.cutOnce && calls++ == 0) response.cutAfterBytes = 1 << 20;
            // Answers an unranged request with 206. For the 2 MiB body the header reads "bytes
            // 0-2097151/2097152", since the last position is inclusive. The manager must accept
            // this as the whole file, as it begins at byte 0.
            if (c.wholeAs206 && !request.header("Range")) {
                response.status = 206;
                response.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(c.body.size() - 1) + "/" +
                                                                   std::to_string(c.body.size()));
            }
            return response;
        });
        auto stream = manager().statusStream();
        manager().downloadModel();
        auto last = until(*stream, {Kind::downloaded, Kind::failed}).back();
        if (c.failure) {
            EXPECT_EQ(last.kind(), Kind::failed);
            // A prefix is compared because the cut-short case leaves out the number of bytes
            // needed, which depends on the model file.
            EXPECT_THAT(last.message(), ::testing::StartsWith(*c.failure));
            EXPECT_TRUE(modelsDirEntries().empty());
            // Fetching the same file again would not mend it, so a failed check ends the download
            // after one request.
            EXPECT_EQ(server_->requestCount(), 1u) << "retried";
        } else {
            ASSERT_EQ(last.kind(), Kind::downloaded) << last.description();
            EXPECT_EQ(test::readTextFile(last.path()), c.body);
        }
    }
}

// A host that sends more than it announced, or never ends, would fill the disk: the download
// stops once it passes what the server announced or, without that, what the variant's file may
// be, and fails at once (no retry) with nothing left behind.
TEST_F(ModelDownloadManagerTest, ADownloadPastWhatItAnnouncedOrWithoutAnEndStopsWithAnErrorAndLeavesNoFile) {
    // 4 MiB, or 4194304 bytes, in place of the variant's own limit, so the endless answers are
    // stopped quickly. Set before manager() is first called, which copies it into the options.
    maximumFileBytes_ = 4 << 20;
    const std::string start = modelBytes(1 << 20, 8);
    struct Case {
        std::string name;
        std::function<void(test::HttpsResponse&)> misbehave;
        std::string failure;
    };
    // In the first case three times 1 MiB is sent against an announced 1048576 bytes. That stays
    // below the 4 MiB limit, so the announcement has to catch it. The two endless bodies announce
    // no length and run into the limit. The last is refused on its Content-Length of 10 × 2^30
    // bytes alone.
    const std::vector<Case> cases = {
        {"past its Content-Length",
         [](test::HttpsResponse& r) {
             r.headers = {{"Content-Length", std::to_string(1 << 20)}};
             r.chunked = true;
             r.repeatBody = 3;
         },
         "The server sent more than the 1048576 bytes it announced."},
        {"without an end",
         [](test::HttpsResponse& r) {
             r.endsWithConnection = true;
             r.repeatBody = SIZE_MAX;
         },
         "The server sent more than the 4194304 bytes this file may have."},
        {"without an end, in chunks",
         [](test::HttpsResponse& r) {
             r.chunked = true;
             r.repeatBody = SIZE_MAX;
         },
         "The server sent more than the 4194304 bytes this file may have."},
        {"announcing more than the file may be",
         [](test::HttpsResponse& r) {
             r.headers = {{"Content-Length", std::to_string(10ull << 30)}};
             r.repeatBody = SIZE_MAX;
         },
         "The server announced 10737418240 bytes, more than the 4194304 bytes this file may have."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        std::filesystem::remove_all(modelsDir());
        server_->clearRequests();
        server_->route("GET", k3BPath, [&, c](const test::HttpsRequest&) {
            test::HttpsResponse response;
            response.body = start;
            c.misbehave(response);
            return response;
        });
        test::LogCapture log;
        auto stream = manager().statusStream();
        manager().downloadModel();
        EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back(), ModelStatus::failed(c.failure));
        EXPECT_TRUE(log.contains("[Vellumtide Model] Download failed: " + c.failure)) << log.joined();
        EXPECT_EQ(server_->requestCount(), 1u);
        EXPECT_TRUE(sleeper_.delays().empty());
        EXPECT_TRUE(modelsDirEntries().empty());
    }
}

TEST_F(ModelDownloadManagerTest, PlainHttpAddressIsRefused) {
    // Replaces the base URL written by the constructor. The scheme alone must lead to the refusal:
    // no request is recorded, and no retry wait either, so it does not count as a passing fault.
    writeInfo({{"ModelHostingBaseURL", "http://127.0.0.1:" + std::to_string(server_->port())}});
    auto stream = manager().statusStream();
    manager().downloadModel();
    EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back().kind(), Kind::failed);
    EXPECT_EQ(server_->requestCount(), 0u);
    EXPECT_TRUE(sleeper_.delays().empty());
}

TEST_F(ModelDownloadManagerTest, ValidatedStatusNoticesAMissingFile) {
    std::filesystem::create_directories(modelsDir());
    std::filesystem::copy_file(model3B_, modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf");
    ASSERT_EQ(manager().validatedStatus().kind(), Kind::downloaded);
    // Removed behind the manager's back; validatedStatus() has to look at the disk again instead
    // of repeating what it knew.
    std::filesystem::remove(modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf");
    test::LogCapture log;
    EXPECT_EQ(manager().validatedStatus(), ModelStatus::notDownloaded());
    EXPECT_TRUE(log.contains("[Vellumtide Model] Model file missing from disk \u2014 resetting status"));
}

// A file put back by hand while nothing downloads is announced as a finished download announces
// its file, once it is complete: a whole model that no copy is still writing. One that is not a
// whole model is told of, once, as a model that could not be loaded.
TEST_F(ModelDownloadManagerTest, ValidatedStatusFindsAModelFilePutBackOnceItIsComplete) {
    const auto file = modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf";
    // The age of the last write tells a finished file from a copy under way. A minute is old
    // enough to count as finished. A time in the future does too; otherwise a file dated ahead
    // would have to wait until the clock caught up.
    const auto aMinuteAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    const auto inAnHour = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
    const auto justNow = [] { return std::filesystem::file_time_type::clock::now(); };
    const auto unusable = [&](const std::string& reason) {
        return ModelStatus::couldNotLoad(file.string(), "The model file could not be loaded: " + reason);
    };
    const std::string randomAfterTheMagic = test::ggufMagicThenRandomBytes(1 << 20, 11);
    // 1 << 19 is 524288 bytes, half of the 1048576 the file should have; both numbers return in
    // the expected reason.
    const std::string cutShort = modelBytes(1 << 20).substr(0, 1 << 19);
    const std::string cutShortReason = "it is cut short (it holds 524288 bytes of the 1048576 its weights need)";
    struct Case {
        std::string name;
        ModelStatus before;
        std::string bytes;
        std::optional<std::filesystem::file_time_type> modified;  // none: just written
        std::optional<ModelStatus> after;                           // none: unchanged
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"restored with its times", ModelStatus::notDownloaded(), modelBytes(1 << 20), aMinuteAgo,
         ModelStatus::downloaded(file.string()), "Model file found on disk at " + file.string()},
        {"after a failed download", ModelStatus::failed("Server returned HTTP 500"), modelBytes(1 << 20), aMinuteAgo,
         ModelStatus::downloaded(file.string()), "Model file found on disk at " + file.string()},
        {"dated ahead of the clock", ModelStatus::notDownloaded(), modelBytes(1 << 20), inAnHour,
         ModelStatus::downloaded(file.string()), "Model file found on disk at " + file.string()},
        {"still being copied", ModelStatus::notDownloaded(), modelBytes(1 << 20), std::nullopt, std::nullopt, ""},
        {"not a model file", ModelStatus::notDownloaded(), "<html>Not found</html>", aMinuteAgo,
         unusable("it is not a GGUF model"), "Model file at " + file.string() + " is not a whole model: it is not a GGUF model"},
        {"a model cut short", ModelStatus::notDownloaded(), cutShort, aMinuteAgo, unusable(cutShortReason),
         "Model file at " + file.string() + " is not a whole model: " + cutShortReason},
        {"GGUF followed by random bytes", ModelStatus::notDownloaded(), randomAfterTheMagic, aMinuteAgo,
         unusable("its header cannot be read (the file is cut short or damaged)"),
         "Model file at " + file.string() + " is not a whole model: its header cannot be read (the file is cut short or damaged)"},
        // A file put in place after a download failed is newer news than that failure.
        {"a model cut short after a failed download", ModelStatus::failed("Server returned HTTP 500"), cutShort, aMinuteAgo,
         unusable(cutShortReason), "Model file at " + file.string() + " is not a whole model: " + cutShortReason},
        {"while a download runs", ModelStatus::downloading(0.5), modelBytes(1 << 20), aMinuteAgo, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(modelsDir());
        manager_.reset();
        // Sets the starting state directly, while the folder is still missing. The file is written
        // afterwards, so it is validatedStatus() that finds it and not the manager's start.
        manager().updateStatus(c.before);
        auto stream = manager().statusStream();
        ASSERT_EQ(stream->popFor(std::chrono::seconds(1)), c.before);
        std::filesystem::create_directories(modelsDir());
        test::writeTextFile(file, c.bytes);
        // Comes after the writing, which would itself set the time to now.
        std::filesystem::last_write_time(file, c.modified ? *c.modified : justNow());
        expectValidatedOnce(*stream, c.after.value_or(c.before), c.after.has_value(), c.logged);
    }

    // A copy under way: half of it, still growing, is left alone; stopped there, it is a model
    // that could not be loaded; once the copy has ended, the whole file is found.
    std::filesystem::remove_all(modelsDir());
    manager_.reset();
    manager().updateStatus(ModelStatus::notDownloaded());
    std::filesystem::create_directories(modelsDir());
    test::writeTextFile(file, cutShort);
    std::filesystem::last_write_time(file, justNow());
    EXPECT_EQ(manager().validatedStatus(), ModelStatus::notDownloaded());
    std::filesystem::last_write_time(file, aMinuteAgo);
    EXPECT_EQ(manager().validatedStatus(), unusable(cutShortReason));
    test::writeTextFile(file, modelBytes(1 << 20));
    std::filesystem::last_write_time(file, justNow());
    // The whole file is there but was written just now, so it is not examined yet and the earlier
    // verdict stands. Once its time lies a minute back, the next check accepts it.
    EXPECT_EQ(manager().validatedStatus(), unusable(cutShortReason));
    std::filesystem::last_write_time(file, aMinuteAgo);
    EXPECT_EQ(manager().validatedStatus(), ModelStatus::downloaded(file.string()));

    // Taken away, the file that could not be loaded leaves the model not downloaded.
    test::writeTextFile(file, cutShort);
    manager_.reset();
    // At its start the manager judges the file at once, though it was written a moment ago;
    // leaving a fresh file alone for a while is what validatedStatus() does.
    ASSERT_EQ(manager().status(), unusable(cutShortReason));
    std::filesystem::remove(file);
    EXPECT_EQ(manager().validatedStatus(), ModelStatus::notDownloaded());
}

// Another file put where the downloaded model is (moved there, written over it) is looked at as
// one put back by hand: a whole model is announced again, so that the decision maker of the new
// file takes the place of the old one; one that is not is a model that could not be loaded; one
// still being written is looked at again later. Each once.
TEST_F(ModelDownloadManagerTest, ValidatedStatusTakesAFileThatReplacedTheDownloadedOne) {
    const auto file = modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf";
    const auto aMinuteAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    const auto downloaded = ModelStatus::downloaded(file.string());
    const std::string cutShort = modelBytes(1 << 20, 4).substr(0, 1 << 19);
    const std::string cutShortReason = "it is cut short (it holds 524288 bytes of the 1048576 its weights need)";
    const auto unusable = ModelStatus::couldNotLoad(file.string(), "The model file could not be loaded: " + cutShortReason);
    // Writes beside the target and renames onto it, so the path goes to a different file in one
    // step. The rename keeps the modification time: when it is a minute old it equals that of the
    // file replaced, so comparing times alone would not reveal the exchange.
    const auto moveOnto = [&](const std::string& bytes, bool justWritten) {
        const auto beside = modelsDir() / "beside.tmp";
        test::writeTextFile(beside, bytes);
        if (!justWritten) std::filesystem::last_write_time(beside, aMinuteAgo);
        std::filesystem::rename(beside, file);
    };
    struct Case {
        std::string name;
        std::function<void()> replace;
        std::optional<ModelStatus> after;  // published; none: nothing
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"another model moved onto its path", [&] { moveOnto(modelBytes(1 << 20, 5), false); }, downloaded,
         "Model file at " + file.string() + " was replaced \u2014 using the new file"},
        {"another model written over it where it lies",
         [&] {
             test::writeTextFile(file, modelBytes(1 << 20, 6));
             // Here the file is overwritten in place, so its time has to show the change. One
             // second later than the original is enough to differ and, at 59 seconds old, still
             // counts as finished.
             std::filesystem::last_write_time(file, aMinuteAgo + std::chrono::seconds(1));
         },
         downloaded, "Model file at " + file.string() + " was replaced \u2014 using the new file"},
        {"a model cut short moved onto its path", [&] { moveOnto(cutShort, false); }, unusable,
         "Model file at " + file.string() + " is not a whole model: " + cutShortReason},
        {"the same file", [] {}, std::nullopt, ""},
        {"another model still being copied", [&] { moveOnto(modelBytes(1 << 20, 5), true); }, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(modelsDir());
        manager_.reset();
        std::filesystem::create_directories(modelsDir());
        test::writeTextFile(file, modelBytes(1 << 20, 2));
        std::filesystem::last_write_time(file, aMinuteAgo);
        // Makes the manager start with the first file and remember it; a replacement can be
        // noticed only against that.
        ASSERT_EQ(manager().status(), downloaded);
        auto stream = manager().statusStream();
        ASSERT_EQ(stream->popFor(std::chrono::seconds(1)), downloaded);

        c.replace();
        expectValidatedOnce(*stream, c.after.value_or(downloaded), c.after.has_value(), c.logged);
    }

    // The copy that was still under way is taken once it has ended; a cut file after it is told
    // of, and a whole one after that is the model again.
    std::filesystem::last_write_time(file, aMinuteAgo);
    EXPECT_EQ(manager().validatedStatus(), downloaded);
    moveOnto(cutShort, false);
    EXPECT_EQ(manager().validatedStatus(), unusable);
    moveOnto(modelBytes(1 << 20, 7), false);
    EXPECT_EQ(manager().validatedStatus(), downloaded);

    // A download moved into place by the manager itself is the file in place: announced once.
    moveOnto(cutShort, false);
    ASSERT_EQ(manager().validatedStatus(), unusable);
    auto stream = manager().statusStream();
    // This status is of a kind that until() stops at, so it has to be taken off before the
    // download or it would be returned as the result.
    ASSERT_EQ(stream->popFor(std::chrono::seconds(1)), unusable);
    manager().downloadModel();
    EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back(), downloaded);
    EXPECT_EQ(test::readTextFile(file), test::readTextFile(model3B_));
    // The file was moved into place a moment ago and differs from the one last judged. The manager
    // must have noted it as its own, or this check would announce it as a replacement.
    test::LogCapture log;
    EXPECT_EQ(manager().validatedStatus(), downloaded);
    EXPECT_FALSE(stream->popFor(std::chrono::milliseconds(50)));
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// A download that fails leaves the file in place as it was: one that could not be loaded is still
// told of, in the download's words, so the offer to download it again stays; later checks keep
// those words.
TEST_F(ModelDownloadManagerTest, ADownloadThatFailsOverAFileThatCouldNotBeLoadedStillTellsOfTheFile) {
    const auto file = modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf";
    const std::string cutShort = modelBytes(1 << 20).substr(0, 1 << 19);
    std::filesystem::create_directories(modelsDir());
    test::writeTextFile(file, cutShort);
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    ASSERT_FALSE(manager().status().unusableFile().empty()) << manager().status().description();

    const auto served = dir_ / "served-cut.gguf";
    test::writeTextFile(served, cutShort);
    // Serves the same cut file, so the download fails its check as well. The words then come from
    // the download, while the status still names the file in place.
    server_->serveFile(k3BPath, served);
    auto stream = manager().statusStream();
    ASSERT_EQ(stream->popFor(std::chrono::seconds(1)), manager().status());
    manager().downloadModel();
    const ModelStatus last = until(*stream, {Kind::downloaded, Kind::failed}).back();
    const auto told = ModelStatus::couldNotLoad(
        file.string(), "Downloaded file is not a whole model: it is cut short (it holds 524288 bytes of the 1048576 its weights need)");
    // couldNotLoad instead of failed: the failure is reported without losing the path, and the
    // second look by validatedStatus() must not put its own wording in its place.
    EXPECT_EQ(last, told);
    EXPECT_EQ(manager().validatedStatus(), told);
    EXPECT_EQ(test::readTextFile(file), cutShort);
    EXPECT_EQ(modelsDirEntries(), std::vector<std::string>{file.filename().string()});

    // Taken away meanwhile, the file is no longer told of.
    server_->route("GET", k3BPath, [](const test::HttpsRequest&) { return test::HttpsResponse{500, {}, "down"}; });
    // Removed before the download starts. With no file left to tell of, the HTTP error is reported
    // as a plain failure.
    std::filesystem::remove(file);
    manager().downloadModel();
    EXPECT_EQ(until(*stream, {Kind::downloaded, Kind::failed}).back(), ModelStatus::failed("Server returned HTTP 500"));
}

// The decision maker's report that it could not load the model counts for the file it tried
// alone: one that has taken its place meanwhile is still the model, and the file reported stays
// told of until another is put there.
TEST_F(ModelDownloadManagerTest, AFileReportedAsNotLoadingIsTheOneTriedAlone) {
    const auto file = modelsDir() / "qwen2.5-3b-instruct-q4_k_m.gguf";
    const auto aMinuteAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    std::filesystem::create_directories(modelsDir());
    test::writeTextFile(file, modelBytes(1 << 20, 2));
    ASSERT_EQ(manager().status(), ModelStatus::downloaded(file.string()));
    // Taken before the file is replaced: this is the identity that the late report will carry.
    const auto tried = ModelFileIdentity::of(file);
    ASSERT_TRUE(tried);

    // Downloaded again while the old file was being tried.
    std::filesystem::remove(file);
    test::writeTextFile(file, modelBytes(1 << 20, 3));
    test::LogCapture log;
    // Right path, old identity: ignored, because the file now in place is not the one that was
    // tried. The next call names another path and no identity and is ignored as well.
    manager().modelCouldNotBeLoaded(file.string(), tried, "");
    manager().modelCouldNotBeLoaded((modelsDir() / "another.gguf").string(), std::nullopt, "");
    EXPECT_EQ(manager().status(), ModelStatus::downloaded(file.string()));
    EXPECT_TRUE(log.lines().empty()) << log.joined();

    // Path and identity both match now, so the report counts. An empty reason gives the bare
    // sentence; a given one is added after a colon, as the last report in this test shows.
    manager().modelCouldNotBeLoaded(file.string(), ModelFileIdentity::of(file), "");
    const auto couldNotLoad = ModelStatus::couldNotLoad(file.string(), "The model file could not be loaded");
    EXPECT_EQ(manager().status(), couldNotLoad);
    EXPECT_TRUE(log.contains("[Vellumtide Model] Model file at " + file.string() + " could not be loaded")) << log.joined();
    // The changed time makes it another file for the manager, so it is examined again and, being
    // whole, is taken as the model once more.
    std::filesystem::last_write_time(file, aMinuteAgo);  // as a copy that has ended leaves it
    EXPECT_EQ(manager().validatedStatus(), ModelStatus::downloaded(file.string()));
    manager().modelCouldNotBeLoaded(file.string(), ModelFileIdentity::of(file), "it is cut short");
    // The file is whole by its structure, yet the report must outlast this check: the file has not
    // changed since, so it is not judged again.
    EXPECT_EQ(manager().validatedStatus(),
              ModelStatus::couldNotLoad(file.string(), "The model file could not be loaded: it is cut short"));
}

}  // namespace
}  // namespace vt
