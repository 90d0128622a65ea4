#pragma once

#include "platform/Error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// A pattern ICU rejects, or a replacement template that names a group the pattern lacks.
class RegexError : public Error {
public:
    explicit RegexError(const std::string& pattern, const std::string& detail = {});
};

// A compiled ICU regular expression over UTF-8 text (ICU syntax, which is that of
// NSRegularExpression). Offsets and lengths in results are UTF-8 byte offsets into the searched
// text (text that is not valid UTF-8 is searched with each bad sequence read as U+FFFD, offsets
// still into the bytes given). Immutable after construction and safe to use from several threads
// at once.
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool dotMatchesLineSeparators = false;
        bool anchorsMatchLines = false;  // ^ and $ at line boundaries
        bool allowCommentsAndWhitespace = false;
    };
    struct Match {
        std::size_t offset = 0;
        std::size_t length = 0;
        // Group 0 is the whole match; an unmatched group is nullopt.
        std::vector<std::optional<std::string>> groups;
        const std::string& text() const { return *groups.at(0); }
    };

    // Throws RegexError for a pattern ICU rejects.
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool search(std::string_view text) const;       // a match anywhere
    bool fullMatch(std::string_view text) const;    // the whole text matches
    std::optional<Match> firstMatch(std::string_view text) const;
    std::vector<Match> allMatches(std::string_view text) const;
    // Replaces every match; the template uses $1, $2 … for groups and a backslash to take "$" or
    // itself literally (ICU/NSRegularExpression syntax). Throws RegexError for a template naming a missing group.
    std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt
