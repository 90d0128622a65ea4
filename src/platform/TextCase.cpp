// Case mapping and canonical (NFC) comparison.
#include "platform/Text.h"
#include "platform/TextInternals.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdint>

namespace vt::text {

using namespace detail;

namespace {

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !n) icuFailure("NFC", status);
    return *n;
}

icu::StringPiece piece(std::string_view s) { return icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())); }

// Normalizes valid text; returns `s` itself when it already is in that form.
std::string_view normalizedView(const icu::Normalizer2& normalizer, std::string_view s, std::string& storage) {
    if (isAscii(s)) return s;
    UErrorCode status = U_ZERO_ERROR;
    if (normalizer.isNormalizedUTF8(piece(s), status) && U_SUCCESS(status)) return s;
    status = U_ZERO_ERROR;
    storage.clear();
    storage.reserve(s.size() + s.size() / 8);
    icu::StringByteSink<std::string> sink(&storage);
    normalizer.normalizeUTF8(0, piece(s), sink, nullptr, status);
    if (U_FAILURE(status)) icuFailure("normalize", status);
    return storage;
}

std::string_view nfcView(std::string_view s, std::string& storage) { return normalizedView(nfcNormalizer(), s, storage); }

enum class CaseOp { lower, upper, fold };

std::string mapCase(std::string_view validText, CaseOp op) {
    if (isAscii(validText)) {
        std::string out(validText);
        for (char& ch : out) {
            if (op == CaseOp::upper) {
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            } else if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return out;
    }
    std::string out;
    out.reserve(validText.size() + validText.size() / 8);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: the default mappings, with no language's special rules.
    switch (op) {
    case CaseOp::lower: icu::CaseMap::utf8ToLower("", 0, piece(validText), sink, nullptr, status); break;
    case CaseOp::upper: icu::CaseMap::utf8ToUpper("", 0, piece(validText), sink, nullptr, status); break;
    case CaseOp::fold: icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece(validText), sink, nullptr, status); break;
    }
    if (U_FAILURE(status)) icuFailure("case mapping", status);
    return out;
}

// The key under which two texts compare equal when canonically equivalent ignoring case:
// NFC(fold(NFC(s))). Folding the composed form gives the same key as the textbook NFD(fold(NFD(s)))
// (a composed letter with ypogegrammeni folds to the same iota as the decomposed one), and
// most text already is NFC, which makes the first step a quick check instead of a copy.
std::string caselessKey(std::string_view validText) {
    if (isAscii(validText)) return mapCase(validText, CaseOp::fold);
    std::string composedStorage, nfcStorage;
    std::string folded = mapCase(nfcView(validText, composedStorage), CaseOp::fold);
    std::string_view key = nfcView(folded, nfcStorage);
    return key.data() == folded.data() ? folded : std::string(key);
}

}  // namespace

std::string lowercased(std::string_view s) {
    std::string storage;
    return mapCase(validView(s, storage), CaseOp::lower);
}

std::string uppercased(std::string_view s) {
    std::string storage;
    return mapCase(validView(s, storage), CaseOp::upper);
}

std::string nfc(std::string_view s) {
    std::string storage, normalized;
    std::string_view v = validView(s, storage);
    return std::string(nfcView(v, normalized));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b && isAscii(a)) return true;
    std::string sa, sb, na, nb;
    return nfcView(validView(a, sa), na) == nfcView(validView(b, sb), nb);
}

bool canonicalContains(std::string_view haystack, std::string_view needle) {
    std::string sh, sn, nh, nn;
    return containsAtBoundaries(nfcView(validView(haystack, sh), nh), nfcView(validView(needle, sn), nn));
}

bool canonicalHasPrefix(std::string_view s, std::string_view prefixText) {
    std::string ss, sp, ns, np;
    std::string_view text = nfcView(validView(s, ss), ns);
    std::string_view start = nfcView(validView(prefixText, sp), np);
    if (!text.starts_with(start)) return false;
    return isCharacterBoundary(text, start.size());
}

bool canonicalHasSuffix(std::string_view s, std::string_view suffixText) {
    std::string ss, sp, ns, np;
    std::string_view text = nfcView(validView(s, ss), ns);
    std::string_view end = nfcView(validView(suffixText, sp), np);
    if (!text.ends_with(end)) return false;
    return isCharacterBoundary(text, text.size() - end.size());
}

bool caseInsensitiveContains(std::string_view haystack, std::string_view needle) {
    std::string sh, sn;
    std::string h = caselessKey(validView(haystack, sh));
    std::string n = caselessKey(validView(needle, sn));
    return containsAtBoundaries(h, n);
}

}  // namespace vt::text
