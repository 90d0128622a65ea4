#include "platform/Clock.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace vt {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

bool sleepSeconds(double seconds, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (!(seconds > 0)) return true;  // also NaN
    // A century is "for ever" here (infinity included) and keeps the nanoseconds from overflowing.
    constexpr double kLongest = 100.0 * 365 * 86400;
    const auto deadline = BootClock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                 std::min(seconds, kLongest) * 1e9));

    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    // Declared after what it touches, so it is gone (and any callback running on another thread
    // has finished) before they are.
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mutex);
        stopped = true;
        cv.notify_all();
    });

    std::unique_lock lock(mutex);
    while (!stopped) {
        auto remaining = deadline - BootClock::now();
        if (remaining <= BootClock::duration::zero()) return true;
        // The condition variable waits on the monotonic clock, which stands still while the
        // machine is suspended; short slices let the boot clock decide when the time is up.
        auto slice = std::min<BootClock::duration>(remaining, std::chrono::seconds(1));
        cv.wait_for(lock, slice, [&] { return stopped; });
    }
    return false;
}

Sleeper::~Sleeper() = default;

namespace {

class SystemSleeper final : public Sleeper {
public:
    double now() override {
        return std::chrono::duration<double>(BootClock::now().time_since_epoch()).count();
    }
    bool sleep(double seconds, std::stop_token stop) override { return sleepSeconds(seconds, std::move(stop)); }
};

}  // namespace

Sleeper& Sleeper::system() {
    static SystemSleeper sleeper;
    return sleeper;
}

}  // namespace vt
