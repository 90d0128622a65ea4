#pragma once

#include "platform/HttpClient.h"
#include "records/OpenPanelPayload.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vt {

// The analytics transport: exactly one HTTPS POST per call to "<service>/track", with the client
// identification headers, a compact JSON body and a 10-second limit. No queue, no retry, no
// state; any number of calls may be in flight at once, from any thread.
class OpenPanelAPI {
public:
    // Information key holding the service's address (scheme and host, "https://api.example.com").
    static constexpr std::string_view kServiceURLInfoKey = "AnalyticsServiceURL";
    static constexpr std::string_view kSDKVersion = "1.0.0";
    static constexpr double kTimeoutSeconds = 10;

    // "vellumtide-linux".
    static std::string sdkName();
    // The service's address from its information key plus "/track".
    static std::string trackURL();
    // The User-Agent text for this machine's operating-system version string.
    static std::string userAgent();
    // The version part is the second space-separated piece of `osVersion` ("Unknown" when there
    // is none) with every "." replaced by "_".
    static std::string userAgent(std::string_view osVersion);

    // The request send() makes: POST, the headers in order (Content-Type, openpanel-client-id,
    // openpanel-sdk-name, openpanel-sdk-version, User-Agent, and openpanel-client-secret only when
    // a secret is given, an empty one included), the serialised payload as body. Throws vt::Error
    // when the payload cannot be serialised.
    static HttpRequest makeRequest(const OpenPanelPayload& payload, std::string_view clientId,
                                   const std::optional<std::string>& clientSecret,
                                   double timeoutSeconds = kTimeoutSeconds);

    // Sends one request and judges the answer: a status of 200 to 299 succeeds; any other throws
    // OpenPanelError::requestFailed (after logging the response). A serialisation failure throws
    // before anything is sent; a failure of the request itself (no connection, time-out, TLS,
    // cancellation) throws the HttpError unchanged. Blocks until then; `stop` cancels.
    static void send(const OpenPanelPayload& payload, std::string_view clientId,
                     const std::optional<std::string>& clientSecret, std::stop_token stop = {},
                     double timeoutSeconds = kTimeoutSeconds);
};

}  // namespace vt
