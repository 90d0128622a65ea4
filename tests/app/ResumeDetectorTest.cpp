// The resume the clocks find (the boot clock running ahead of the monotonic one between two
// ticks), alone and beside logind's own wake for the same resume, on a manual scheduler and an
// injected pair of clocks.
#include "app/ResumeDetector.h"

#include "fixtures/TestSupport.h"
#include "platform/Scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vt {
namespace {

// What logind would say, sent by the test.
class SentSleepWake final : public SleepWakeMonitor {
public:
    void start(Handlers handlers) override { handlers_ = std::move(handlers); }
    void sleep() { handlers_.willSleep(nullptr); }
    void wake() { handlers_.didWake("logind PrepareForSleep(false)"); }
    void screensWake() { handlers_.screensDidWake("ScreenSaver ActiveChanged(false)"); }

private:
    Handlers handlers_;
};

class ResumeDetectorTest : public ::testing::Test {
protected:
    // The detector over a stand-in for logind (none: no logind at all), heard by `events`.
    void start(bool withLogind) {
        auto inner = withLogind ? std::make_unique<SentSleepWake>() : nullptr;
        logind_ = inner.get();
        ResumeDetector::Options options;
        options.readClocks = [this] { return clocks_; };
        detector_ = std::make_unique<ResumeDetector>(std::move(inner), scheduler_, options);
        SleepWakeMonitor::Handlers handlers;
        handlers.willSleep = [this](SleepWakeMonitor::SleepDelay) { events_.push_back("sleep"); };
        handlers.didWake = [this](const std::string& name) { events_.push_back("wake: " + name); };
        handlers.screensDidWake = [this](const std::string& name) { events_.push_back("screens: " + name); };
        detector_->start(handlers);
    }
    // Time passes awake: both clocks and the scheduler move on.
    void awake(double seconds) {
        clocks_.boottime += seconds;
        clocks_.monotonic += seconds;
        scheduler_.advance(seconds);
    }
    // The machine is suspended: only the boot clock counts it.
    void suspended(double seconds) { clocks_.boottime += seconds; }

    ManualScheduler scheduler_;
    ResumeDetector::ClockPair clocks_{1000, 400};
    SentSleepWake* logind_ = nullptr;
    std::unique_ptr<ResumeDetector> detector_;
    std::vector<std::string> events_;
};

TEST_F(ResumeDetectorTest, WithoutLogindAResumeIsFoundAtTheNextTickOnce) {
    start(false);
    awake(60);
    EXPECT_TRUE(events_.empty());
    suspended(3);  // not more than a few seconds: no suspend worth a restart
    awake(5);
    EXPECT_TRUE(events_.empty());

    awake(2);
    suspended(600);
    awake(3);  // the tick that was due during the suspend
    EXPECT_EQ(events_, std::vector<std::string>{"wake: boot clock ahead by 600 s"});
    awake(30);
    EXPECT_EQ(events_.size(), 1u);  // measured from the last tick on
}

TEST_F(ResumeDetectorTest, LogindsWakeAndTheClocksFindingOfOneResumeAreOneWake) {
    start(true);
    struct Row {
        const char* name;
        bool logindFirst;
    };
    for (const Row row : {Row{"logind first", true}, Row{"the clocks first", false}}) {
        SCOPED_TRACE(row.name);
        events_.clear();
        awake(10);
        logind_->sleep();
        suspended(3600);
        if (row.logindFirst) logind_->wake();
        awake(5);
        if (!row.logindFirst) logind_->wake();
        awake(20);
        ASSERT_EQ(events_.size(), 2u);
        EXPECT_EQ(events_[0], "sleep");
        EXPECT_EQ(events_[1], row.logindFirst ? "wake: logind PrepareForSleep(false)" : "wake: boot clock ahead by 3600 s");
    }
    // A suspend logind did not see (no sleep before it) is still found; the screens pass through.
    events_.clear();
    suspended(120);
    awake(5);
    logind_->screensWake();
    EXPECT_EQ(events_, (std::vector<std::string>{"wake: boot clock ahead by 120 s",
                                                 "screens: ScreenSaver ActiveChanged(false)"}));
}

}  // namespace
}  // namespace vt
