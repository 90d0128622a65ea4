#pragma once

// The model hosting service for the settings tests: an HTTPS server on loopback that serves the
// two model files under the paths ModelVariant gives them, the information file that points the
// application at it, and an empty models folder.

#include "app/QtMainThread.h"
#include "app/QtTestLoop.h"
#include "app/TestAppServices.h"
#include "decision/ModelDownloadManager.h"
#include "platform/Clock.h"
#include "platform/Scheduler.h"

#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

// Retry waits that pass at once.
class InstantSleeper final : public Sleeper {
public:
    double now() override { return 0; }
    bool sleep(double, std::stop_token stop) override { return !stop.stop_requested(); }
};

class ModelHosting {
public:
    ModelHosting();
    ~ModelHosting();

    static const std::string& pathOf(ModelVariant variant);
    static std::filesystem::path modelsDir();
    // Where the variant's file lies once downloaded.
    static std::filesystem::path installedFile(ModelVariant variant);
    // Puts the variant's file into the models folder as if it had been downloaded.
    void install(ModelVariant variant) const;
    // Puts the first half of the variant's file there, as a copy that stopped half-way leaves it
    // (written a while ago): a model file that could not be loaded.
    void installCutShort(ModelVariant variant) const;
    const std::filesystem::path& sourceFile(ModelVariant variant) const;
    std::vector<std::string> modelsDirEntries() const;

    // How the server answers for a variant from now on.
    void serve(ModelVariant variant);               // the whole file
    void serveSlowly(ModelVariant variant);         // half the file, then a long pause
    void failWith(ModelVariant variant, int status);

    // Adds information keys (the hosting address stays).
    void writeInfo(const nlohmann::json& keys);

    HttpsServer& server() { return *server_; }
    // A manager over this service whose retries do not wait; made on first use.
    ModelDownloadManager& manager();
    void resetManager() { manager_.reset(); }

private:
    TempDir dir_{"models"};
    TestCA ca_;
    ScopedEnv trust_;
    ScopedEnv info_;
    std::unique_ptr<HttpsServer> server_;
    std::filesystem::path source3B_, source7B_;
    nlohmann::json infoKeys_ = nlohmann::json::object();
    InstantSleeper sleeper_;
    std::unique_ptr<ModelDownloadManager> manager_;
};

// The application's services as the model's view models use them: the manager over the hosting
// service, the Qt main thread and a manual clock. Test fixtures derive from it.
class ModelServices {
public:
    TestAppServices& services() {
        if (!services_) {
            TestAppServices::Parts parts;
            parts.mainThread = &mainThread_;
            parts.scheduler = &scheduler_;
            parts.modelManager = &hosting_.manager();
            services_ = std::make_unique<TestAppServices>(parts);
        }
        return *services_;
    }

protected:
    QCoreApplication& app_ = qtApplication();  // before the main thread takes it
    ModelHosting hosting_;
    QtMainThread mainThread_;
    ManualScheduler scheduler_;
    std::unique_ptr<TestAppServices> services_;
};

}  // namespace vt::test
