/*
 * Compiles patterns with ICU once and runs each search on a fresh matcher over the caller's bytes.
 * The searching methods wrap the text in a UTF-8 UText, so the positions ICU reports are already
 * byte offsets and currentMatch can cut groups straight from the original text. replaceAll instead
 * converts to UTF-16 and back, since it returns new text and no offsets. Failures to compile, to
 * make a matcher or to expand a template throw RegexError, while an error status during a search
 * ends it as if nothing more matched.
 */
#include "platform/Regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <utility>

namespace vt {

namespace {

// Joins ICU's name for the status with the place in the pattern; a negative offset means no place
// is known and is left out.
std::string describeFailure(UErrorCode status, const UParseError* parseError) {
    std::string detail = u_errorName(status);
    if (parseError && parseError->offset >= 0) detail += " at offset " + std::to_string(parseError->offset);
    return detail;
}

// A UTF-8 UText over `text` (not copied), closed on destruction.
class Utf8Text {
public:
    // The viewed bytes must outlive this object and the matchers reset to it.
    explicit Utf8Text(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&ut_, text.data(), static_cast<int64_t>(text.size()), &status);
    }
    ~Utf8Text() { utext_close(&ut_); }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    UText* get() { return &ut_; }

private:
    // utext_openUTF8 requires an initialised struct, and this also makes the close in the
    // destructor valid when opening failed.
    UText ut_ = UTEXT_INITIALIZER;
};

}  // namespace

RegexError::RegexError(const std::string& pattern, const std::string& detail)
    : Error("Invalid regular expression: " + pattern,
            "RegexError.invalidPattern(" + pattern + (detail.empty() ? "" : ", " + detail) + ")") {}

struct Regex::Impl {
    // Kept as given so that later errors can quote the pattern.
    std::string source;
    std::unique_ptr<icu::RegexPattern> pattern;

    // A matcher over `text` (which must outlive it); matchers are cheap next to patterns and
    // are not shareable between threads, so each search makes its own.
    std::unique_ptr<icu::RegexMatcher> matcher(Utf8Text& text) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(status));
        if (U_FAILURE(status) || !m) throw RegexError(source, describeFailure(status, nullptr));
        // The matcher reads through this UText as it searches, which is why callers declare it
        // before the matcher and so destroy it after.
        m->reset(text.get());
        return m;
    }
};

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->source = std::string(pattern);
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    Utf8Text text(pattern);
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    impl_->pattern.reset(icu::RegexPattern::compile(text.get(), flags, parseError, status));
    if (U_FAILURE(status) || !impl_->pattern) throw RegexError(impl_->source, describeFailure(status, &parseError));
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

// Reads the match the matcher stands on, so it must follow a successful find and come before the
// next one. For a(b)? in "xab" it gives offset 1, length 2 and groups "ab", "b"; in "xac", offset
// 1, length 1 and groups "a", nullopt.
Regex::Match currentMatch(icu::RegexMatcher& m, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    Regex::Match match;
    auto start = m.start64(status);
    auto end = m.end64(status);
    match.offset = static_cast<std::size_t>(start);
    match.length = static_cast<std::size_t>(end - start);
    // ICU does not count group 0 here, hence the extra slot and the inclusive loop bound.
    int32_t groups = m.groupCount();
    match.groups.reserve(static_cast<std::size_t>(groups) + 1);
    for (int32_t g = 0; g <= groups; ++g) {
        auto gs = m.start64(g, status);
        auto ge = m.end64(g, status);
        // ICU reports start -1 for a group that took no part, which differs from one that matched
        // an empty string.
        if (U_FAILURE(status) || gs < 0)
            match.groups.emplace_back(std::nullopt);
        else
            match.groups.emplace_back(std::string(text.substr(static_cast<std::size_t>(gs), static_cast<std::size_t>(ge - gs))));
    }
    return match;
}

}  // namespace

bool Regex::search(std::string_view text) const {
    Utf8Text ut(text);
    auto m = impl_->matcher(ut);
    UErrorCode status = U_ZERO_ERROR;
    bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

// matches() has to consume the whole input, so the pattern needs no anchors of its own.
bool Regex::fullMatch(std::string_view text) const {
    Utf8Text ut(text);
    auto m = impl_->matcher(ut);
    UErrorCode status = U_ZERO_ERROR;
    bool matched = m->matches(status);
    return U_SUCCESS(status) && matched;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
    Utf8Text ut(text);
    auto m = impl_->matcher(ut);
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
    return currentMatch(*m, text);
}

// Each find goes on from the end of the previous match, and ICU steps forward after an empty one,
// so the loop ends. Matches do not overlap: aa in "aaaa" gives offsets 0 and 2.
std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    Utf8Text ut(text);
    auto m = impl_->matcher(ut);
    std::vector<Match> matches;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) matches.push_back(currentMatch(*m, text));
    return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(status));
    if (U_FAILURE(status) || !m) throw RegexError(impl_->source, describeFailure(status, nullptr));
    // A named local because the matcher refers to this string rather than copying it.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacementTemplate.data(), static_cast<int32_t>(replacementTemplate.size())));
    m->reset(input);
    icu::UnicodeString result = m->replaceAll(replacement, status);
    // The template is read only while replacing, so a bad group reference surfaces here and not at
    // compile time.
    if (U_FAILURE(status))
        throw RegexError(impl_->source, "replacement template \"" + std::string(replacementTemplate) + "\": " + u_errorName(status));
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace vt
