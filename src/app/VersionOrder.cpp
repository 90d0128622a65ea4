/*
 * Compares two version strings from left to right, taking a whole run of digits at a time where
 * both have one and single bytes elsewhere.
 */
#include "app/VersionOrder.h"

#include <cstddef>

namespace vt {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at `pos` (advanced past it), without its leading zeros.
std::string_view digitRun(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    while (start + 1 < pos && s[start] == '0') ++start;
    // Zero becomes an empty run, shorter than that of any other number.
    if (start < pos && s[start] == '0' && start + 1 == pos) return s.substr(start, 0);  // "0" and "000" are zero
    return s.substr(start, pos - start);
}

}  // namespace

int compareVersionStrings(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::string_view x = digitRun(a, i);
            std::string_view y = digitRun(b, j);
            // Without leading zeros the longer run is the larger number, so nothing is converted
            // and nothing can overflow: in "1.9" and "1.10", "9" is shorter than "10" and ranks
            // first.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One string ran out with all equal so far; the longer ranks higher, as "1.2.1" over "1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace vt
