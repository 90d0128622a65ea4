#pragma once

#include <stop_token>
#include <string>

namespace vt {

// What the version policy reads the update feed with. A blocking call from a worker thread.
class AppcastFetcher {
public:
    struct Response {
        std::string body;
        // The HTTP status; 0 when the answer was not an HTTP response.
        long status = 0;
    };

    virtual ~AppcastFetcher();
    // Throws a vt::Error when no answer came (no connection, TLS, a refused address, a body over
    // the size limit, cancellation).
    virtual Response fetch(const std::string& url, std::stop_token stop) = 0;
};

}  // namespace vt
