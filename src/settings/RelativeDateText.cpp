/*
 * Turns the distance between two dates into a localized phrase through ICU: a table picks the
 * unit, the amount is rounded down to a whole number, and its sign tells past from future. An ICU
 * failure gives an empty string.
 */
#include "settings/RelativeDateText.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>

namespace vt {

QString relativeDateText(Date date, Date now, const std::string& locale, RelativeDateStyle style) {
    const double offset = date.timeIntervalSince(now);
    const double magnitude = std::abs(offset);
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Largest first, since the loop stops at the first step that fits. A month counts as 30 days
    // and a year as 365, so 364 days gives 12 months and 13 days gives 1 week.
    static constexpr Step kSteps[] = {
        {365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH}, {7 * 86400.0, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},         {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double amount = std::floor(magnitude);
    for (const Step& step : kSteps) {
        if (magnitude >= step.seconds) {
            unit = step.unit;
            amount = std::floor(magnitude / step.seconds);
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    const bool named = style == RelativeDateStyle::named;
    icu::RelativeDateTimeFormatter formatter(where, nullptr, named ? UDAT_STYLE_LONG : UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    // The offset is negative for a past date, and ICU takes a negative amount as past: 90 seconds
    // ago becomes -1 minute.
    const double signedAmount = offset < 0 ? -amount : amount;
    // The named form where the language has one ("yesterday", "last week", "now").
    if (named) formatter.format(signedAmount, unit, out, status);
    else formatter.formatNumeric(signedAmount, unit, out, status);
    if (U_FAILURE(status)) return {};
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

}  // namespace vt
