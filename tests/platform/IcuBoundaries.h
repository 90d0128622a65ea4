#pragma once

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

// Character boundaries as ICU's break iterator finds them on the whole text: the reference for
// the text toolkit's own walk.
inline std::vector<std::size_t> icuBoundaries(const std::string& s) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
    it->setText(&ut, status);
    utext_close(&ut);
    std::vector<std::size_t> out;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(static_cast<std::size_t>(p));
    return out;
}

}  // namespace vt::test
