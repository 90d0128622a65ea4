#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// A point in time as seconds (fractional) since the reference date 2001-01-01T00:00:00Z, the
// encoding the stored JSON uses by default.
struct Date {
    double timeIntervalSinceReferenceDate = 0;

    static constexpr double kReferenceDateUnix = 978307200.0;  // 2001-01-01T00:00:00Z

    static Date now();
    static Date fromTimeIntervalSince1970(double seconds) { return Date{seconds - kReferenceDateUnix}; }
    static Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date{seconds}; }

    double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + kReferenceDateUnix; }
    double timeIntervalSince(Date other) const { return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate; }
    double timeIntervalSinceNow() const { return timeIntervalSince(now()); }
    Date addingTimeInterval(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }

    auto operator<=>(const Date&) const = default;
};

// The instants the stored files' ISO 8601 coding holds: four-digit years in UTC, from
// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z. A date outside (a message's "Date:" of year 9999
// with a zone west of UTC is in the year 10000) has no written form that the readers take.
bool isStorableDate(Date date);
// `date` when it is storable; otherwise the nearer end of that range (NaN: its start). Every
// writer of a stored date, in whatever coding, writes this.
Date storableDate(Date date);
// The date as the ISO 8601 coding gives it back: storableDate() in whole seconds (the fraction
// dropped).
Date iso8601Rounded(Date date);

// ISO 8601 in UTC with whole seconds, "2024-01-01T10:00:00Z", of iso8601Rounded(date): fractions
// are dropped, as the system's ISO 8601 coding does, and what it writes parseISO8601 reads.
std::string iso8601String(Date date);
// Reads "yyyy-MM-ddTHH:mm:ssZ" and "…±HH:mm" / "…±HHmm" offsets; nullopt for anything else
// (fractional seconds included, as the system's ISO 8601 decoding refuses them).
std::optional<Date> parseISO8601(std::string_view text);

// Calendar helpers in the machine's local time zone (the daily counter's "new day").
bool isSameLocalDay(Date a, Date b);
Date startOfLocalDay(Date date);

// The date of an RFC 5322 "Date:" header ("Mon, 01 Jan 2024 10:00:00 +0000", obsolete zones
// such as "GMT" and "EST" included), nullopt when it cannot be read.
std::optional<Date> parseRFC5322Date(std::string_view text);

}  // namespace vt
