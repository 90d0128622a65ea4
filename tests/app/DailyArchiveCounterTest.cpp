/*
 * Exercises the daily counter against a JSON document in a temporary store, with a fixed clock and
 * the time zone pinned to New York so that the local day boundaries are known. A typical test
 * stores a document, builds a counter that loads it, attaches a recorder, and then compares both
 * the stored document and the published values. The document has to be stored before the counter
 * is built, or reload() has to be called after it changes.
 */
#include "app/DailyArchiveCounter.h"

#include "fixtures/TestSupport.h"
#include "platform/Defaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <optional>
#include <vector>

namespace vt {
namespace {

// The fields are UTC, not local time: at(2025, 6, 3, 4, 0) is midnight in New York, four hours
// behind in June.
Date at(int year, int month, int day, int hour, int minute, int second = 0) {
    return Date::fromTimeIntervalSince1970(test::utcSeconds(year, month, day, hour, minute, second));
}

class DailyArchiveCounterTest : public ::testing::Test {
protected:
    // tz_ is already set when the body runs; tzset() then makes the C library take up the new zone
    // for local time calculations.
    DailyArchiveCounterTest() : tz_("TZ", "America/New_York") { ::tzset(); }
    ~DailyArchiveCounterTest() override { ::tzset(); }

    DailyArchiveCounter make() {
        // The clock reads now_ through the fixture on each call, so the counter's idea of the
        // present is whatever the member holds at that moment.
        return DailyArchiveCounter(&defaults_, [this] { return now_; });
    }
    void store(std::int64_t count, Date date, bool enabled) {
        // The date is stored as a number of seconds from the reference date, not from 1970, so raw
        // values in these documents are not Unix times.
        defaults_.set(DailyArchiveCounter::kStorageKey,
                      {{"count", count}, {"lastResetDate", date.timeIntervalSinceReferenceDate}, {"isEnabled", enabled}});
    }
    std::optional<nlohmann::json> stored() const { return defaults_.value(DailyArchiveCounter::kStorageKey); }

    // Everything published, in order, as "count=N" and "enabled=B".
    struct Recorder {
        std::vector<std::string> published;
        DailyArchiveCounter::CountToken count;
        DailyArchiveCounter::EnabledToken enabled;
    };
    // The callbacks keep a reference to the recorder, so it must stay in place while the counter
    // can publish. Since the counter is already built here, its initial load is not among the
    // recorded values.
    static void listen(DailyArchiveCounter& counter, Recorder& recorder) {
        recorder.count = counter.observeCount([&](const std::int64_t& n) { recorder.published.push_back("count=" + std::to_string(n)); });
        recorder.enabled = counter.observeEnabled(
            [&](const bool& b) { recorder.published.push_back(std::string("enabled=") + (b ? "true" : "false")); });
    }

    test::TempDir dir_{"counter"};
    test::ScopedEnv tz_;
    // Uses dir_ for its path, so dir_ has to be declared first.
    Defaults& defaults_ = Defaults::forFile(dir_ / "suite.json");
    // 09:30 in New York on 3 June 2025 (EDT, UTC-4).
    Date now_ = at(2025, 6, 3, 13, 30);
};

TEST_F(DailyArchiveCounterTest, NoDocumentGivesTheDefaultStateAndNothingIsWritten) {
    DailyArchiveCounter counter = make();
    EXPECT_EQ(counter.currentCount(), 0);
    EXPECT_FALSE(counter.isEnabled());
    // With no document there is no stored day to compare with, and neither call may create one.
    counter.resetIfNewDay();
    counter.reload();
    EXPECT_FALSE(stored().has_value());
    DailyArchiveCounter::State state = counter.loadState();
    EXPECT_EQ(state.count, 0);
    // The default state is dated by the injected clock, so a first save made from it counts as
    // today's.
    EXPECT_EQ(state.lastResetDate, now_);
    EXPECT_FALSE(state.isEnabled);
}

TEST_F(DailyArchiveCounterTest, DayRulesFollowTheUsersCalendar) {
    struct Row {
        const char* name;
        Date stored;
        bool resets;
    };
    // The clock stands at 13:30 UTC on 3 June and the local day began at 04:00 UTC. 03:59:59
    // therefore belongs to 2 June and resets, while 04:00:00 does not. Dates ahead of the clock,
    // even on a later day, leave the count alone.
    const Row rows[] = {
        {"yesterday afternoon", at(2025, 6, 2, 18, 0), true},
        {"one second before local midnight", at(2025, 6, 3, 3, 59, 59), true},
        {"local midnight exactly", at(2025, 6, 3, 4, 0, 0), false},
        // Same UTC day as now, but the evening before in New York.
        {"same UTC day, earlier local day", at(2025, 6, 3, 2, 0), true},
        {"earlier today", at(2025, 6, 3, 12, 0), false},
        {"later today", at(2025, 6, 3, 23, 0), false},
        {"tomorrow", at(2025, 6, 4, 15, 0), false},
        {"a year ago", at(2024, 6, 3, 13, 30), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store(12, row.stored, true);
        DailyArchiveCounter counter = make();
        // Building the counter does not apply the day rule: even for last year's date the count is
        // still 12 until resetIfNewDay() is called.
        ASSERT_EQ(counter.currentCount(), 12);
        Recorder recorder;
        listen(counter, recorder);
        counter.resetIfNewDay();
        auto document = stored();
        ASSERT_TRUE(document.has_value());
        if (row.resets) {
            // The whole document is compared: the count drops to 0, the date moves to the clock's
            // time, and the enabled flag survives the reset.
            EXPECT_EQ(*document, nlohmann::json({{"count", 0},
                                                 {"lastResetDate", now_.timeIntervalSinceReferenceDate},
                                                 {"isEnabled", true}}));
            // A reset goes out as a full state, so the flag is published although it was true
            // before.
            EXPECT_EQ(recorder.published, (std::vector<std::string>{"count=0", "enabled=true"}));
            EXPECT_EQ(counter.currentCount(), 0);
        } else {
            EXPECT_EQ((*document)["count"], 12);
            // Without a reset the stored date keeps its own time of day; it is not moved up to
            // now.
            EXPECT_EQ((*document)["lastResetDate"].get<double>(), row.stored.timeIntervalSinceReferenceDate);
            EXPECT_TRUE(recorder.published.empty());
        }
    }
}

TEST_F(DailyArchiveCounterTest, UndecodableDocumentsGiveTheDefaultStateAndStayUntilTheNextSave) {
    // One bad or missing field spoils the document as a whole: the valid count of 3 in the first
    // row is not salvaged, and 3.5 is not rounded.
    const nlohmann::json rows[] = {
        {{"count", 3}, {"lastResetDate", 1.5}},                                    // no isEnabled
        {{"count", "3"}, {"lastResetDate", 1.5}, {"isEnabled", true}},             // count as text
        {{"count", 3.5}, {"lastResetDate", 1.5}, {"isEnabled", true}},             // not integral
        {{"count", 3}, {"lastResetDate", "2025-06-03"}, {"isEnabled", true}},      // date as text
        {{"count", 3}, {"lastResetDate", 1.5}, {"isEnabled", 1}},                  // flag as number
        nlohmann::json::array({3, 1.5, true}),
        "not a document",
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump());
        defaults_.set(DailyArchiveCounter::kStorageKey, row);
        DailyArchiveCounter counter = make();
        EXPECT_EQ(counter.currentCount(), 0);
        EXPECT_FALSE(counter.isEnabled());
        counter.resetIfNewDay();
        counter.reload();
        // Falling back to the defaults happens in memory only; neither the day check nor the
        // reload replaces what could not be read.
        EXPECT_EQ(stored(), row);
    }
}

TEST_F(DailyArchiveCounterTest, ReloadPublishesOnlyWhatChanged) {
    store(4, now_, false);
    DailyArchiveCounter counter = make();
    Recorder recorder;
    listen(counter, recorder);

    // The document still matches what was loaded at construction, so there is nothing to publish.
    counter.reload();
    EXPECT_TRUE(recorder.published.empty());

    store(4, now_, true);
    counter.reload();
    EXPECT_EQ(recorder.published, (std::vector<std::string>{"enabled=true"}));

    store(9, now_, true);
    counter.reload();
    // The recorder accumulates, so the second reload added just "count=9"; the unchanged flag was
    // not repeated.
    EXPECT_EQ(recorder.published, (std::vector<std::string>{"enabled=true", "count=9"}));
    EXPECT_EQ(counter.currentCount(), 9);
}

TEST_F(DailyArchiveCounterTest, BadgeSettingKeepsTheStoredCountAndDateAndPublishesBoth) {
    Date earlier = at(2025, 6, 3, 12, 0);
    store(7, earlier, false);
    DailyArchiveCounter counter = make();
    Recorder recorder;
    listen(counter, recorder);

    // What the General tab does when the badge is switched on.
    DailyArchiveCounter::State state = counter.loadState();
    // Changing a loaded state, rather than building a fresh one, is what carries the count of 7
    // and the earlier date through the save.
    state.isEnabled = true;
    counter.saveState(state);

    EXPECT_EQ(*stored(), nlohmann::json({{"count", 7}, {"lastResetDate", earlier.timeIntervalSinceReferenceDate}, {"isEnabled", true}}));
    // Unlike reload(), a save publishes both values without comparing them: the count was 7 before
    // as well.
    EXPECT_EQ(recorder.published, (std::vector<std::string>{"count=7", "enabled=true"}));

    // Saved unchanged: both are published again.
    counter.saveState(state);
    // Two values from each of the two saves.
    EXPECT_EQ(recorder.published.size(), 4u);
}

TEST_F(DailyArchiveCounterTest, SaveThatCannotBeWrittenPublishesNothing) {
    // A regular file stands where the store's parent folder would have to be, so suite.json cannot
    // be created beneath it.
    test::writeTextFile(dir_ / "not-a-folder", "x");
    Defaults& unwritable = Defaults::forFile(dir_ / "not-a-folder" / "suite.json");
    DailyArchiveCounter counter(&unwritable, [this] { return now_; });
    Recorder recorder;
    listen(counter, recorder);
    counter.saveState(DailyArchiveCounter::State{5, now_, true});
    EXPECT_TRUE(recorder.published.empty());
    // The failed save leaves the state in memory as it was too: 0 and off, not the 5 and on that
    // were passed in.
    EXPECT_EQ(counter.currentCount(), 0);
    EXPECT_FALSE(counter.isEnabled());
}

TEST_F(DailyArchiveCounterTest, WithoutAStoreTheSharedSuiteHoldsTheDocument) {
    DailyArchiveCounter counter(nullptr, [this] { return now_; });
    counter.saveState(DailyArchiveCounter::State{2, now_, true});
    auto document = Defaults::shared().value(DailyArchiveCounter::kStorageKey);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ((*document)["count"], 2);
    // A second counter, also without a store, finds the 2 written by the first, so the two share
    // the document rather than any state in memory.
    EXPECT_EQ(DailyArchiveCounter(nullptr).currentCount(), 2);
}

}  // namespace
}  // namespace vt
