#pragma once

#include "platform/Dates.h"

#include <QString>

#include <string>

namespace vt {

// How long ago (or ahead) `date` is, seen from `now`, as a named relative phrase in full unit
// words: "now", "45 seconds ago", "5 minutes ago", "yesterday", "3 days ago", "last week",
// "in 2 hours". The largest whole unit is used. `locale` empty: the default locale.
QString relativeDateText(Date date, Date now, const std::string& locale = {});

}  // namespace vt
