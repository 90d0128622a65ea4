// The numbering of an account's INBOX as the monitor loop tells it what the server showed: which
// selections show a renumbering and which next UID the loop works with, what is stored, how a
// renumbering is taken up and finished, and when the progress date is stored.
#include "triage/InboxNumbering.h"

#include "platform/Defaults.h"
#include "triage/MonitorLoop.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vt {
namespace {
namespace inbox_numbering {

using Selection = InboxNumbering::Selection;

Date at(double secondsSince1970) { return Date::fromTimeIntervalSince1970(secondsSince1970); }

MessageSummary summaryOf(std::uint32_t uid, std::optional<double> internalDate) {
    MessageSummary summary;
    summary.uid = uid;
    if (internalDate) summary.internalDate = at(*internalDate);
    return summary;
}

// An account's numbering over a defaults file of its own, on a clock the test sets.
struct Inbox {
    explicit Inbox(std::optional<std::int64_t> storedUidValidity = std::nullopt,
                   std::optional<std::int64_t> storedProgressDate = std::nullopt)
        : defaults(Defaults::forFile(dir / "defaults.json")), numbering(defaults, account, [this] { return now; }) {
        if (storedUidValidity) defaults.setInteger(InboxNumbering::uidValidityKey(account), *storedUidValidity);
        if (storedProgressDate) defaults.setInteger(InboxNumbering::progressDateKey(account), *storedProgressDate);
    }

    std::optional<std::int64_t> storedUidValidity() const {
        return defaults.integerValue(InboxNumbering::uidValidityKey(account));
    }
    std::optional<std::int64_t> storedProgressDate() const {
        return defaults.integerValue(InboxNumbering::progressDateKey(account));
    }

    test::TempDir dir{"inbox-numbering"};
    const UUID account = UUID::random();
    Date now = at(1'700'000'000);
    Defaults& defaults;
    InboxNumbering numbering;
};

TEST(InboxNumberingTest, KeepsItsValuesUnderTheKeysTheStoredFilesHave) {
    const UUID account = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(InboxNumbering::uidValidityKey(account), "vellumtide.inboxUIDValidity.E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(InboxNumbering::progressDateKey(account), "vellumtide.inboxProgressDate.E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(MonitorLoop::uidValidityKey(account), InboxNumbering::uidValidityKey(account));
    EXPECT_EQ(MonitorLoop::progressDateKey(account), InboxNumbering::progressDateKey(account));
}

// A renumbering taken up before the selection, under the UIDVALIDITY 8: its search still to come,
// or searched (the mark brought back below its range's end).
enum class UnderWay { none, searchPending, searched };

struct SelectionCase {
    const char* name;
    std::optional<std::int64_t> stored;  // the stored UIDVALIDITY
    UnderWay underWay;
    std::uint32_t mark;
    bool atStart;  // an IDLE start's selection, else a connected round's SELECT
    Selection selection;
    bool renumbered;
    std::uint32_t uidNext;                    // the next UID to work with
    std::optional<std::int64_t> storedAfter;  // the stored UIDVALIDITY after it
    bool searchPendingAfter = false;
};

TEST(InboxNumberingTest, SelectionsAndWhatEachShows) {
    constexpr bool start = true;
    constexpr bool round = false;
    constexpr bool guessed = true;
    constexpr bool reported = false;
    const std::vector<SelectionCase> cases = {
        {"a first start stores the UIDVALIDITY it finds", std::nullopt, UnderWay::none, 0, start, {7, 5, reported}, false, 5, 7},
        {"a first start sees no renumbering, whatever was stored", 3, UnderWay::none, 0, start, {7, 5, reported}, false, 5, 7},
        {"the same UIDVALIDITY", 7, UnderWay::none, 10, start, {7, 20, reported}, false, 20, 7},
        {"another UIDVALIDITY at a start", 7, UnderWay::none, 10, start, {8, 20, reported}, true, 20, 7},
        {"another UIDVALIDITY at a SELECT", 7, UnderWay::none, 10, round, {8, 20, reported}, true, 20, 7},
        {"the same UIDVALIDITY with a reported next UID below the mark", 7, UnderWay::none, 10, start, {7, 4, reported}, false, 4,
         7},
        {"the same UIDVALIDITY with a guessed next UID below the mark", 7, UnderWay::none, 10, round, {7, 4, guessed}, false, 10,
         7},
        {"a guessed next UID above the mark stands", 7, UnderWay::none, 10, round, {7, 12, guessed}, false, 12, 7},
        {"another UIDVALIDITY with a guessed next UID", 7, UnderWay::none, 10, start, {8, 4, guessed}, true, 4, 7},
        {"none kept: a reported next UID below the mark", std::nullopt, UnderWay::none, 10, start, {9, 4, reported}, true, 4,
         std::nullopt},
        {"none kept: a guessed next UID below the mark", std::nullopt, UnderWay::none, 10, round, {9, 4, guessed}, false, 10,
         std::nullopt},
        {"none kept: a next UID above the mark, and the first UIDVALIDITY kept", std::nullopt, UnderWay::none, 10, start,
         {9, 12, reported}, false, 12, 9},
        {"none given: a reported next UID below the mark", 7, UnderWay::none, 10, round, {0, 4, reported}, true, 4, 7},
        {"none given: a guessed next UID below the mark", 7, UnderWay::none, 10, start, {0, 4, guessed}, false, 10, 7},
        {"none given and none kept: nothing stored", std::nullopt, UnderWay::none, 10, start, {0, 12, reported}, false, 12,
         std::nullopt},
        {"a SELECT without a mark: a next UID below it tells nothing", std::nullopt, UnderWay::none, 0, round, {9, 4, reported},
         false, 4, std::nullopt},
        {"the UIDVALIDITY under way is the known one", 7, UnderWay::searchPending, 20, start, {8, 30, reported}, false, 30, 7,
         true},
        {"the stored one is no longer known while one is under way", 7, UnderWay::searchPending, 20, start, {7, 30, reported},
         true, 30, 7},
        {"a third numbering drops the one under way", 7, UnderWay::searchPending, 20, round, {9, 30, reported}, true, 30, 7},
        {"a searched one under way stores nothing", 7, UnderWay::searched, 12, start, {8, 30, reported}, false, 30, 7},
        {"under way with none kept", std::nullopt, UnderWay::searchPending, 20, start, {8, 4, guessed}, false, 20, std::nullopt,
         true},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox(c.stored, 1'600'000'000);
        if (c.underWay == UnderWay::none) {
            inbox.numbering.start(c.mark);
        } else {
            // Seen by a SELECT that brought the UIDVALIDITY 8, and taken up from the stored date.
            inbox.numbering.start(c.mark + 100);
            ASSERT_TRUE(inbox.numbering.afterSelect({8, 1, reported}).renumbered);
            const std::uint32_t until = c.underWay == UnderWay::searched ? c.mark + 10 : c.mark;
            ASSERT_TRUE(inbox.numbering.takeUp(8, until, std::nullopt).begun);
            if (c.underWay == UnderWay::searched) {
                inbox.numbering.searched({c.mark});
                inbox.numbering.finishIfDone(std::nullopt);
            }
            ASSERT_EQ(inbox.numbering.mark(), c.mark);
            ASSERT_EQ(inbox.numbering.searchPending(), c.underWay == UnderWay::searchPending);
            ASSERT_EQ(inbox.storedUidValidity(), c.stored);
        }
        const InboxNumbering::Seen seen =
            c.atStart ? inbox.numbering.atStart(c.selection) : inbox.numbering.afterSelect(c.selection);
        EXPECT_EQ(seen.renumbered, c.renumbered);
        EXPECT_EQ(seen.uidNext, c.uidNext);
        EXPECT_EQ(inbox.storedUidValidity(), c.storedAfter);
        EXPECT_EQ(inbox.numbering.searchPending(), c.searchPendingAfter);
        EXPECT_EQ(inbox.numbering.mark(), c.mark);
    }
}

// The mark moves past a message taken, up to where a fetch stopped, and back to a message to take
// again; a first start sets it.
TEST(InboxNumberingTest, TheMarkMovesPastWhatWasTakenAndBackToWhatIsTakenAgain) {
    Inbox inbox;
    inbox.numbering.start(std::nullopt);
    EXPECT_EQ(inbox.numbering.mark(), 0u);
    inbox.numbering.startAt(40);
    EXPECT_EQ(inbox.numbering.mark(), 40u);
    inbox.numbering.pass(39);
    EXPECT_EQ(inbox.numbering.mark(), 40u);
    inbox.numbering.pass(44);
    EXPECT_EQ(inbox.numbering.mark(), 45u);
    inbox.numbering.advanceTo(43);
    EXPECT_EQ(inbox.numbering.mark(), 45u);
    inbox.numbering.advanceTo(50);
    EXPECT_EQ(inbox.numbering.mark(), 50u);
    inbox.numbering.putBack(47);
    EXPECT_EQ(inbox.numbering.mark(), 47u);
    inbox.numbering.putBack(49);
    EXPECT_EQ(inbox.numbering.mark(), 47u);
    inbox.numbering.pass(0xFFFFFFFFu);
    EXPECT_EQ(inbox.numbering.mark(), 0xFFFFFFFFu);
    inbox.numbering.start(12);
    EXPECT_EQ(inbox.numbering.mark(), 12u);
}

// A renumbering (UIDVALIDITY 7 to 8, the next UID 20) taken up from the stored progress date: the
// search's results, the mark after it, and whether it is finished at once; one that is not is
// finished once the mark passed the range and no put-off UID is left below the range's end.
struct SearchCase {
    const char* name;
    std::vector<std::uint32_t> found;
    std::optional<std::uint32_t> firstPutOff;
    std::size_t inRange;
    std::uint32_t markAfter;
    bool finishedAtOnce;
};

TEST(InboxNumberingTest, ARenumberingIsTakenUpFromTheSearchAndFinishedOnceTheMarkPassedItsRange) {
    constexpr double progress = 1'650'000'000;
    const std::vector<SearchCase> cases = {
        {"nothing found", {}, std::nullopt, 0, 20, true},
        {"only new mail found", {20, 23}, std::nullopt, 0, 20, true},
        {"messages found in the range", {4, 9}, std::nullopt, 2, 4, false},
        {"messages found in the range and above it", {12, 19, 20, 31}, std::nullopt, 2, 12, false},
        {"nothing found, a put-off message below the range's end", {}, 15, 0, 20, false},
        {"nothing found, a put-off message at the range's end", {}, 20, 0, 20, true},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox(7, static_cast<std::int64_t>(progress));
        inbox.numbering.start(10);
        ASSERT_TRUE(inbox.numbering.atStart({8, 20, false}).renumbered);

        const InboxNumbering::TakeUp up = inbox.numbering.takeUp(8, 20, at(1'690'000'000));
        ASSERT_EQ(up.since, at(progress)) << "the stored date, not the last sync";
        EXPECT_TRUE(up.begun);
        EXPECT_TRUE(up.search);
        EXPECT_EQ(up.searchFrom, at(progress - InboxNumbering::kSearchMarginSeconds));
        EXPECT_EQ(inbox.numbering.mark(), 20u);
        EXPECT_TRUE(inbox.numbering.searchPending());

        // A start before the search answered takes it up again: the same range, the mark kept.
        inbox.numbering.pass(21);
        const InboxNumbering::TakeUp again = inbox.numbering.takeUp(8, 22, std::nullopt);
        EXPECT_EQ(again.since, at(progress));
        EXPECT_FALSE(again.begun);
        EXPECT_TRUE(again.search);
        EXPECT_EQ(inbox.numbering.mark(), 22u);
        inbox.numbering.putBack(20);

        EXPECT_EQ(inbox.numbering.searched(c.found), c.inRange);
        EXPECT_EQ(inbox.numbering.mark(), c.markAfter);
        EXPECT_FALSE(inbox.numbering.searchPending());
        EXPECT_FALSE(inbox.numbering.takeUp(8, 22, std::nullopt).search) << "searched once";
        inbox.numbering.finishIfDone(c.firstPutOff);
        EXPECT_EQ(inbox.storedUidValidity(), c.finishedAtOnce ? 8 : 7);
        if (c.finishedAtOnce) continue;

        // In the range, only what arrived in the progress date's second or after it is decided.
        EXPECT_FALSE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, progress)));
        EXPECT_TRUE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, progress - 1)));
        EXPECT_TRUE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, progress - 3600)));
        EXPECT_TRUE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, std::nullopt)));
        EXPECT_FALSE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, progress + 1)));
        EXPECT_FALSE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(20, progress - 3600)));

        // The mark short of the range's end, or a put-off UID below it: not finished yet.
        if (inbox.numbering.mark() < 20) {
            inbox.numbering.advanceTo(19);
            inbox.numbering.finishIfDone(std::nullopt);
            EXPECT_EQ(inbox.storedUidValidity(), 7);
            inbox.numbering.pass(19);
        }
        EXPECT_EQ(inbox.numbering.mark(), 20u);
        inbox.numbering.finishIfDone(19);
        EXPECT_EQ(inbox.storedUidValidity(), 7);
        inbox.numbering.finishIfDone(std::nullopt);
        EXPECT_EQ(inbox.storedUidValidity(), 8);
        EXPECT_FALSE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, progress)));
        EXPECT_FALSE(inbox.numbering.atStart({8, 25, false}).renumbered);
    }
}

// A message of a renumbering's range (UIDVALIDITY 7 to 8, the next UID 20, searched from UID 5)
// taken up from the stored progress date, or from the account's last sync a fraction of a second
// into a second: whether it arrived before, and the progress date stored once it was taken into
// account and the renumbering finished. INTERNALDATE has whole seconds, so a message of the very
// second it was taken up from may have arrived after it; one that arrived before never becomes the
// progress date, which a later renumbering would take up from and decide it as of that second.
struct ArrivalCase {
    const char* name;
    bool fromLastSync;
    std::uint32_t uid;
    std::optional<double> date;
    bool arrivedBefore;
    std::optional<std::int64_t> storedAfter;
};

TEST(InboxNumberingTest, InARenumberedRangeWhatIsDatedBeforeTheSecondItWasTakenUpFromArrivedBeforeAndMovesNoProgressDate) {
    constexpr std::int64_t progress = 1'650'000'000;
    constexpr bool stored = false;
    constexpr bool lastSync = true;
    const std::vector<ArrivalCase> cases = {
        {"dated in the second it was taken up from", stored, 5, progress, false, progress},
        {"dated in a fraction of that second", stored, 5, progress + 0.4, false, progress},
        {"dated a second before it", stored, 5, progress - 1, true, progress},
        {"dated a second after it", stored, 5, progress + 1, false, progress + 1},
        {"without a date", stored, 5, std::nullopt, true, progress},
        {"above the range", stored, 20, progress - 3600, false, progress},
        {"from the last sync: dated in its second", lastSync, 5, progress, false, progress},
        {"from the last sync: dated a second before it", lastSync, 5, progress - 1, true, std::nullopt},
        {"from the last sync: without a date", lastSync, 5, std::nullopt, true, std::nullopt},
    };
    for (const ArrivalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox(7, c.fromLastSync ? std::nullopt : std::optional<std::int64_t>(progress));
        inbox.numbering.start(10);
        ASSERT_TRUE(inbox.numbering.atStart({8, 20, false}).renumbered);
        ASSERT_TRUE(inbox.numbering.takeUp(8, 20, at(progress + 0.6)).search);
        ASSERT_EQ(inbox.numbering.searched({5}), 1u);

        const MessageSummary summary = summaryOf(c.uid, c.date);
        EXPECT_EQ(inbox.numbering.arrivedBeforeRenumbering(summary), c.arrivedBefore);
        inbox.numbering.taken(summary);
        inbox.numbering.advanceTo(20);
        inbox.numbering.finishIfDone(std::nullopt);
        ASSERT_EQ(inbox.storedUidValidity(), 8);
        inbox.numbering.storeProgressDate(std::nullopt);
        EXPECT_EQ(inbox.storedProgressDate(), c.storedAfter);
    }
}

// Without a progress date the renumbered inbox starts again from its next UID, and the new
// UIDVALIDITY is stored only once the loop stored that progress; the account's last sync stands
// for a progress date that was never stored.
TEST(InboxNumberingTest, WithoutAProgressDateARenumberingStartsAgainFromTheNextUid) {
    {
        Inbox inbox(7);
        inbox.numbering.start(10);
        ASSERT_TRUE(inbox.numbering.atStart({8, 20, false}).renumbered);
        const InboxNumbering::TakeUp up = inbox.numbering.takeUp(8, 20, std::nullopt);
        EXPECT_EQ(up.since, std::nullopt);
        EXPECT_FALSE(up.search);
        EXPECT_EQ(inbox.numbering.mark(), 20u);
        EXPECT_EQ(inbox.storedUidValidity(), 7);
        inbox.numbering.startedAgain(8);
        EXPECT_EQ(inbox.storedUidValidity(), 8);
    }
    {
        Inbox inbox(7);
        inbox.numbering.start(10);
        ASSERT_TRUE(inbox.numbering.atStart({8, 20, false}).renumbered);
        const InboxNumbering::TakeUp up = inbox.numbering.takeUp(8, 20, at(1'690'000'000));
        EXPECT_EQ(up.since, at(1'690'000'000));
        EXPECT_TRUE(up.begun);
        EXPECT_TRUE(up.search);
        EXPECT_EQ(up.searchFrom, at(1'690'000'000 - InboxNumbering::kSearchMarginSeconds));
    }
}

// A second renumbering before the first was finished is taken up on its own: its own range, from
// the progress date then.
TEST(InboxNumberingTest, ASecondRenumberingReplacesTheOneUnderWay) {
    Inbox inbox(7, 1'650'000'000);
    inbox.numbering.start(10);
    ASSERT_TRUE(inbox.numbering.atStart({8, 20, false}).renumbered);
    ASSERT_TRUE(inbox.numbering.takeUp(8, 20, std::nullopt).begun);
    EXPECT_EQ(inbox.numbering.searched({5}), 1u);
    ASSERT_TRUE(inbox.numbering.afterSelect({9, 30, false}).renumbered);
    EXPECT_FALSE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(5, 1'600'000'000)));
    const InboxNumbering::TakeUp up = inbox.numbering.takeUp(9, 30, std::nullopt);
    EXPECT_TRUE(up.begun);
    EXPECT_TRUE(up.search);
    EXPECT_EQ(inbox.numbering.mark(), 30u);
    EXPECT_EQ(inbox.numbering.searched({25, 30}), 1u);
    EXPECT_EQ(inbox.numbering.mark(), 25u);
    inbox.numbering.advanceTo(30);
    inbox.numbering.finishIfDone(std::nullopt);
    EXPECT_EQ(inbox.storedUidValidity(), 9);
}

// A renumbering whose search the server refuses, while new mail above its range is taken: the
// search is asked for again from the date it was first taken up from, and that date stays stored
// until the renumbering is finished, so a new start takes it up from there too. Had the date moved
// on, a search a day later would miss what arrived in the range between the two dates.
TEST(InboxNumberingTest, ARenumberingWhoseSearchIsRefusedIsSearchedAgainFromTheSameDateAcrossARestart) {
    constexpr std::int64_t progress = 1'650'000'000;
    const Date searchFrom = at(progress - InboxNumbering::kSearchMarginSeconds);
    Inbox inbox(7, progress);
    inbox.numbering.start(10);
    ASSERT_TRUE(inbox.numbering.atStart({8, 20, false}).renumbered);
    ASSERT_EQ(inbox.numbering.takeUp(8, 20, std::nullopt).searchFrom, searchFrom);
    // The search is refused; two days of mail above the range are taken meanwhile.
    inbox.numbering.pass(20);
    inbox.numbering.taken(summaryOf(20, progress + 2 * 86400));
    inbox.numbering.finishIfDone(std::nullopt);
    inbox.numbering.storeProgressDate(std::nullopt);
    EXPECT_EQ(inbox.storedProgressDate(), progress);
    EXPECT_FALSE(inbox.numbering.afterSelect({8, 21, false}).renumbered);
    ASSERT_TRUE(inbox.numbering.searchPending());
    InboxNumbering::TakeUp again = inbox.numbering.takeUp(8, 21, std::nullopt);
    EXPECT_FALSE(again.begun);
    EXPECT_TRUE(again.search);
    EXPECT_EQ(again.since, at(progress));
    EXPECT_EQ(again.searchFrom, searchFrom);
    {
        // A new start before any search answered takes it up from the same date.
        InboxNumbering restarted(inbox.defaults, inbox.account, [&] { return inbox.now; });
        restarted.start(21);
        ASSERT_TRUE(restarted.atStart({8, 21, false}).renumbered);
        EXPECT_EQ(restarted.takeUp(8, 21, std::nullopt).searchFrom, searchFrom);
    }
    // Once it answers and the mark passed the range, the renumbering is finished, then the date
    // taken meanwhile is stored.
    EXPECT_EQ(inbox.numbering.searched({15, 20}), 1u);
    EXPECT_FALSE(inbox.numbering.arrivedBeforeRenumbering(summaryOf(15, progress + 60)));
    inbox.numbering.pass(15);
    inbox.numbering.advanceTo(21);
    inbox.numbering.finishIfDone(std::nullopt);
    inbox.numbering.storeProgressDate(std::nullopt);
    EXPECT_EQ(inbox.storedUidValidity(), 8);
    EXPECT_EQ(inbox.storedProgressDate(), progress + 2 * 86400);
}

// One thing the loop does with the progress date.
struct DateStep {
    enum class What { taken, store } what;
    std::optional<double> date = std::nullopt;                // taken: the message's INTERNALDATE
    std::optional<std::uint32_t> firstPutOff = std::nullopt;  // store: the first put-off UID
    std::optional<std::int64_t> stored = std::nullopt;        // store: the stored date after it
};

DateStep taken(std::optional<double> date) { return {DateStep::What::taken, date}; }
DateStep store(std::optional<std::int64_t> stored, std::optional<std::uint32_t> firstPutOff = std::nullopt) {
    return {DateStep::What::store, std::nullopt, firstPutOff, stored};
}

struct DateCase {
    const char* name;
    std::optional<std::int64_t> storedBefore;
    std::vector<DateStep> steps;
};

TEST(InboxNumberingTest, TheProgressDateIsTheNewestTakenNeverAfterTheClockStoredWhenNothingIsPutOffAndOnlyWhenNewer) {
    constexpr double clock = 1'700'000'000;
    const std::vector<DateCase> cases = {
        {"the newest date taken, in whole seconds",
         std::nullopt,
         {taken(1'600'000'000.7), taken(1'500'000'000), store(1'600'000'000)}},
        {"a date ahead of the clock is the clock's", std::nullopt, {taken(clock + 86400), store(1'700'000'000)}},
        {"a message without a date changes nothing", std::nullopt, {taken(std::nullopt), store(std::nullopt)}},
        {"nothing stored while a message is put off; the date waits",
         std::nullopt,
         {taken(1'600'000'000), store(std::nullopt, 4), taken(1'500'000'000), store(1'600'000'000)}},
        {"only a newer date replaces the stored one",
         1'600'000'000,
         {taken(1'500'000'000), store(1'600'000'000), taken(1'600'000'000.5), store(1'600'000'000), taken(1'600'000'100),
          store(1'600'000'100)}},
        {"a date is stored once",
         std::nullopt,
         {taken(1'600'000'000), store(1'600'000'000), taken(1'500'000'000), store(1'600'000'000)}},
        // Read as the clock's time, which no later date taken passes.
        {"a stored date ahead of the clock", 1'800'000'000, {taken(clock + 60), store(1'800'000'000)}},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox(std::nullopt, c.storedBefore);
        inbox.now = at(clock);
        inbox.numbering.start(10);
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            const DateStep& step = c.steps[index];
            SCOPED_TRACE("step " + std::to_string(index));
            if (step.what == DateStep::What::taken) {
                inbox.numbering.taken(summaryOf(10, step.date));
                continue;
            }
            inbox.numbering.storeProgressDate(step.firstPutOff);
            EXPECT_EQ(inbox.storedProgressDate(), step.stored);
        }
    }
}

// The progress date a renumbering is taken up from: the stored one (at most the clock's time when
// it was read), else the account's last sync.
TEST(InboxNumberingTest, TheProgressDateIsTheStoredOneElseTheLastSync) {
    const Date lastSync = at(1'500'000'000);
    {
        Inbox inbox;
        inbox.numbering.start(10);
        EXPECT_EQ(inbox.numbering.progressDate(lastSync), lastSync);
        EXPECT_EQ(inbox.numbering.progressDate(std::nullopt), std::nullopt);
        inbox.numbering.taken(summaryOf(10, 1'600'000'000));
        inbox.numbering.storeProgressDate(std::nullopt);
        EXPECT_EQ(inbox.numbering.progressDate(lastSync), at(1'600'000'000));
    }
    {
        Inbox inbox(std::nullopt, 1'600'000'000);
        inbox.numbering.start(10);
        EXPECT_EQ(inbox.numbering.progressDate(lastSync), at(1'600'000'000));
    }
    {
        Inbox inbox(std::nullopt, 1'800'000'000);
        inbox.numbering.start(10);
        EXPECT_EQ(inbox.numbering.progressDate(lastSync), inbox.now);
    }
}

}  // namespace inbox_numbering
}  // namespace
}  // namespace vt
