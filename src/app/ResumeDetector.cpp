/*
 * Passes on the sleep and wake events of an inner monitor, if there is one, and adds wakes found
 * by comparing how far two clocks moved between ticks. Both routes share the last clock reading
 * and a flag that a wake was already reported, which is how a resume seen by both is told once.
 */
#include "app/ResumeDetector.h"

#include "platform/Log.h"

#include <time.h>

#include <cmath>

namespace vt {

namespace {

constexpr const char* kResumeDetectorTag = "Vellumtide";

double secondsOn(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string ResumeDetector::wakeName(double suspendedSeconds) {
    return "boot clock ahead by " + std::to_string(static_cast<long long>(std::llround(suspendedSeconds))) + " s";
}

ResumeDetector::ResumeDetector(std::unique_ptr<SleepWakeMonitor> inner, Scheduler& scheduler)
    : ResumeDetector(std::move(inner), scheduler, Options{}) {}

ResumeDetector::ResumeDetector(std::unique_ptr<SleepWakeMonitor> inner, Scheduler& scheduler, Options options)
    : inner_(std::move(inner)), scheduler_(scheduler), options_(std::move(options)) {
    if (!options_.readClocks)
        options_.readClocks = [] { return ClockPair{secondsOn(CLOCK_BOOTTIME), secondsOn(CLOCK_MONOTONIC)}; };
}

// The tick function holds a pointer to this object, so it must not run after this.
ResumeDetector::~ResumeDetector() { ticks_.cancel(); }

void ResumeDetector::start(Handlers handlers) {
    if (started_) return;
    started_ = true;
    handlers_ = std::move(handlers);
    // Read before the first tick: measured from zero, that tick would take all the time suspended
    // since boot for a new suspend.
    last_ = options_.readClocks();
    if (inner_) {
        Handlers inner;
        inner.willSleep = [this](SleepDelay delay) {
            wokeSinceSleep_ = false;
            if (handlers_.willSleep) handlers_.willSleep(std::move(delay));
        };
        inner.didWake = [this](const std::string& name) { innerDidWake(name); };
        inner.screensDidWake = [this](const std::string& name) {
            if (handlers_.screensDidWake) handlers_.screensDidWake(name);
        };
        inner_->start(std::move(inner));
    }
    ticks_ = scheduler_.every(options_.tickSeconds, [this] { tick(); });
}

void ResumeDetector::innerDidWake(const std::string& name) {
    // The clocks measure from this wake on: the suspend it ended is not found again.
    last_ = options_.readClocks();
    if (wokeSinceSleep_) {
        logLine(kResumeDetectorTag, "Wake event (%@) — this resume was already reported", name);
        return;
    }
    wokeSinceSleep_ = true;
    if (handlers_.didWake) handlers_.didWake(name);
}

void ResumeDetector::tick() {
    const ClockPair now = options_.readClocks();
    // If the boot clock moved 65 s since the last reading and the monotonic clock 5 s, the machine
    // was suspended for 60 s.
    const double suspended = (now.boottime - last_.boottime) - (now.monotonic - last_.monotonic);
    last_ = now;
    // A gap of exactly the minimum does not count. The reading has already moved on, so small gaps
    // do not add up over several ticks.
    if (suspended <= options_.minimumSuspendSeconds) return;
    // Set before the handler runs, so that the inner monitor's later wake for the same sleep is
    // dropped by innerDidWake().
    wokeSinceSleep_ = true;
    if (handlers_.didWake) handlers_.didWake(wakeName(suspended));
}

}  // namespace vt
