/*
 * Reads the update feed by filling in one request with its limits and handing it to the HTTP
 * client.
 */
#include "app/HttpsAppcastFetcher.h"

#include "platform/HttpClient.h"

namespace vt {

AppcastFetcher::~AppcastFetcher() = default;

// The client is held by reference, so one passed in must outlive the fetcher.
HttpsAppcastFetcher::HttpsAppcastFetcher(HttpClient* http) : http_(http ? *http : HttpClient::shared()) {}

AppcastFetcher::Response HttpsAppcastFetcher::fetch(const std::string& url, std::stop_token stop) {
    if (url.empty()) throw Error("No update feed address is configured.", "AppcastFetcher.noFeedAddress");
    HttpRequest request;
    request.url = url;  // the HTTP client refuses anything but https, redirects included
    request.timeoutSeconds = kTimeoutSeconds;
    request.maxBodyBytes = kMaxBodyBytes;
    HttpResponse response = http_.send(request, stop);
    // The status is passed on without a check, so the caller has to judge it.
    return Response{std::move(response.body), response.status};
}

}  // namespace vt
