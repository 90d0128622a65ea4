#pragma once

#include <chrono>
#include <stop_token>

namespace vt {

// A monotonic clock that keeps counting while the machine is suspended (CLOCK_BOOTTIME), for
// waits of seconds: a back-off begun before a suspend ends on time after the wake.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Waits `seconds` (whole or fractional) on the boot clock. Returns true when the time has passed,
// false as soon as stop is requested (at once, not at the end of the wait). Non-positive
// durations return true at once unless stop is already requested.
bool sleepSeconds(double seconds, std::stop_token stop);

// What waits on time in the engine: the boot clock and sleepSeconds in production, a fake clock in
// tests (a 60-second back-off then runs in microseconds). Implementations are thread-safe.
class Sleeper {
public:
    virtual ~Sleeper();
    // Seconds on this sleeper's monotonic clock.
    virtual double now() = 0;
    // As sleepSeconds().
    virtual bool sleep(double seconds, std::stop_token stop) = 0;

    // The process-wide sleeper over BootClock and sleepSeconds.
    static Sleeper& system();
};

}  // namespace vt
