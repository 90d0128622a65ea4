/*
 * Gives tests a local source of model files and a download manager that uses it. The constructor
 * prepares certificates, environment and information file, clears earlier state, then writes two
 * source files. Those same sources feed both the server's routes and the copies placed straight
 * into the models folder, so downloaded and installed files can be compared. The manager is built
 * on first request and released before the server stops.
 */
#include "settings/ModelHosting.h"

#include "fixtures/GgufFile.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"

#include <algorithm>

namespace vt::test {

ModelHosting::ModelHosting()
    : ca_(TestCA::make(dir_ / "ca")),
      trust_("SSL_CERT_FILE", ca_.caCert.string()),
      info_("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string()),
      server_(std::make_unique<HttpsServer>(ca_)) {
    // Empty braces make a null JSON value, which writeInfo does not merge, so this writes just the
    // hosting address and the owner. It needs server_, which the initializer list has already
    // created.
    writeInfo({});
    // The tests of one program share their home: each starts from no model and no choice.
    std::filesystem::remove_all(modelsDir());
    Defaults::shared().remove("selectedModelVariant");
    source3B_ = dir_ / "3b.gguf";
    source7B_ = dir_ / "7b.gguf";
    writeTextFile(source3B_, wholeGgufBytes(3 << 20, 3));
    writeTextFile(source7B_, wholeGgufBytes(2 << 20, 7));
    serve(ModelVariant::qwen3B);
    serve(ModelVariant::qwen7B);
}

// The manager goes first, so that it no longer uses the server when that stops.
ModelHosting::~ModelHosting() {
    manager_.reset();
    server_->stop();
}

// The statics keep the returned references valid for the whole run. The first part of the 7B path
// has to match the owner that writeInfo stores.
const std::string& ModelHosting::pathOf(ModelVariant variant) {
    static const std::string p3 = "/Qwen/Qwen2.5-3B-Instruct-GGUF/resolve/main/qwen2.5-3b-instruct-q4_k_m.gguf";
    static const std::string p7 = "/uploader/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf";
    return variant == ModelVariant::qwen3B ? p3 : p7;
}

std::filesystem::path ModelHosting::modelsDir() { return *sharedContainerDirectory() / "models"; }

std::filesystem::path ModelHosting::installedFile(ModelVariant variant) {
    return modelsDir() / std::string(variant.fileName());
}

void ModelHosting::install(ModelVariant variant) const {
    std::filesystem::create_directories(modelsDir());
    std::filesystem::copy_file(sourceFile(variant), installedFile(variant),
                               std::filesystem::copy_options::overwrite_existing);
}

void ModelHosting::installCutShort(ModelVariant variant) const {
    std::filesystem::create_directories(modelsDir());
    const std::string whole = readTextFile(sourceFile(variant));
    writeTextFile(installedFile(variant), whole.substr(0, whole.size() / 2));
    std::filesystem::last_write_time(installedFile(variant), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

const std::filesystem::path& ModelHosting::sourceFile(ModelVariant variant) const {
    return variant == ModelVariant::qwen3B ? source3B_ : source7B_;
}

std::vector<std::string> ModelHosting::modelsDirEntries() const {
    std::vector<std::string> names;
    // With an error code a missing folder yields an empty list instead of an exception; the
    // constructor leaves it missing. Sorting is needed because directory order is unspecified.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(modelsDir(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void ModelHosting::serve(ModelVariant variant) { server_->serveFile(pathOf(variant), sourceFile(variant)); }

void ModelHosting::serveSlowly(ModelVariant variant) {
    // Copied because the handler runs after this call has returned.
    const auto file = sourceFile(variant);
    server_->route("GET", pathOf(variant), [file](const HttpsRequest& request) {
        auto response = HttpsServer::fileResponse(request, file);
        response.pauseAfterBytes = std::filesystem::file_size(file) / 2;
        // Longer than the 30 that manager() sets as stallSeconds.
        response.pauseFor = std::chrono::seconds(60);
        return response;
    });
}

void ModelHosting::failWith(ModelVariant variant, int status) {
    server_->route("GET", pathOf(variant), [status](const HttpsRequest&) { return HttpsResponse::text(status, "no"); });
}

// Keys add up over calls, and a later value replaces an earlier one. The address and owner are set
// last, on a copy, so a caller cannot override them.
void ModelHosting::writeInfo(const nlohmann::json& keys) {
    if (keys.is_object()) infoKeys_.update(keys);
    nlohmann::json info = infoKeys_;
    info["ModelHostingBaseURL"] = server_ ? server_->baseURL() + "/" : "";
    info["ModelQwen7BOwner"] = "uploader";
    writeTextFile(dir_ / "info.json", info.dump());
}

// After resetManager the next call builds a new manager, and references to the old one are dead.
// sleeper_ is declared before manager_ and so outlives it.
ModelDownloadManager& ModelHosting::manager() {
    if (!manager_) {
        ModelDownloadManager::Options options;
        options.sleeper = &sleeper_;
        options.stallSeconds = 30;
        manager_ = std::make_unique<ModelDownloadManager>(options);
    }
    return *manager_;
}

}  // namespace vt::test
