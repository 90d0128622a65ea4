/*
 * Checks dates kept as seconds since the start of 2001 UTC, their ISO 8601 text, the parsing of
 * mail date headers and the local day they fall in. Expected moments are given as seconds since
 * 1970, computed apart from the code under test by a fixture. Tables of texts go through one
 * helper that takes the parser as an argument. The last test changes the process-wide time zone
 * and has to put it back.
 */
#include "platform/Dates.h"

#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace vt {
namespace {

// One text and the moment it reads as (seconds since 1970), or none when it must be refused.
struct Reading {
    const char* text;
    std::optional<double> since1970;
};

// The array is taken by reference so that its length is deduced. Moments are compared exactly,
// which works because the expected values are whole seconds. A failed ASSERT returns from this
// helper and skips the rest of the table, but the calling test goes on.
template <std::size_t N>
void expectReadings(std::optional<Date> (*parse)(std::string_view), const Reading (&cases)[N]) {
    for (const auto& c : cases) {
        auto d = parse(c.text);
        if (c.since1970) {
            ASSERT_TRUE(d.has_value()) << c.text;
            EXPECT_EQ(d->timeIntervalSince1970(), *c.since1970) << c.text;
        } else {
            EXPECT_FALSE(d.has_value()) << c.text;
        }
    }
}

TEST(Dates, ReferenceDateIs2001InUtc) {
    EXPECT_EQ(Date{}.timeIntervalSince1970(), test::utcSeconds(2001, 1, 1, 0, 0, 0));
    EXPECT_EQ(iso8601String(Date{}), "2001-01-01T00:00:00Z");
    Date d = Date::fromTimeIntervalSince1970(1700000000.75);
    // 978307200 is the number of seconds from the start of 1970 to the start of 2001.
    EXPECT_DOUBLE_EQ(d.timeIntervalSinceReferenceDate, 1700000000.75 - 978307200.0);
    // time() counts whole seconds and is read a little later, hence the tolerance.
    EXPECT_NEAR(Date::now().timeIntervalSince1970(), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(Dates, Iso8601WritesUtcWholeSeconds) {
    struct Case {
        double since1970;
        const char* text;
    };
    // Dropping the fraction means rounding down, not towards zero: -0.5 becomes -1, the last
    // second of 1969, where truncation would give 1970.
    const Case cases[] = {
        {test::utcSeconds(2025, 3, 1, 9, 15, 42), "2025-03-01T09:15:42Z"},
        {test::utcSeconds(2025, 3, 1, 9, 15, 42) + 0.999, "2025-03-01T09:15:42Z"},  // the fraction is dropped
        {test::utcSeconds(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
        {test::utcSeconds(1999, 12, 31, 23, 59, 59) + 0.5, "1999-12-31T23:59:59Z"},
        {0, "1970-01-01T00:00:00Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso8601String(Date::fromTimeIntervalSince1970(c.since1970)), c.text);
}

TEST(Dates, WhatIso8601WritesItReadsAtAndBeyondTheFourDigitYears) {
    // 23:30 at an offset of -0100 is 00:30 UTC on the next day, so a valid header can name a
    // moment in the year 10000.
    ASSERT_EQ(parseRFC5322Date("Fri, 31 Dec 9999 23:30:00 -0100")->timeIntervalSince1970(), test::edgeDates()[0].since1970);
    struct Case {
        double since1970;
        bool storable;
        const char* text;
    };
    // Storable runs from the first second of year 1 up to, but not including, year 10000. Half a
    // second past 23:59:59 still counts because the fraction is dropped; one full second does not,
    // and its text is held at the last writable second. Below the range the text is held at the
    // first.
    const Case cases[] = {
        {test::utcSeconds(9999, 12, 31, 23, 59, 59) + 0.5, true, "9999-12-31T23:59:59Z"},
        {test::utcSeconds(9999, 12, 31, 23, 59, 59) + 1, false, "9999-12-31T23:59:59Z"},
        {test::edgeDates()[0].since1970, false, "9999-12-31T23:59:59Z"},
        {test::utcSeconds(1, 1, 1, 0, 0, 0), true, "0001-01-01T00:00:00Z"},
        {test::utcSeconds(1, 1, 1, 0, 0, 0) - 0.5, false, "0001-01-01T00:00:00Z"},
        {test::edgeDates()[3].since1970, false, "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const Date date = Date::fromTimeIntervalSince1970(c.since1970);
        EXPECT_EQ(isStorableDate(date), c.storable) << c.text;
        EXPECT_EQ(iso8601String(date), c.text);
    }
    for (const auto& edge : test::edgeDates()) {
        SCOPED_TRACE(edge.name);
        const Date date = Date::fromTimeIntervalSince1970(edge.since1970);
        const std::string text = iso8601String(date);
        const auto read = parseISO8601(text);
        ASSERT_TRUE(read) << text;
        // Reading back cannot restore a dropped fraction or a date beyond the range, so the
        // comparison is with the rounded date, not the original.
        EXPECT_EQ(*read, iso8601Rounded(date));
        EXPECT_TRUE(isStorableDate(*read));
        EXPECT_TRUE(isStorableDate(storableDate(date)));
        // Fitting a date into the range must not alter one that is already inside, its fraction
        // included.
        if (isStorableDate(date)) {
            EXPECT_EQ(storableDate(date), date);
        }
    }
}

TEST(Dates, Iso8601ReadsTheWrittenFormAndOffsetsOnly) {
    // A positive offset is subtracted and a negative one added: 10:15:42+01:00 and 04:45:42-0430
    // both give 09:15:42 UTC.
    const Reading cases[] = {
        {"2025-03-01T09:15:42Z", test::utcSeconds(2025, 3, 1, 9, 15, 42)},
        {"2025-03-01T10:15:42+01:00", test::utcSeconds(2025, 3, 1, 9, 15, 42)},
        {"2025-03-01T04:45:42-0430", test::utcSeconds(2025, 3, 1, 9, 15, 42)},
        {"2024-02-29T00:00:00Z", test::utcSeconds(2024, 2, 29, 0, 0, 0)},
        {"2025-03-01T09:15:42.123Z", std::nullopt},  // fractions are refused
        {"2025-03-01T09:15:42", std::nullopt},
        {"2025-03-01 09:15:42Z", std::nullopt},
        {"2025-03-01t09:15:42z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T09:60:00Z", std::nullopt},
        {"2025-03-01T09:15:42+1:00", std::nullopt},
        {"2025-03-01T09:15:42Z ", std::nullopt},
        {"2025-03-01", std::nullopt},
        {"", std::nullopt},
    };
    expectReadings(parseISO8601, cases);
    // The written form has no fraction, so one left in here would make the round trip unequal.
    Date now = Date::fromTimeIntervalSince1970(std::floor(Date::now().timeIntervalSince1970()));
    EXPECT_EQ(parseISO8601(iso8601String(now)), now);
}

TEST(Dates, Rfc5322DateHeaders) {
    const double t = test::utcSeconds(2024, 1, 1, 10, 0, 0);
    // Many spellings of one moment. Zone names count as offsets: 02:00 PST is eight hours behind
    // UTC and 03:00 PDT seven, both 10:00 UTC. Short years are completed: 24 is 2024, 99 is 1999,
    // and 124 is added to 1900. The second 60 runs over into the next minute, here into the year
    // 2000.
    const Reading cases[] = {
        {"Mon, 01 Jan 2024 10:00:00 +0000", t},
        {"Mon, 1 Jan 2024 12:00:00 +0200", t},
        {"Mon, 01 Jan 2024 05:00:00 -0500 (EST)", t},
        {"01 Jan 2024 10:00:00 GMT", t},
        {"Mon, 01 Jan 2024 10:00:00 UT", t},
        {"Mon, 01 Jan 2024 02:00:00 PST", t},
        {"Mon, 01 Jan 2024 03:00:00 PDT", t},
        {"Mon, 01 Jan 2024 04:00:00 CST", t},
        {"Mon, 01 Jan 2024 05:00:00 EST", t},
        {"Mon, 01 Jan 2024 10:00 +0000", t},  // seconds are optional
        {"Mon,  01  jan  2024\r\n 10:00:00\t+0000", t},  // folded, odd spacing and case
        {"Monday, 01 January 2024 10:00:00 +0000", t},
        {"Mon, 01 Jan 24 10:00:00 +0000", t},  // obsolete two-digit year
        {"Mon, 01 Jan 124 10:00:00 +0000", t},  // obsolete three-digit year
        {"Mon 01 Jan 2024 10:00:00 +0000", t},
        {"Mon, 01 Jan 2024 10:00:00+0000", t},
        {"Mon, 01 Jan 2024 10:00:00 +00:00", t},
        {"Mon, 01 Jan 2024 10:00:00 Z", t},
        {"Mon, 01 Jan 2024 10:00:00", t},  // no zone: read as UTC
        {"Mon, 01 Jan 2024 10:00:00 +0000 (Coordinated (Universal) Time)", t},
        {"Tue, 03 Jun 2025 10:00:00 +0000", test::utcSeconds(2025, 6, 3, 10, 0, 0)},
        {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
        {"Fri, 31 Dec 1999 23:59:60 +0000", test::utcSeconds(2000, 1, 1, 0, 0, 0)},  // a leap second
        {"Mon, 01 Jan 99 10:00:00 +0000", test::utcSeconds(1999, 1, 1, 10, 0, 0)},
        {"2025-06-03", std::nullopt},
        {"2024-01-01T10:00:00Z", std::nullopt},
        {"Mon, 32 Jan 2024 10:00:00 +0000", std::nullopt},
        {"Mon, 29 Feb 2023 10:00:00 +0000", std::nullopt},
        {"Mon, 01 Foo 2024 10:00:00 +0000", std::nullopt},
        {"Mon, 01 Jan 2024 25:00:00 +0000", std::nullopt},
        {"Mon, 01 Jan 2024 10:00:00 +0000 extra", std::nullopt},
        {"Mon, 01 Jan 2024 10:00:00 NOWHERE", std::nullopt},
        {"Mon, 01 Jan 2024 10:00:00 +0000 (unclosed", std::nullopt},
        {"Mon, 01 Jan 2024", std::nullopt},
        {"", std::nullopt},
    };
    expectReadings(parseRFC5322Date, cases);
}

TEST(Dates, LocalDaysFollowTheTimeZone) {
    // Declared before `tz` and so destroyed after it: tzset() then reads TZ once the override is
    // gone, and later tests do not keep the New York rules.
    struct ReloadZoneAfterwards {
        ~ReloadZoneAfterwards() { ::tzset(); }
    } reload;
    test::ScopedEnv tz("TZ", "America/New_York");
    ::tzset();
    // 2024-03-10 is the spring-forward day there; 04:30Z is 23:30 of the day before.
    Date lateEvening = Date::fromTimeIntervalSince1970(test::utcSeconds(2024, 3, 10, 4, 30, 0));
    // 09:00 on 10 March, already in daylight time.
    Date nextMorning = Date::fromTimeIntervalSince1970(test::utcSeconds(2024, 3, 10, 13, 0, 0));
    // 09:00 on 9 March, the same local day as 23:30 above although the UTC dates differ.
    Date sameEvening = Date::fromTimeIntervalSince1970(test::utcSeconds(2024, 3, 9, 14, 0, 0));
    EXPECT_FALSE(isSameLocalDay(lateEvening, nextMorning));
    EXPECT_TRUE(isSameLocalDay(lateEvening, sameEvening));
    // Midnight came before the clocks changed at 02:00, so it lies at 05:00Z. Applying the
    // daylight offset in force at `nextMorning` would give 04:00Z, which is 23:00 of the day
    // before.
    EXPECT_EQ(startOfLocalDay(nextMorning).timeIntervalSince1970(), test::utcSeconds(2024, 3, 10, 5, 0, 0));  // EST midnight
    EXPECT_EQ(startOfLocalDay(Date::fromTimeIntervalSince1970(test::utcSeconds(2024, 3, 11, 12, 0, 0))).timeIntervalSince1970(),
              test::utcSeconds(2024, 3, 11, 4, 0, 0));  // EDT midnight
    EXPECT_EQ(startOfLocalDay(lateEvening), startOfLocalDay(sameEvening));
}

}  // namespace
}  // namespace vt
