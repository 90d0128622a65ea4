#pragma once

#include "app/AppcastFetcher.h"

#include <cstddef>

namespace vt {

class HttpClient;

// Reads the update feed with one GET over the HTTP client: https only (redirects included), the
// certificate verified, a 60-second limit, and a body of at most kMaxBodyBytes (a longer one is
// an error, so that a hostile or broken server cannot fill the memory). Thread-safe.
class HttpsAppcastFetcher final : public AppcastFetcher {
public:
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
    static constexpr double kTimeoutSeconds = 60;

    // `http` null means HttpClient::shared().
    explicit HttpsAppcastFetcher(HttpClient* http = nullptr);
    Response fetch(const std::string& url, std::stop_token stop) override;

private:
    HttpClient& http_;
};

}  // namespace vt
