/*
 * Asks the kernel over rtnetlink for its routes and looks for a default route in one table. Each
 * look opens a fresh socket, sends a dump request and reads the reply to its end. The wait
 * subscribes to route changes, then alternates between a look and a poll that sleeps until a
 * change arrives or a stop is requested. The change messages only prompt another look; their
 * content is not parsed.
 */
#include "app/DefaultRouteWatch.h"

#include "platform/Error.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

namespace {

// Owns one descriptor and closes it at the end of its scope, also when fail() throws. A moved-from
// object holds -1, so the descriptor is closed once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, int error) {
    throw Error("The network state cannot be read.",
                "DefaultRouteWatch.failed(" + what + ": " + std::strerror(error) + ")");
}

// With `groups` 0 the socket hears the replies to its own requests; RTMGRP bits subscribe it to
// the kernel's change messages as well.
Fd openNetlink(std::uint32_t groups) {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) fail("socket", errno);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind", errno);
    return fd;
}

// Whether one RTM_NEWROUTE message is a default unicast route of `table`.
bool isDefaultRoute(const nlmsghdr* header, std::uint32_t table) {
    // The length is checked before the payload is read, so a message too short for an rtmsg is
    // refused and not read past its end.
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return false;
    // rtm_table is one byte wide, so a table number such as 1000 does not fit. The RTA_TABLE
    // attribute carries the full 32 bits and replaces the header's value when present.
    std::uint32_t routeTable = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
            std::memcpy(&routeTable, RTA_DATA(a), sizeof routeTable);
    return routeTable == table;
}

bool dumpHasDefaultRoute(std::uint32_t table) {
    Fd fd = openNetlink(0);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // AF_UNSPEC asks for the routes of every family, so one dump covers both IPv4 and IPv6.
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        fail("sendto", errno);

    std::vector<char> buffer(32768);
    bool found = false;
    while (true) {
        ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("recv", errno);
        }
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) return found;
            if (header->nlmsg_type == NLMSG_ERROR) {
                // The kernel reports an errno negated, so -13 becomes 13 for strerror.
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                fail("route dump", -error->error);
            }
            // A match does not end the loop: the answer is returned once the dump is complete,
            // which can take several datagrams.
            if (isDefaultRoute(header, table)) found = true;
        }
        if (n == 0) return found;
    }
}

}  // namespace

DefaultRouteWatch::DefaultRouteWatch(std::uint32_t table) : table_(table) {}

bool DefaultRouteWatch::hasDefaultRoute() const { return dumpHasDefaultRoute(table_); }

bool DefaultRouteWatch::waitForDefaultRoute(std::stop_token stop) const {
    if (stop.stop_requested()) return false;
    // Subscribed before the first look, so that a route added in between is not missed.
    Fd changes = openNetlink(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    // The poll below has no timeout, so a stop request needs a descriptor of its own to interrupt
    // it.
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) fail("eventfd", errno);
    // Declared after `wake` and so destroyed before it: the destructor waits for a callback
    // running on another thread, which keeps the write from reaching a closed descriptor.
    std::stop_callback onStop(stop, [fd = wake.get()] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
    });
    std::vector<char> buffer(32768);
    while (!stop.stop_requested()) {
        if (hasDefaultRoute()) return true;
        pollfd fds[2] = {{changes.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll", errno);
        }
        if (fds[1].revents) break;
        // Drain what arrived; the next look at the table decides. An overrun (ENOBUFS) only
        // means changes were lost, which the look makes up for.
        while (::recv(changes.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
    return false;
}

}  // namespace vt
