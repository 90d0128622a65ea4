#pragma once

#include "app/SleepWakeMonitor.h"
#include "platform/Scheduler.h"

#include <functional>
#include <memory>
#include <string>

namespace vt {

// Sleep and wake as another monitor reports them (logind's), and resumes that no bus reported:
// the boot clock (CLOCK_BOOTTIME) counts the time the machine was suspended, the monotonic clock
// (CLOCK_MONOTONIC) does not, so when between two ticks the boot clock ran ahead by more than a
// few seconds, the machine slept in between and has woken up. Where no system bus or no logind
// is reachable, that is the only wake the application hears.
//
// One wake per resume: a resume the clocks found is not reported again when logind's own wake
// for that sleep comes after it, and after logind's wake the clocks measure from then on. Main
// thread only, like every SleepWakeMonitor; the ticks run on `scheduler`.
class ResumeDetector final : public SleepWakeMonitor {
public:
    // Seconds on both clocks, read together.
    struct ClockPair {
        double boottime = 0;
        double monotonic = 0;
    };

    struct Options {
        // CLOCK_BOOTTIME and CLOCK_MONOTONIC.
        std::function<ClockPair()> readClocks;
        // How often the clocks are compared; a resume is noticed at most this long after it.
        double tickSeconds = 5;
        // How far the boot clock must run ahead between two ticks to count as a suspend.
        double minimumSuspendSeconds = 3;
    };

    // The name a wake found by the clocks carries, for the log.
    static std::string wakeName(double suspendedSeconds);

    ResumeDetector(std::unique_ptr<SleepWakeMonitor> inner, Scheduler& scheduler);
    ResumeDetector(std::unique_ptr<SleepWakeMonitor> inner, Scheduler& scheduler, Options options);
    ~ResumeDetector() override;

    // Starts the inner monitor with handlers of its own, and the ticks.
    void start(Handlers handlers) override;

    // Compares the clocks now (the ticks call it).
    void tick();

private:
    void innerDidWake(const std::string& name);

    std::unique_ptr<SleepWakeMonitor> inner_;
    Scheduler& scheduler_;
    Options options_;
    Handlers handlers_;
    ClockPair last_;
    // A wake was reported since the inner monitor's last will-sleep.
    bool wokeSinceSleep_ = false;
    bool started_ = false;
    Scheduler::Handle ticks_;
};

}  // namespace vt
