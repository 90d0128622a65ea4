#pragma once

#include "platform/Dates.h"

#include <QString>

#include <string>

namespace vt {

enum class RelativeDateStyle {
    named,        // full unit words, named forms where the language has one: "yesterday", "now"
    abbreviated,  // short units, always a number: "5 min. ago", "in 2 hr."
};

// How long ago (or ahead) `date` is, seen from `now`, as a relative phrase: "now",
// "45 seconds ago", "5 minutes ago", "yesterday", "3 days ago", "last week", "in 2 hours" (named)
// or "5 min. ago" (abbreviated). The largest whole unit is used. `locale` empty: the default
// locale.
QString relativeDateText(Date date, Date now, const std::string& locale = {},
                         RelativeDateStyle style = RelativeDateStyle::named);

}  // namespace vt
