/*
 * Converts between Date, seen here as seconds since 1970, and two text forms: ISO 8601 and the
 * date-time of RFC 5322 mail headers. Both parsers split the text by hand, check the fields, build
 * seconds with unixSeconds() as if the time were UTC, then subtract the zone offset. Writing first
 * clamps and floors the date, which keeps the year within four digits. The local-day functions
 * stand apart and depend on the process's time zone.
 */
#include "platform/Dates.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vt {

namespace {

using namespace std::chrono;

// Seconds since 1970 of a UTC calendar date and time; nullopt when the date does not exist.
std::optional<std::int64_t> unixSeconds(int y, int mo, int d, int h, int mi, int s) {
    // Only the calendar date is checked here, so 30 February gives nullopt; callers must check the
    // time fields themselves.
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    return days * 86400 + h * 3600 + mi * 60 + s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
    // This bound comes before any indexing, so callers may ask for a position near or past the
    // end. They ask for at most four digits, so the value cannot overflow.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Written out for ASCII so that the process's locale cannot change which names match.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

}  // namespace

Date Date::now() {
    auto since1970 = duration<double>(system_clock::now().time_since_epoch()).count();
    return fromTimeIntervalSince1970(since1970);
}

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 1970.
constexpr double kFirstStorableSecond = -62135596800.0;
constexpr double kLastStorableSecond = 253402300799.0;

}  // namespace

bool isStorableDate(Date date) {
    const double seconds = date.timeIntervalSince1970();
    // The upper bound lets in the fractions of the last second, which iso8601Rounded() floors back
    // to 23:59:59. NaN fails the first comparison and is not storable.
    return seconds >= kFirstStorableSecond && seconds < kLastStorableSecond + 1;
}

Date storableDate(Date date) {
    // Infinity ends up at the last second; NaN compares as not greater and so ends up at the
    // first.
    if (isStorableDate(date)) return date;
    return Date::fromTimeIntervalSince1970(date.timeIntervalSince1970() > kLastStorableSecond ? kLastStorableSecond
                                                                                             : kFirstStorableSecond);
}

Date iso8601Rounded(Date date) {
    // The clamp comes first so that the floor and the later integer cast work on a bounded number.
    // Floor moves dates before 1970 backwards too: -0.5 becomes -1.
    return Date::fromTimeIntervalSince1970(std::floor(storableDate(date).timeIntervalSince1970()));
}

std::string iso8601String(Date date) {
    double seconds = iso8601Rounded(date).timeIntervalSince1970();
    auto whole = static_cast<std::int64_t>(seconds);
    // Rounds down for dates before 1970. For -1 this gives day -1 and a rest of 86399, which is
    // 1969-12-31T23:59:59Z; plain division would give day 0 and a negative rest.
    std::int64_t days = whole >= 0 ? whole / 86400 : (whole - 86399) / 86400;
    std::int64_t rest = whole - days * 86400;
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
                  static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
    return buf;
}

std::optional<Date> parseISO8601(std::string_view t) {
    // yyyy-MM-ddTHH:mm:ss followed by Z, ±HH:mm or ±HHmm, nothing else.
    if (t.size() < 20) return std::nullopt;
    auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
    auto h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    // A leap second, written as 60, is refused here, while parseRFC5322Date() takes it.
    if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    int offset = 0;
    // The length check above leaves at least one character here, so zone[0] exists.
    std::string_view zone = t.substr(19);
    if (zone == "Z") {
        offset = 0;
    } else if ((zone[0] == '+' || zone[0] == '-') && (zone.size() == 6 || zone.size() == 5)) {
        auto oh = digits(zone, 1, 2);
        // Six characters need the colon, as in +05:30; five must do without it, as in +0530.
        std::optional<int> om = zone.size() == 6 ? (zone[3] == ':' ? digits(zone, 4, 2) : std::nullopt) : digits(zone, 3, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    auto secs = unixSeconds(*y, *mo, *d, *h, *mi, *s);
    if (!secs) return std::nullopt;
    // Local time less its offset is UTC: 12:00:00+02:00 is 43200 - 7200 = 36000 seconds into the
    // day, or 10:00:00Z.
    return Date::fromTimeIntervalSince1970(static_cast<double>(*secs - offset));
}

bool isSameLocalDay(Date a, Date b) {
    // Floor before the cast, which would otherwise round times before 1970 up into the next
    // second.
    std::time_t ta = static_cast<std::time_t>(std::floor(a.timeIntervalSince1970()));
    std::time_t tb = static_cast<std::time_t>(std::floor(b.timeIntervalSince1970()));
    std::tm ma{}, mb{};
    ::localtime_r(&ta, &ma);
    ::localtime_r(&tb, &mb);
    return ma.tm_year == mb.tm_year && ma.tm_yday == mb.tm_yday;
}

Date startOfLocalDay(Date date) {
    std::time_t t = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm m{};
    ::localtime_r(&t, &m);
    m.tm_hour = 0;
    m.tm_min = 0;
    m.tm_sec = 0;
    // Let the zone rules decide: where midnight does not exist, mktime gives the first moment of the day.
    m.tm_isdst = -1;
    std::time_t start = std::mktime(&m);
    return Date::fromTimeIntervalSince1970(static_cast<double>(start));
}

namespace {

// The tokens of an RFC 5322 date-time, comments removed and "," and ":" kept as tokens of their own.
std::optional<std::vector<std::string>> dateTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    int depth = 0;
    // Empty tokens are never stored, so zoneOffset() can read z[0] without a check. The clear()
    // puts the moved-from string back into a known state.
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            // A backslash inside a comment hides the next character, so an escaped parenthesis
            // does not change the depth. Comments may nest.
            if (c == '\\') ++i;
            else if (c == '(') ++depth;
            else if (c == ')') --depth;
            continue;
        }
        if (c == '(') {
            flush();
            depth = 1;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            flush();
        } else if (c == ':' && !current.empty() && (current[0] == '+' || current[0] == '-')) {
            current += c;  // a zone written "+01:00"
        } else if (c == ',' || c == ':') {
            // "10:00:00 +0100" becomes "10", ":", "00", ":", "00", "+0100".
            flush();
            tokens.emplace_back(1, c);
        } else if ((c == '+' || c == '-') && !current.empty()) {
            // "10:00:00+0000" without a space before the zone.
            flush();
            current += c;
        } else {
            current += c;
        }
    }
    // A comment that is never closed makes the whole text invalid.
    if (depth > 0) return std::nullopt;
    flush();
    return tokens;
}

std::optional<int> number(const std::string& s, std::size_t minDigits, std::size_t maxDigits) {
    if (s.size() < minDigits || s.size() > maxDigits) return std::nullopt;
    return digits(s, 0, s.size());
}

std::optional<int> monthNumber(const std::string& s) {
    static constexpr std::string_view names[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
    for (int i = 0; i < 12; ++i) {
        // Only the three-letter form or the full name matches, so "Sep" is read and "Sept" is not.
        if (sameNameIgnoringCase(s, names[i].substr(0, 3)) || sameNameIgnoringCase(s, names[i])) return i + 1;
    }
    return std::nullopt;
}

bool isDayName(const std::string& s) {
    static constexpr std::string_view names[] = {"monday", "tuesday",  "wednesday", "thursday",
                                                 "friday", "saturday", "sunday"};
    for (auto n : names)
        if (sameNameIgnoringCase(s, n.substr(0, 3)) || sameNameIgnoringCase(s, n)) return true;
    return false;
}

// The zone as seconds east of UTC. Obsolete names follow RFC 5322 section 4.3; military
// letters are ambiguous in practice and count as UTC, as that section advises.
std::optional<int> zoneOffset(const std::string& z) {
    if ((z[0] == '+' || z[0] == '-') && (z.size() == 5 || (z.size() == 6 && z[3] == ':'))) {
        auto h = digits(z, 1, 2);
        auto m = digits(z, z.size() == 5 ? 3 : 4, 2);
        if (!h || !m || *m > 59) return std::nullopt;
        return (z[0] == '-' ? -1 : 1) * (*h * 3600 + *m * 60);
    }
    struct Named {
        std::string_view name;
        int hours;
    };
    static constexpr Named named[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5},
                                      {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                      {"PST", -8}, {"PDT", -7}};
    for (auto& n : named)
        if (sameNameIgnoringCase(z, n.name)) return n.hours * 3600;
    // The letter J is left out of the ranges and falls through to nullopt.
    if (z.size() == 1 && ((z[0] >= 'A' && z[0] <= 'I') || (z[0] >= 'K' && z[0] <= 'Z') ||
                          (z[0] >= 'a' && z[0] <= 'i') || (z[0] >= 'k' && z[0] <= 'z')))
        return 0;
    return std::nullopt;
}

}  // namespace

std::optional<Date> parseRFC5322Date(std::string_view text) {
    auto parsed = dateTokens(text);
    if (!parsed) return std::nullopt;
    const auto& tok = *parsed;
    std::size_t i = 0;
    // [ day-of-week "," ]; some senders leave out the comma.
    if (i < tok.size() && isDayName(tok[i])) {
        ++i;
        if (i < tok.size() && tok[i] == ",") ++i;
    }
    // Day, month, year, hour, colon and minute take six tokens, and one more must follow. This
    // covers the unchecked tok[i++] reads below.
    if (tok.size() < i + 7) return std::nullopt;
    auto d = number(tok[i++], 1, 2);
    auto mo = monthNumber(tok[i++]);
    auto yearText = tok[i++];
    // The number of digits decides how the year is read, not its value: "24" becomes 2024, "99"
    // 1999 and "103" 2003, while "0024" stays 24.
    auto y = number(yearText, 2, 4);
    if (!d || !mo || !y) return std::nullopt;
    // Obsolete two- and three-digit years (RFC 5322 section 4.3).
    if (yearText.size() == 2) *y += *y < 50 ? 2000 : 1900;
    else if (yearText.size() == 3) *y += 1900;
    auto h = number(tok[i++], 1, 2);
    if (tok[i++] != ":") return std::nullopt;
    auto mi = number(tok[i++], 2, 2);
    int s = 0;
    // Seconds are optional. A colon with nothing after it is left for zoneOffset(), which refuses
    // it.
    if (i + 1 < tok.size() && tok[i] == ":") {
        auto sec = number(tok[i + 1], 2, 2);
        if (!sec) return std::nullopt;
        s = *sec;
        i += 2;
    }
    // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes
    // 00:00:00 of the next day.
    if (!h || !mi || *h > 23 || *mi > 59 || s > 60) return std::nullopt;
    // A missing zone is read as UTC rather than refusing an otherwise readable date.
    int offset = 0;
    if (i < tok.size()) {
        auto z = zoneOffset(tok[i++]);
        if (!z) return std::nullopt;
        offset = *z;
    }
    // Tokens left over after the zone make the text invalid instead of being ignored.
    if (i != tok.size()) return std::nullopt;
    auto secs = unixSeconds(*y, *mo, *d, *h, *mi, s);
    if (!secs) return std::nullopt;
    return Date::fromTimeIntervalSince1970(static_cast<double>(*secs - offset));
}

}  // namespace vt
