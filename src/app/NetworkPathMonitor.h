#pragma once

#include <stop_token>

namespace vt {

// Whether the machine has a usable network path, for the retry of an account whose start
// failed: the application waits until the path is satisfied before trying once more.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor();
    // Blocks until the path is satisfied (at once when it is now); false when stop is requested
    // first. Any thread but the main one.
    virtual bool waitUntilSatisfied(std::stop_token stop) = 0;
};

}  // namespace vt
