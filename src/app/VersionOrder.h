#pragma once

#include <string_view>

namespace vt {

// The order of version strings: runs of digits compare by their value (9 below 10, 1.9 below
// 1.10; leading zeros do not count), every other byte by its code. Negative when `a` comes
// before `b`, zero when they rank alike, positive otherwise.
int compareVersionStrings(std::string_view a, std::string_view b);

}  // namespace vt
