/*
 * Turns an analytics payload into one POST and waits for the answer. send() has makeRequest()
 * build the whole request first, so a payload that fails to serialise stops there, then hands it
 * to the shared HttpClient and judges the status that comes back. The address is looked up and the
 * User-Agent composed anew for each request.
 */
#include "records/OpenPanelAPI.h"

#include "platform/InfoKeys.h"
#include "platform/Log.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "records/OpenPanelError.h"

namespace vt {

namespace {
constexpr std::string_view kOpenPanelAPITag = "OpenPanelAPI";
}  // namespace

std::string OpenPanelAPI::sdkName() { return "vellumtide-linux"; }

std::string OpenPanelAPI::trackURL() {
    std::string base = infoValue(kServiceURLInfoKey);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/track";
}

std::string OpenPanelAPI::userAgent(std::string_view osVersion) {
    // Pieces split at every single space, as the version string's own words are.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t space = osVersion.find(' ', start);
        pieces.push_back(osVersion.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    // "Linux 6.1.0 x" gives "6.1.0", sent as "6_1_0"; "Linux" alone is one piece and gives
    // "Unknown". Two spaces in a row make the second piece empty, and the version with it.
    std::string version = pieces.size() < 2 ? std::string("Unknown") : std::string(pieces[1]);
    for (char& c : version)
        if (c == '.') c = '_';
    return "Mozilla/5.0 (X11; Linux " + version + ") AppleWebKit/605.1.15 (KHTML, like Gecko) " + sdkName() + "/" +
           std::string(kSDKVersion);
}

std::string OpenPanelAPI::userAgent() { return userAgent(operatingSystemVersionString()); }

HttpRequest OpenPanelAPI::makeRequest(const OpenPanelPayload& payload, std::string_view clientId,
                                      const std::optional<std::string>& clientSecret, double timeoutSeconds) {
    HttpRequest request;
    request.url = trackURL();
    request.method = "POST";
    request.headers = {
        {"Content-Type", "application/json"},
        {"openpanel-client-id", std::string(clientId)},
        {"openpanel-sdk-name", sdkName()},
        {"openpanel-sdk-version", std::string(kSDKVersion)},
        {"User-Agent", userAgent()},
    };
    if (clientSecret) request.headers.emplace_back("openpanel-client-secret", *clientSecret);
    request.body = payload.serialized();
    request.timeoutSeconds = timeoutSeconds;
    return request;
}

void OpenPanelAPI::send(const OpenPanelPayload& payload, std::string_view clientId,
                        const std::optional<std::string>& clientSecret, std::stop_token stop, double timeoutSeconds) {
    HttpRequest request = makeRequest(payload, clientId, clientSecret, timeoutSeconds);
    HttpResponse response = HttpClient::shared().send(request, stop);
    // A status below 100 is no HTTP status, so it counts as no response: logged in its own words,
    // but thrown as the same error as a refusal.
    if (response.status < 100) {
        logLine(kOpenPanelAPITag, "Error: Invalid response type");
        throw OpenPanelError::requestFailed();
    }
    // Logged before the status is judged, so that the text of a refusal reaches the log too.
    logLine(kOpenPanelAPITag, "Response %d: %@", response.status, text::isValidUTF8(response.body) ? response.body : std::string("no body"));
    if (response.status < 200 || response.status > 299) {
        logLine(kOpenPanelAPITag, "Error: HTTP %d", response.status);
        throw OpenPanelError::requestFailed();
    }
}

}  // namespace vt
