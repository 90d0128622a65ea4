#pragma once

// A stand-in analytics service for the records tests: an HTTPS server on loopback that the
// transport is pointed at through the information file, trusted through SSL_CERT_FILE, and a
// defaults store of the test's own.

#include "platform/Defaults.h"
#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <chrono>
#include <string>
#include <vector>

namespace vt::test {

class AnalyticsService {
public:
    AnalyticsService()
        : ca_(TestCA::make(dir_ / "ca")),
          server_(ca_),
          trust_("SSL_CERT_FILE", ca_.caCert.string()),
          info_("VELLUMTIDE_INFO_FILE", (dir_ / "info.json").string()) {
        writeInfo({{"AnalyticsServiceURL", server_.baseURL()}});
        server_.route("POST", "/track", [this](const HttpsRequest&) {
            std::lock_guard lock(mutex_);
            HttpsResponse r = HttpsResponse::text(status_, body_);
            r.delay = delay_;
            return r;
        });
    }

    void writeInfo(const nlohmann::json& keys) { writeTextFile(dir_ / "info.json", keys.dump()); }

    HttpsServer& server() { return server_; }
    Defaults& defaults() { return defaults_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // What the next requests are answered with (set before they are made).
    void answer(int status, std::string body = "", std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        delay_ = delay;
    }

    // The JSON bodies of the requests received so far.
    std::vector<nlohmann::json> bodies() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server_.requests()) out.push_back(nlohmann::json::parse(r.body));
        return out;
    }
    std::vector<HttpsRequest> requests() const { return server_.requests(); }

private:
    TempDir dir_{"analytics"};
    TestCA ca_;
    HttpsServer server_;
    ScopedEnv trust_;
    ScopedEnv info_;
    Defaults& defaults_ = Defaults::forFile(dir_ / "suite.json");
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace vt::test
