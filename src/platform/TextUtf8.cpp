// UTF-8 and user-perceived characters (extended grapheme clusters).
#include "platform/Text.h"
#include "platform/TextInternals.h"

#include "platform/Error.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace vt::text {

using namespace detail;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Length of the well-formed UTF-8 sequence at p (Unicode table 3-7), or 0 with `subpart` set to
// the length of the maximal ill-formed subpart there (what one U+FFFD stands for).
std::size_t sequenceLength(const unsigned char* p, std::size_t avail, std::size_t& subpart) {
    unsigned c = p[0];
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        subpart = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= avail || p[i] < lo || p[i] > hi) {
            subpart = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

[[noreturn]] void detail::icuFailure(const char* what, UErrorCode status) {
    throw Error("Text could not be processed.", std::string("TextError.icu(") + what + ": " + u_errorName(status) + ")");
}

std::size_t detail::firstInvalidOffset(std::string_view s) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (!(word & 0x8080808080808080ULL)) {
                i += 8;
                continue;
            }
        }
        const unsigned lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The common two- and three-byte forms inline; the rest through the full table.
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                i += 2;
                continue;
            }
            return i;
        }
        if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            if (i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
                i += 3;
                continue;
            }
            return i;
        }
        std::size_t bad = 0;
        std::size_t len = sequenceLength(p + i, n - i, bad);
        if (len == 0) return i;
        i += len;
    }
    return npos;
}

namespace {

std::string sanitizedCopy(std::string_view s, std::size_t firstBad) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string out;
    out.reserve(s.size() + 8);
    out.append(s.data(), firstBad);
    std::size_t i = firstBad, n = s.size();
    while (i < n) {
        std::size_t bad = 0;
        std::size_t len = sequenceLength(p + i, n - i, bad);
        if (len) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out.append(kReplacement, 3);
            i += bad;
        }
    }
    return out;
}

}  // namespace

std::string_view detail::validView(std::string_view s, std::string& storage) {
    std::size_t bad = firstInvalidOffset(s);
    if (bad == npos) return s;
    storage = sanitizedCopy(s, bad);
    return storage;
}

namespace {

// Character break iterators are costly to make; each thread keeps a few (a pool, so that two
// walks in flight on one thread never share one).
class BreakIteratorLease {
public:
    BreakIteratorLease() {
        auto& pool = poolForThread();
        if (!pool.empty()) {
            iterator_ = std::move(pool.back());
            pool.pop_back();
        } else {
            UErrorCode status = U_ZERO_ERROR;
            iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !iterator_) icuFailure("character break iterator", status);
        }
    }
    ~BreakIteratorLease() {
        auto& pool = poolForThread();
        if (pool.size() < 4) pool.push_back(std::move(iterator_));
    }
    BreakIteratorLease(const BreakIteratorLease&) = delete;
    BreakIteratorLease& operator=(const BreakIteratorLease&) = delete;

    // Points the iterator at `text` (not copied: it must outlive the use).
    icu::BreakIterator& over(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        UText ut = UTEXT_INITIALIZER;
        utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
        iterator_->setText(&ut, status);  // keeps a shallow clone of `ut`
        utext_close(&ut);
        if (U_FAILURE(status)) icuFailure("break iterator text", status);
        return *iterator_;
    }

private:
    static std::vector<std::unique_ptr<icu::BreakIterator>>& poolForThread() {
        thread_local std::vector<std::unique_ptr<icu::BreakIterator>> pool;
        return pool;
    }
    std::unique_ptr<icu::BreakIterator> iterator_;
};

// --- character boundaries --------------------------------------------------------------------

// What one code point can do to the extended grapheme cluster boundaries beside it. A boundary
// between two code points is certain, whatever surrounds them, unless the first may join what
// follows it or the second may join what precedes it; controls (CR, LF and the rest) break on
// both sides, except CR before LF. Marks (Extend, SpacingMark) count as joining on both sides,
// so that rules that let a mark join the next letter (Indic conjuncts in later Unicode versions)
// still go through ICU.
enum BreakClass : std::uint8_t { kPlain = 0, kJoinsPrevious = 1, kJoinsNext = 2, kControl = 4 };

std::uint8_t breakClassFromICU(UChar32 c) {
    switch (u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
        case U_GCB_CONTROL: case U_GCB_CR: case U_GCB_LF:
            return kControl;
        case U_GCB_EXTEND: case U_GCB_SPACING_MARK: case U_GCB_ZWJ: case U_GCB_L: case U_GCB_V: case U_GCB_T:
        case U_GCB_LV: case U_GCB_LVT: case U_GCB_REGIONAL_INDICATOR:
            return kJoinsPrevious | kJoinsNext;
        case U_GCB_PREPEND:
            return kJoinsNext;
        default:
            return kPlain;
    }
}

// The class of every code point that UTF-8 writes in one or two bytes (Latin, Greek, Cyrillic,
// Hebrew, Arabic, ...), looked up once; the rest ask ICU each time.
const std::array<std::uint8_t, 0x800>& twoByteBreakClasses() {
    static const std::array<std::uint8_t, 0x800> table = [] {
        std::array<std::uint8_t, 0x800> t{};
        for (UChar32 c = 0; c < 0x800; ++c) t[static_cast<std::size_t>(c)] = breakClassFromICU(c);
        return t;
    }();
    return table;
}

inline std::uint8_t breakClass(UChar32 c) {
    if (c < 0x80) return (c < 0x20 || c == 0x7F) ? kControl : kPlain;
    if (c < 0x800) return twoByteBreakClasses()[static_cast<std::size_t>(c)];
    return breakClassFromICU(c);
}

inline bool certainBoundary(std::uint8_t before, std::uint8_t after) {
    if ((before | after) & kControl) return true;
    return !(before & kJoinsNext) && !(after & kJoinsPrevious);
}

// The code point of valid UTF-8 at `i`, moving `i` past it.
inline UChar32 decodeAt(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    UChar32 c;
    auto at = static_cast<std::int32_t>(i);
    U8_NEXT_UNSAFE(reinterpret_cast<const std::uint8_t*>(s.data()), at, c);
    i = static_cast<std::size_t>(at);
    return c;
}

// Walks the extended grapheme cluster boundaries of valid UTF-8 text. Where the boundary between
// two code points is certain (above) the walk steps over it directly; ICU's rules run only on the
// stretches around the rest, between two certain boundaries, which gives the same boundaries as
// running ICU on the whole text (a certain boundary holds whatever context the rules look at).
class GraphemeWalker {
public:
    explicit GraphemeWalker(std::string_view validText) : s_(validText), twoByte_(twoByteBreakClasses().data()) {}

    // Moves over up to `count` characters and returns how many it passed; pos() is the boundary
    // reached (the text's end once every character has been passed).
    std::size_t advance(std::size_t count) {
        const std::size_t n = s_.size();
        std::size_t passed = 0;
        while (passed < count && pos_ < n) {
            if (inSegment_) {
                const std::int32_t b = iterator_->next();
                if (b != icu::BreakIterator::DONE && segStart_ + static_cast<std::size_t>(b) < segEnd_) {
                    pos_ = segStart_ + static_cast<std::size_t>(b);
                } else {
                    inSegment_ = false;
                    pos_ = segEnd_;
                }
                ++passed;
                continue;
            }
            std::size_t i = pos_;  // the character being passed starts here
            std::size_t j = i;
            UChar32 c = decodeAt(s_, j);
            std::uint8_t k = classOf(c);
            while (true) {
                std::size_t q = j;
                if (c == '\r' && q < n && s_[q] == '\n') ++q;
                if (q >= n) {
                    pos_ = n;
                    ++passed;
                    break;
                }
                std::size_t r = q;
                const UChar32 d = decodeAt(s_, r);
                const std::uint8_t kd = classOf(d);
                if (!certainBoundary(k, kd)) {
                    startSegment(i, certainBoundaryFrom(q, kd));
                    break;
                }
                pos_ = q;
                if (++passed == count) break;
                i = q;
                j = r;
                c = d;
                k = kd;
            }
        }
        return passed;
    }

    std::size_t pos() const { return pos_; }

private:
    std::uint8_t classOf(UChar32 c) const {
        if (c < 0x80) return (c < 0x20 || c == 0x7F) ? kControl : kPlain;
        if (c < 0x800) return twoByte_[c];
        return breakClassFromICU(c);
    }

    void startSegment(std::size_t begin, std::size_t end) {
        segStart_ = begin;
        segEnd_ = end;
        if (!lease_) lease_.emplace();
        iterator_ = &lease_->over(s_.substr(begin, end - begin));
        iterator_->first();
        inSegment_ = true;
    }

    // The first certain boundary after `e` (where a code point of class `k` begins) that is
    // followed by a stretch of certain ones; the text's end when there is none. Setting ICU up
    // costs about as much as walking a hundred characters with it, so a stretch hands ICU
    // everything up to a place where the direct walk can run for a while.
    std::size_t certainBoundaryFrom(std::size_t e, std::uint8_t k) const {
        constexpr std::size_t kWorthwhileRun = 32;
        const std::size_t n = s_.size();
        std::size_t candidate = npos;  // the first certain boundary of the current run
        std::size_t run = 0;
        std::size_t i = e;
        UChar32 c = decodeAt(s_, i);  // the code point at e
        while (i < n) {
            const std::size_t at = i;
            const UChar32 next = decodeAt(s_, i);
            const std::uint8_t nextClass = classOf(next);
            if (certainBoundary(k, nextClass) && !(c == '\r' && next == '\n')) {
                if (candidate == npos) candidate = at;
                if (++run >= kWorthwhileRun) return candidate;
            } else {
                candidate = npos;
                run = 0;
            }
            c = next;
            k = nextClass;
        }
        return candidate == npos ? n : candidate;
    }

    std::string_view s_;
    const std::uint8_t* twoByte_;
    std::size_t pos_ = 0;
    bool inSegment_ = false;
    std::size_t segStart_ = 0, segEnd_ = 0;
    std::optional<BreakIteratorLease> lease_;
    icu::BreakIterator* iterator_ = nullptr;
};

// Byte offset after the first `n` characters of valid text (its size when it has fewer).
std::size_t offsetAfterCharacters(std::string_view validText, std::size_t n) {
    if (n == 0) return 0;
    GraphemeWalker walker(validText);
    walker.advance(n);
    return walker.pos();
}

std::size_t countCharacters(std::string_view validText) {
    if (isAscii(validText)) {
        std::size_t pairs = 0;
        for (std::size_t at = validText.find("\r\n"); at != npos; at = validText.find("\r\n", at + 2)) ++pairs;
        return validText.size() - pairs;
    }
    return GraphemeWalker(validText).advance(validText.size());
}

// Boundary test at arbitrary offsets of one text, for checking where a match starts and ends.
class BoundaryChecker {
public:
    explicit BoundaryChecker(std::string_view validText) : s_(validText) {}
    bool isBoundary(std::size_t i) {
        if (i == 0 || i >= s_.size()) return true;
        auto prev = static_cast<unsigned char>(s_[i - 1]);
        auto cur = static_cast<unsigned char>(s_[i]);
        if (prev < 0x80 && cur < 0x80) return !(prev == '\r' && cur == '\n');
        if ((cur & 0xC0) == 0x80) return false;  // inside a UTF-8 sequence
        std::size_t before = i;
        const UChar32 p = textPrevious(before);
        std::size_t at = i;
        if (certainBoundary(breakClass(p), breakClass(decodeAt(s_, at)))) return true;
        if (!iterator_) {
            lease_.emplace();
            iterator_ = &lease_->over(s_);
        }
        return iterator_->isBoundary(static_cast<std::int32_t>(i));
    }

private:
    UChar32 textPrevious(std::size_t& i) const {
        UChar32 c;
        auto at = static_cast<std::int32_t>(i);
        U8_PREV_UNSAFE(reinterpret_cast<const std::uint8_t*>(s_.data()), at, c);
        i = static_cast<std::size_t>(at);
        return c;
    }

    std::string_view s_;
    std::optional<BreakIteratorLease> lease_;
    icu::BreakIterator* iterator_ = nullptr;
};

}  // namespace

bool detail::containsAtBoundaries(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    BoundaryChecker checker(haystack);
    std::size_t from = 0;
    while (true) {
        std::size_t at = haystack.find(needle, from);
        if (at == npos) return false;
        if (checker.isBoundary(at) && checker.isBoundary(at + needle.size())) return true;
        from = at + 1;
    }
}

bool detail::isCharacterBoundary(std::string_view validText, std::size_t offset) {
    return BoundaryChecker(validText).isBoundary(offset);
}

std::size_t characterCount(std::string_view s) {
    std::string storage;
    return countCharacters(validView(s, storage));
}

std::string prefix(std::string_view s, std::size_t n) {
    if (n == 0) return {};
    // An ASCII start is counted directly: every character is one byte, CR LF two, and a boundary
    // before an ASCII character that does not pair with a CR is certain.
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < s.size() && count < n && static_cast<unsigned char>(s[i]) < 0x80) {
        i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        ++count;
    }
    if (i == s.size() || (count == n && static_cast<unsigned char>(s[i]) < 0x80)) return std::string(s.substr(0, i));

    // Only the start of a long text is read: a boundary depends on the text before it and on one
    // code point after it, so one found inside a valid start of the text, short of its end, is
    // where the whole text has it too. The start grows until it holds the `n` characters.
    for (std::size_t limit = std::max<std::size_t>(n * 4 + 64, 256); limit < s.size(); limit *= 2) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        const std::string_view head = s.substr(0, cut);
        if (firstInvalidOffset(head) != npos) break;  // the sanitized text decides
        const std::size_t end = offsetAfterCharacters(head, n);
        if (end < head.size()) return std::string(head.substr(0, end));
    }
    std::string storage;
    std::string_view v = validView(s, storage);
    return std::string(v.substr(0, offsetAfterCharacters(v, n)));
}

std::string dropFirst(std::string_view s, std::size_t n) {
    std::string storage;
    std::string_view v = validView(s, storage);
    return std::string(v.substr(offsetAfterCharacters(v, n)));
}

std::string suffix(std::string_view s, std::size_t n) {
    std::string storage;
    std::string_view v = validView(s, storage);
    std::size_t total = countCharacters(v);
    if (n >= total) return std::string(v);
    return std::string(v.substr(offsetAfterCharacters(v, total - n)));
}

std::string prefixWithinBytes(std::string_view s, std::size_t maxBytes) {
    // The boundary at an offset depends on the text before it and on one code point after it:
    // a start reaching a few bytes past the limit decides every boundary up to it. The start ends
    // before a code point (at most three continuation bytes back), so none is read cut short.
    std::size_t headSize = std::min(s.size(), maxBytes + 8);
    for (int back = 0; back < 3 && headSize < s.size() && headSize > 0 &&
                       (static_cast<unsigned char>(s[headSize]) & 0xC0) == 0x80;
         ++back)
        --headSize;
    std::string storage;
    const std::string_view head = validView(s.substr(0, headSize), storage);
    if (headSize == s.size() && head.size() <= maxBytes) return std::string(head);
    if (isAscii(head.substr(0, maxBytes + 1))) {
        std::size_t cut = maxBytes;
        if (cut > 0 && head[cut - 1] == '\r' && head[cut] == '\n') --cut;
        return std::string(head.substr(0, cut));
    }
    GraphemeWalker walker(head);
    std::size_t cut = 0;
    while (walker.advance(1) == 1 && walker.pos() <= maxBytes) cut = walker.pos();
    if (cut == 0) {
        cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    }
    return std::string(head.substr(0, cut));
}

std::string cutToBytes(std::string_view s, std::size_t maxBytes, std::string_view marker) {
    const std::size_t room = maxBytes > marker.size() ? maxBytes - marker.size() : 0;
    // Made valid, a text never gets shorter: one longer than the limit is cut whatever it holds.
    if (s.size() <= maxBytes) {
        std::string valid = sanitizeUTF8(s);
        if (valid.size() <= maxBytes) return valid;
        return prefixWithinBytes(valid, room).append(marker);
    }
    return prefixWithinBytes(s, room).append(marker);
}

bool isValidUTF8(std::string_view bytes) { return firstInvalidOffset(bytes) == npos; }

std::string sanitizeUTF8(std::string_view bytes) {
    std::size_t bad = firstInvalidOffset(bytes);
    if (bad == npos) return std::string(bytes);
    return sanitizedCopy(bytes, bad);
}

}  // namespace vt::text
