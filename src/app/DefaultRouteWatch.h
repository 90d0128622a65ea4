#pragma once

#include <cstdint>
#include <stop_token>

namespace vt {

// The kernel's routing table read over rtnetlink: whether it holds a default route (IPv4 or
// IPv6, a unicast route with a zero-length destination), and a wait until it does. No Qt; the
// network path's fallback where no reachability backend loads. Thread-safe: every call opens
// its own sockets, in the network namespace of the calling thread.
class DefaultRouteWatch {
public:
    // `table` is the routing table to look at (the main table by default).
    explicit DefaultRouteWatch(std::uint32_t table = 254);

    // Throws vt::Error when the routing table cannot be read.
    bool hasDefaultRoute() const;
    // Blocks until a default route exists (at once when one does); false as soon as stop is
    // requested. Throws vt::Error when route changes cannot be followed.
    bool waitForDefaultRoute(std::stop_token stop) const;

private:
    std::uint32_t table_;
};

}  // namespace vt
