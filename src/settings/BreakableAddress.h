#pragma once

#include <QString>

namespace vt {

// An e-mail address as a wrapped headline may show it: a zero-width space before each "." and
// "@" that follows a character, so that a line too short for the address breaks it there (after
// a hyphen it may break already) rather than inside a word. It looks and reads as the address.
QString breakableAddress(const QString& address);

}  // namespace vt
