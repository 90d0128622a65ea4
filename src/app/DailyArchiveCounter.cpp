/*
 * Keeps a count for the current day and an enabled flag as one document in the defaults store,
 * with a copy of both in memory for observers. The store is the source of truth: reload() and
 * resetIfNewDay() read it afresh instead of relying on the copy. saveState() writes first and
 * publishes afterwards, so observers hear only of values the store accepted.
 */
#include "app/DailyArchiveCounter.h"

#include "platform/Defaults.h"
#include "platform/Error.h"

#include <nlohmann/json.hpp>

namespace vt {

namespace {

// The stored document, decoded the way the platform's JSON decoder reads it: all three keys, each
// of its own type (an integral count, a number of seconds, a Boolean).
std::optional<DailyArchiveCounter::State> decodeState(const nlohmann::json& value) {
    // A missing key or wrong type rejects the whole document, so a half-valid state is never mixed
    // with defaults.
    if (!value.is_object()) return std::nullopt;
    auto count = value.find("count");
    auto date = value.find("lastResetDate");
    auto enabled = value.find("isEnabled");
    if (count == value.end() || date == value.end() || enabled == value.end()) return std::nullopt;
    if (!date->is_number() || !enabled->is_boolean()) return std::nullopt;
    DailyArchiveCounter::State state;
    if (count->is_number_integer()) {
        state.count = count->get<std::int64_t>();
    } else if (count->is_number_float()) {
        double d = count->get<double>();
        // A count stored as a float is accepted only when it is whole: 5.0 reads as 5, while 5.5
        // rejects the document.
        if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
        state.count = static_cast<std::int64_t>(d);
    } else {
        return std::nullopt;
    }
    state.lastResetDate = Date::fromTimeIntervalSinceReferenceDate(date->get<double>());
    state.isEnabled = enabled->get<bool>();
    return state;
}

}  // namespace

// A null `defaults` selects the shared store and an empty `now` the real clock. The fields are set
// directly, without notifying, as nobody can be observing yet.
DailyArchiveCounter::DailyArchiveCounter(Defaults* defaults, std::function<Date()> now)
    : defaults_(defaults ? *defaults : Defaults::shared()), now_(now ? std::move(now) : std::function<Date()>(Date::now)) {
    State state = loadState();
    currentCount_ = state.count;
    isEnabled_ = state.isEnabled;
}

DailyArchiveCounter::State DailyArchiveCounter::loadState() const {
    if (auto stored = defaults_.value(kStorageKey))
        if (auto state = decodeState(*stored)) return *state;
    // With nothing usable stored, counting starts at zero, disabled and dated now, so
    // resetIfNewDay() sees no day change. This state is not written back here.
    return State{0, now_(), false};
}

void DailyArchiveCounter::saveState(const State& state) {
    nlohmann::json document = {
        {"count", state.count},
        {"lastResetDate", state.lastResetDate.timeIntervalSinceReferenceDate},
        {"isEnabled", state.isEnabled},
    };
    try {
        defaults_.set(kStorageKey, std::move(document));
    } catch (const Error&) {
        // A store that cannot be written keeps the values shown as they were.
        return;
    }
    // Both observers are notified after each successful save, even when a value is unchanged.
    publishCount(state.count);
    publishEnabled(state.isEnabled);
}

void DailyArchiveCounter::reload() {
    State state = loadState();
    // Unlike saveState(), this notifies only for a value that differs from the copy in memory, so
    // repeated reloads stay quiet.
    if (state.count != currentCount_) publishCount(state.count);
    if (state.isEnabled != isEnabled_) publishEnabled(state.isEnabled);
}

void DailyArchiveCounter::resetIfNewDay() {
    State state = loadState();
    Date now = now_();
    // Compares local calendar days, not elapsed hours: from 23:50 to 00:05 counts as a new day,
    // 00:05 to 23:50 does not. A clock set back to an earlier day resets nothing.
    if (startOfLocalDay(now) > startOfLocalDay(state.lastResetDate)) {
        // Read again just before writing, so that an enabled flag changed since the first read is
        // carried over.
        State latest = loadState();
        saveState(State{0, now, latest.isEnabled});
    }
}

DailyArchiveCounter::CountToken DailyArchiveCounter::observeCount(std::function<void(const std::int64_t&)> callback) {
    return countObservers_.add(std::move(callback));
}

DailyArchiveCounter::EnabledToken DailyArchiveCounter::observeEnabled(std::function<void(const bool&)> callback) {
    return enabledObservers_.add(std::move(callback));
}

void DailyArchiveCounter::publishCount(std::int64_t count) {
    // The field is updated before the observers run, so one that reads the counter from its
    // callback sees the new value.
    currentCount_ = count;
    countObservers_.notify(count);
}

void DailyArchiveCounter::publishEnabled(bool enabled) {
    isEnabled_ = enabled;
    enabledObservers_.notify(enabled);
}

}  // namespace vt
