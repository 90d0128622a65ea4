#pragma once

#include "platform/Dates.h"
#include "triage/ObserverList.h"

#include <cstdint>
#include <string_view>

namespace vt {

class Defaults;

// The tray icon's small observable store: `isEnabled` (the count badge may show) and
// `currentCount` (the count of the current day), kept as one JSON document under
// "dailyArchiveCounter" in the shared suite ({"count", "lastResetDate" as seconds since
// 2001-01-01 UTC, "isEnabled"}). Main thread only; observers hear of each published value.
class DailyArchiveCounter {
public:
    struct State {
        std::int64_t count = 0;
        Date lastResetDate;
        bool isEnabled = false;
    };

    static constexpr std::string_view kStorageKey = "dailyArchiveCounter";

    // `defaults` null means the shared suite (the standard defaults when it cannot be opened).
    // `now` is the wall clock (tests pass their own).
    explicit DailyArchiveCounter(Defaults* defaults = nullptr, std::function<Date()> now = {});

    std::int64_t currentCount() const { return currentCount_; }
    bool isEnabled() const { return isEnabled_; }

    // The stored state, or the default state (count 0, now, disabled) when there is none or it
    // does not decode. Writes nothing.
    State loadState() const;
    // Stores the state and publishes both values (also when unchanged).
    void saveState(const State& state);
    // Publishes the stored values that differ from the current ones.
    void reload();
    // Stores count 0 and now when the stored date lies before today (the user's calendar).
    void resetIfNewDay();

    // Called after each published value (also when it is published unchanged by saveState).
    using CountToken = ObserverList<std::int64_t>::Token;
    using EnabledToken = ObserverList<bool>::Token;
    [[nodiscard]] CountToken observeCount(std::function<void(const std::int64_t&)> callback);
    [[nodiscard]] EnabledToken observeEnabled(std::function<void(const bool&)> callback);

private:
    void publishCount(std::int64_t count);
    void publishEnabled(bool enabled);

    Defaults& defaults_;
    std::function<Date()> now_;
    std::int64_t currentCount_ = 0;
    bool isEnabled_ = false;
    ObserverList<std::int64_t> countObservers_;
    ObserverList<bool> enabledObservers_;
};

}  // namespace vt
