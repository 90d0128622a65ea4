/*
 * Checks how the processing log is read from its file, sorted into seven days and turned into
 * titles, rows and times. Entries are written by a separate ProcessingLogManager, so they reach
 * the view model only through the log file and a call to loadEntries(), which finishes on the
 * event loop. Time zone, locale and current time are fixed, which makes titles and day limits the
 * same on any machine. The chosen week contains the change to summer time, so days of unequal
 * length are covered too.
 */
#include "settings/ProcessingLogViewModel.h"

#include "app/QtMainThread.h"
#include "app/QtTestLoop.h"
#include "app/TestAppServices.h"
#include "platform/Scheduler.h"
#include "records/ProcessingLogManager.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vt {
namespace {

// Named explicitly so that the day limits do not depend on the zone of the machine running the
// tests.
const QTimeZone kBerlin("Europe/Berlin");

// Berlin time on a day of 2024; summer time began on Sunday 31 March at 02:00.
QDateTime berlin(int month, int day, int hour, int minute = 0, int second = 0) {
    return QDateTime(QDate(2024, month, day), QTime(hour, minute, second), kBerlin);
}
// Goes through whole seconds, so milliseconds are dropped; the times used here have none.
Date dateOf(const QDateTime& time) { return Date::fromTimeIntervalSince1970(static_cast<double>(time.toSecsSinceEpoch())); }

class ProcessingLogViewModelTest : public ::testing::Test {
protected:
    // The log file lies at a fixed place and survives a test, so it is removed here; otherwise
    // entries of an earlier test would be counted.
    ProcessingLogViewModelTest() {
        parts_.mainThread = &mainThread_;
        parts_.scheduler = &scheduler_;
        services_ = std::make_unique<test::TestAppServices>(parts_);
        std::filesystem::remove(logFile());
    }

    static std::filesystem::path logFile() {
        return *ProcessingLogManager().logDirectoryURL() / std::string(ProcessingLogManager::kFileName);
    }

    ActivityCalendar calendar() const {
        ActivityCalendar c;
        c.timeZone = kBerlin;
        c.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        // Copies the current value of now_ into the function, so a calendar already handed out
        // keeps its time and does not depend on the fixture.
        c.now = [now = now_] { return now; };
        return c;
    }

    // Entries are added oldest first: the log lists the last one added first.
    ProcessingLogEntry add(const std::string& subject, const QDateTime& processed, const QDateTime& sent,
                           bool archived = false) {
        auto entry = ProcessingLogEntry::make(UUID::random(), dateOf(processed), dateOf(sent), "Ann <ann@example.org>", {},
                                              subject, "body", archived, "because", false, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt);
        // The writer gets the fixed time because adding an entry also drops those that are too
        // old. Measured against the machine's clock, entries of 2024 would all be too old.
        ProcessingLogManager writer([now = now_] { return dateOf(now); });
        writer.addEntry(entry);
        return entry;
    }

    // Loading completes through the event loop, so the entries are there only after the wait.
    std::unique_ptr<ProcessingLogViewModel> loaded() {
        auto vm = std::make_unique<ProcessingLogViewModel>(*services_, calendar());
        vm->loadEntries();
        EXPECT_TRUE(test::processEventsUntil([&] { return !vm->isLoading(); }));
        return vm;
    }

    static std::vector<std::string> subjects(const std::vector<ProcessingLogEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.subject);
        return out;
    }

    // Declared first because members are built in order: the Qt application has to exist before
    // the members that use it. For the same reason services_ follows everything that parts_ points
    // to, and is destroyed before it.
    QCoreApplication& app_ = test::qtApplication();
    QtMainThread mainThread_;
    ManualScheduler scheduler_;
    test::TestAppServices::Parts parts_;
    std::unique_ptr<test::TestAppServices> services_;
    QDateTime now_ = berlin(4, 2, 10);  // Tuesday
};

TEST_F(ProcessingLogViewModelTest, PagesThroughTheSevenDaysWithTheirTitlesAcrossTheChangeToSummerTime) {
    ProcessingLogViewModel vm(*services_, calendar());
    struct Row {
        const char* title;
        QDateTime start;
    };
    // Indexed by day offset, 0 being today. Only the first two titles carry a relative word.
    const Row rows[] = {
        {"Today, Tuesday, Apr 2", berlin(4, 2, 0)},   {"Yesterday, Monday, Apr 1", berlin(4, 1, 0)},
        {"Sunday, Mar 31", berlin(3, 31, 0)},         {"Saturday, Mar 30", berlin(3, 30, 0)},
        {"Friday, Mar 29", berlin(3, 29, 0)},         {"Thursday, Mar 28", berlin(3, 28, 0)},
        {"Wednesday, Mar 27", berlin(3, 27, 0)},
    };
    EXPECT_FALSE(vm.canGoToNextDay());
    // A step past today is ignored and leaves the offset at 0.
    vm.goToNextDay();
    EXPECT_EQ(vm.selectedDayOffset(), 0);
    for (int offset = 0; offset <= 6; ++offset) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(vm.selectedDayOffset(), offset);
        EXPECT_EQ(vm.selectedDayTitle(), rows[offset].title);
        EXPECT_EQ(vm.selectedDate(), rows[offset].start);
        // Stepping back in blocks of 24 hours would fail here: 48 hours before 2 April 00:00 is 30
        // March 23:00, because the Sunday between has only 23 hours.
        EXPECT_EQ(vm.selectedDate().time(), QTime(0, 0));
        // Called seven times in all. The last call, at offset 6, must change nothing, which the
        // check after the loop confirms.
        vm.goToPreviousDay();
    }
    EXPECT_EQ(vm.selectedDayOffset(), 6);
    EXPECT_FALSE(vm.canGoToPreviousDay());
    EXPECT_TRUE(vm.canGoToNextDay());
    // The Sunday of the change is 23 hours long.
    EXPECT_EQ(berlin(3, 31, 0).secsTo(berlin(4, 1, 0)), 23 * 3600);
    vm.goToNextDay();
    EXPECT_EQ(vm.selectedDayOffset(), 5);

    ProcessingLogViewModel fresh(*services_, calendar());
    // The whole title is put in lower case, weekday and month included.
    EXPECT_EQ(fresh.emptyDayText(), "No emails processed on today, tuesday, apr 2");
    fresh.goToPreviousDay();
    EXPECT_EQ(fresh.emptyDayText(), "No emails processed on yesterday, monday, apr 1");
}

TEST_F(ProcessingLogViewModelTest, EntriesAreListedUnderTheirSentDayInLogOrderAndOutOfRangeOnesUnderTheDayProcessed) {
    add("sent Saturday late", berlin(3, 31, 9), berlin(3, 30, 23, 59));
    // This entry and the next fall on either side of the missing hour, at 00:30 and 03:30, and
    // both belong to Sunday.
    add("sent Sunday before the change", berlin(4, 2, 8), berlin(3, 31, 0, 30));
    add("sent Sunday after the change", berlin(4, 2, 8, 30), berlin(3, 31, 3, 30));
    add("sent yesterday, processed today", berlin(4, 2, 9), berlin(4, 1, 22));
    // Sent on 1 March, before the seven days, so the day it was processed decides and it appears
    // under today. The next one, dated in the future, is treated the same way.
    add("caught up from last month", berlin(4, 2, 9, 10), berlin(3, 1, 12));
    add("dated next week", berlin(4, 2, 9, 20), berlin(4, 9, 12));
    add("sent and processed today", berlin(4, 2, 9, 30), berlin(4, 2, 9, 29));
    add("sent early, processed later", berlin(4, 2, 9, 40), berlin(4, 2, 1));
    // Older than the log keeps: the next addition would drop it.
    add("old and processed long ago", berlin(3, 20, 9), berlin(3, 1, 9));

    auto vm = loaded();
    ASSERT_EQ(vm->entries().size(), 9u);
    EXPECT_TRUE(vm->hasEntries());
    // Within a day the order is that of the log, last added first, and not that of the sent times:
    // the mail sent at 01:00 leads today's list. The last entry was processed on 20 March, outside
    // the range as well, and ends up under the oldest day.
    const std::vector<std::vector<std::string>> byOffset = {
        {"sent early, processed later", "sent and processed today", "dated next week", "caught up from last month"},
        {"sent yesterday, processed today"},
        {"sent Sunday after the change", "sent Sunday before the change"},
        {"sent Saturday late"},
        {},
        {},
        {"old and processed long ago"},
    };
    for (int offset = 0; offset <= 6; ++offset) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(subjects(vm->selectedDayEntries()), byOffset[offset]);
        EXPECT_EQ(vm->dayRows().size(), static_cast<qsizetype>(byOffset[offset].size()));
        vm->goToPreviousDay();
    }
}

TEST_F(ProcessingLogViewModelTest, LoadingShowsTheLoadingStateAndAnEmptyOrDamagedLogReadsAsEmpty) {
    test::LogCapture log;
    ProcessingLogViewModel vm(*services_, calendar());
    vm.loadEntries();
    // The loading state is set within the call, before any event is processed, so a view can show
    // it at once.
    EXPECT_TRUE(vm.isLoading());
    ASSERT_TRUE(test::processEventsUntil([&] { return !vm.isLoading(); }));
    EXPECT_TRUE(vm.entries().empty());
    EXPECT_FALSE(vm.hasEntries());
    EXPECT_FALSE(vm.hasError());
    EXPECT_TRUE(log.contains("[Vellumtide] ProcessingLogViewModel: Loaded 0 entries"));

    add("one", berlin(4, 2, 9), berlin(4, 2, 9));
    vm.goToPreviousDay();
    vm.loadEntries();  // the day stays, the entries are replaced
    ASSERT_TRUE(test::processEventsUntil([&] { return !vm.isLoading(); }));
    EXPECT_EQ(vm.entries().size(), 1u);
    EXPECT_EQ(vm.selectedDayOffset(), 1);
    // The entry belongs to today while yesterday is still selected, so it counts in entries() but
    // not in the day's list.
    EXPECT_TRUE(vm.selectedDayEntries().empty());

    // The log held one entry before. A file that cannot be parsed replaces it with an empty list
    // and raises no error.
    test::writeTextFile(logFile(), "{ not json");
    vm.loadEntries();
    ASSERT_TRUE(test::processEventsUntil([&] { return !vm.isLoading(); }));
    EXPECT_TRUE(vm.entries().empty());
    EXPECT_FALSE(vm.hasError());
}

TEST_F(ProcessingLogViewModelTest, RowsShowTheSenderNameBadgeAndDetails) {
    struct SenderCase {
        std::string raw, shown;
    };
    // The name is the trimmed text before the angle bracket, without its quotes if they enclose
    // the whole of it. A lone opening quote or an empty pair before Bob therefore stays, and an
    // address without a name is shown as it is.
    const SenderCase senders[] = {
        {"\"Ann Smith\" <ann@example.org>", "Ann Smith"},
        {"  Ann Smith\t <ann@example.org>", "Ann Smith"},
        {"ann@example.org", "ann@example.org"},
        {"<ann@example.org>", "<ann@example.org>"},
        {"\"Ann <ann@example.org>", "\"Ann"},
        {"\"\" Bob <bob@example.org>", "\"\" Bob"},
    };
    for (const auto& c : senders) EXPECT_EQ(LogEntryRow::senderName(c.raw).toStdString(), c.shown) << c.raw;

    struct EntryCase {
        bool error, archived;
        std::optional<std::string> errorMessage, reasoning;
        const char* badge;
        const char* tooltip;
        const char* detail;
        const char* style;
    };
    // An error takes precedence over archived, and its reasoning is not shown. A missing message
    // and an empty one give the same general text, and likewise a missing and an empty reasoning.
    const EntryCase cases[] = {
        {true, true, std::nullopt, "r", "error", "Error", "LLM processing failed", "error"},
        {true, false, "", "r", "error", "Error", "LLM processing failed", "error"},
        {true, false, "timed out", "r", "error", "Error", "Error: timed out", "error"},
        {false, true, std::nullopt, "", "archived", "Archived", "No reasoning available", "missing"},
        {false, false, std::nullopt, std::nullopt, "kept", "Kept", "No reasoning available", "missing"},
        {false, false, std::nullopt, "A person wrote it.", "kept", "Kept", "A person wrote it.", "reasoning"},
    };
    for (const auto& c : cases) {
        auto entry = ProcessingLogEntry::make(UUID::random(), dateOf(berlin(4, 2, 9)), dateOf(berlin(4, 2, 9)), "x", {},
                                              "s", "b", c.archived, c.reasoning, c.error, c.errorMessage, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt);
        ProcessingLogManager([now = now_] { return dateOf(now); }).addEntry(entry);
    }
    auto vm = loaded();
    const auto rows = vm->dayRows();
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Reverses the index: with six cases, row 0 is compared with case 5 and row 5 with case 0.
        const auto& c = cases[std::size(cases) - 1 - i];  // the log lists the last added first
        const auto row = rows[static_cast<qsizetype>(i)].toMap();
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(row["badge"].toString(), c.badge);
        EXPECT_EQ(row["badgeTooltip"].toString(), c.tooltip);
        EXPECT_EQ(row["detailText"].toString(), c.detail);
        EXPECT_EQ(row["detailStyle"].toString(), c.style);
    }
    // Row 0 is the last case, the kept entry with a reasoning.
    EXPECT_EQ(rows[0].toMap()["badgeLabel"].toString(), "Kept in inbox");
    EXPECT_EQ(rows[0].toMap()["badgeSymbol"].toString(), "checkmark.circle.fill");
}

TEST_F(ProcessingLogViewModelTest, TimesOfTodayAreRelativeAndOfOtherDaysTheTimeAlone) {
    ProcessingLogViewModel vm(*services_, calendar());
    // The fixed time is 10:00, so 08:00 is two hours ago, 09:55 five minutes and 09:59:30 thirty
    // seconds.
    EXPECT_EQ(vm.timeText(dateOf(berlin(4, 2, 8))).toStdString(), "2 hr. ago");
    EXPECT_EQ(vm.timeText(dateOf(berlin(4, 2, 9, 55))).toStdString(), "5 min. ago");
    EXPECT_EQ(vm.timeText(dateOf(berlin(4, 2, 9, 59, 30))).toStdString(), "30 sec. ago");
    const QString yesterday = vm.timeText(dateOf(berlin(4, 1, 21, 5)));
    // Only both ends are compared, because the space before PM can be an ordinary or a narrow
    // no-break one, depending on the locale data.
    EXPECT_TRUE(yesterday.startsWith("9:05")) << yesterday.toStdString();
    EXPECT_TRUE(yesterday.endsWith("PM")) << yesterday.toStdString();
}

}  // namespace
}  // namespace vt
