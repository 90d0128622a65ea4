#pragma once

#include <chrono>
#include <cstdint>

namespace vt {

// The rule a greeting or a response is held to while it is awaited on a connection: two bounds,
// each for what it is for.
//
//   silence   no byte of it for `window`, counted from when it came to be awaited (the end of
//             the response before it, or the last write) and then from each arrival: a link gone
//             dead (a Wi-Fi that dropped, a NAT that forgot the connection) or a server that
//             hangs, whatever the response's size;
//   progress  once it has begun, each further `leastBytes` of it within `window` of the
//             arrival that made the step before (its first byte makes the first), or its whole
//             rest when less is left: a server that sends a byte now and then, which silence
//             alone never finds.
//
// No size counts: a slow but steady link (a few KiB a second) carries a response of any size,
// while a byte a second is given up within two windows of the wait's start. Holds no clock of
// its own: it is told the arrivals and their times and says when the response is given up, so it
// can be tested as a function of a timeline. Not thread-safe.
class ResponsePace {
public:
    using Clock = std::chrono::steady_clock;

    struct Rule {
        std::chrono::milliseconds window{60'000};
        // Zero leaves silence alone.
        std::uint64_t leastBytes = 1024;
    };
    enum class Fault { silence, slowness };
    struct GiveUp {
        Clock::time_point at;
        Fault fault = Fault::silence;
        // Slowness: the bytes that came since the last step, fewer than `leastBytes`.
        std::uint64_t bytes = 0;
    };

    ResponsePace(Rule rule, Clock::time_point awaitedFrom);

    // A new response is awaited from `at`: the one before came whole, or a command went out.
    void await(Clock::time_point at);
    // `bytes` more of the response awaited arrived at `at` (never earlier than a time told before).
    void received(std::uint64_t bytes, Clock::time_point at);
    // When the response is given up unless more of it comes first (or it comes whole), and why.
    GiveUp giveUp() const;
    const Rule& rule() const { return rule_; }

private:
    Rule rule_;
    Clock::time_point lastArrival_;  // or the start of the wait, before the first byte
    bool begun_ = false;
    Clock::time_point stepFrom_;     // the arrival that made the last step
    std::uint64_t stepBytes_ = 0;    // bytes after it
};

}  // namespace vt
