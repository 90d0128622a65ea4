// The rule a response awaited is held to, as a function of when its bytes arrive: whether it is
// given up, when, and for which bound. The rule as connections use it by default: a minute of
// silence, and a KiB a minute once the response has begun.
#include "mail/ResponsePace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vt {
namespace {

using Fault = ResponsePace::Fault;
using namespace std::chrono_literals;

struct Arrival {
    double at;  // seconds from the start of the wait
    std::uint64_t bytes;
};

struct Verdict {
    double at;
    Fault fault;
    bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << (v.fault == Fault::silence ? "silence" : "slowness") << " at " << v.at << " s";
}

// `total` bytes at `bytesPerSecond` from `from` seconds on, a slice every 50 ms, as a paced link
// passes them.
std::vector<Arrival> steady(std::uint64_t total, double bytesPerSecond, double from = 0) {
    std::vector<Arrival> out;
    const auto slice = static_cast<std::uint64_t>(bytesPerSecond / 20);
    for (std::uint64_t sent = 0, i = 0; sent < total; ++i) {
        const std::uint64_t bytes = std::min(slice, total - sent);
        out.push_back({from + 0.05 * static_cast<double>(i), bytes});
        sent += bytes;
    }
    return out;
}

// `bytes` bytes every `every` seconds, `count` times, from `from` on.
std::vector<Arrival> every(double every, std::uint64_t bytes, int count, double from = 0) {
    std::vector<Arrival> out;
    for (int i = 0; i < count; ++i) out.push_back({from + every * i, bytes});
    return out;
}

std::vector<Arrival> joined(std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds the arrivals in order as a connection does, asking before each whether the response was
// given up by then. `whole`: the last arrival completes the response.
std::optional<Verdict> judge(const std::vector<Arrival>& arrivals, bool whole) {
    const ResponsePace::Clock::time_point start{std::chrono::hours(1)};
    const auto seconds = [&](ResponsePace::Clock::time_point t) {
        return std::round(std::chrono::duration<double>(t - start).count() * 1000) / 1000;
    };
    const auto at = [&](double s) {
        return start + std::chrono::duration_cast<ResponsePace::Clock::duration>(std::chrono::duration<double>(s));
    };
    ResponsePace pace(ResponsePace::Rule{}, start);
    for (const Arrival& arrival : arrivals) {
        const ResponsePace::GiveUp giveUp = pace.giveUp();
        if (giveUp.at <= at(arrival.at)) return Verdict{seconds(giveUp.at), giveUp.fault};
        pace.received(arrival.bytes, at(arrival.at));
    }
    if (whole) return std::nullopt;
    const ResponsePace::GiveUp giveUp = pace.giveUp();
    return Verdict{seconds(giveUp.at), giveUp.fault};
}

TEST(ResponsePace, SilenceOrTooFewBytesGiveAResponseUpAndNoSizeOrSteadySlowPaceDoes) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Row {
        const char* name;
        std::vector<Arrival> arrivals;
        bool whole;
        std::optional<Verdict> expected;
    };
    const std::vector<Row> rows = {
        {"nothing at all", {}, false, Verdict{60, Fault::silence}},
        {"a byte a second from the start", every(1, 1, 300), true, Verdict{60, Fault::slowness}},
        {"a byte a second after 59 s of silence", every(1, 1, 300, 59), true, Verdict{119, Fault::slowness}},
        {"a byte a second, a 40-byte answer whole within the minute", every(1, 1, 40), true, std::nullopt},
        {"16 bytes a second, just under a KiB a minute", every(1, 16, 600), true, Verdict{60, Fault::slowness}},
        {"18 bytes a second for ten minutes", every(1, 18, 600), true, std::nullopt},
        {"a KiB at once every 59 s for ten minutes", every(59, 1024, 11), true, std::nullopt},
        {"1 MiB at 6 KiB/s", steady(MiB, 6 * 1024), true, std::nullopt},
        {"25 MB at 4 KiB/s", steady(25'000'000, 4 * 1024), true, std::nullopt},
        {"59 s of thought, then 1 MiB at 6 KiB/s", steady(MiB, 6 * 1024, 59), true, std::nullopt},
        {"1 MiB at 6 KiB/s with 50 s of stall in the middle",
         joined(steady(MiB / 2, 6 * 1024), steady(MiB / 2, 6 * 1024, 85.35 + 50)), true, std::nullopt},
        // A fifth in slices of 51 KiB, the last at 0.15 s and 4.95 s: a minute of silence from there.
        {"1 MiB silenced a fifth of the way in", every(0.05, 52428, 4), false, Verdict{60.15, Fault::silence}},
        {"25 MiB silenced a fifth of the way in", every(0.05, 52428, 100), false, Verdict{64.95, Fault::silence}},
        {"1 MiB at 6 KiB/s silenced halfway", steady(MiB / 2, 6 * 1024), false, Verdict{145.35, Fault::silence}},
        // Its last bytes make no KiB of their own: the minute counts from the KiB before them.
        {"a KiB and then 100 bytes, then nothing", {{0, 1024}, {10, 100}}, false, Verdict{60, Fault::slowness}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(judge(row.arrivals, row.whole), row.expected);
    }
}

// Each response is awaited anew from the end of the one before (or a write): a minute of
// silence and a KiB a minute from there, not from the first response's start. A read of many KiB
// at once is one step: the next KiB is due within a minute of it.
TEST(ResponsePace, EachResponseIsAwaitedAnewAndEachKiBRestartsTheMinute) {
    const ResponsePace::Clock::time_point t{std::chrono::hours(1)};
    ResponsePace pace(ResponsePace::Rule{}, t);
    pace.received(100, t + 50s);
    pace.received(100, t + 60s);
    EXPECT_EQ(pace.giveUp().at, t + 110s);
    EXPECT_EQ(pace.giveUp().fault, Fault::slowness);
    EXPECT_EQ(pace.giveUp().bytes, 200u);
    pace.await(t + 70s);  // it came whole; the next is awaited
    EXPECT_EQ(pace.giveUp().at, t + 130s);
    EXPECT_EQ(pace.giveUp().fault, Fault::silence);

    pace.received(64 * 1024, t + 80s);
    pace.received(400, t + 130s);
    EXPECT_EQ(pace.giveUp().at, t + 140s);
    EXPECT_EQ(pace.giveUp().bytes, 400u);
    pace.received(700, t + 135s);
    EXPECT_EQ(pace.giveUp().at, t + 195s);
    EXPECT_EQ(pace.giveUp().fault, Fault::silence);

    ResponsePace silenceAlone(ResponsePace::Rule{60s, 0}, t);
    silenceAlone.received(1, t + 10s);
    EXPECT_EQ(silenceAlone.giveUp().at, t + 70s);
    EXPECT_EQ(silenceAlone.giveUp().fault, Fault::silence);
}

}  // namespace
}  // namespace vt
